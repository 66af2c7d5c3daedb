// The storage system records taken from the machine now, and their look-ups.

#include "basq/DeviceManager.h"
#include "basq/Error.h"
#include "basq/Log.h"
#include "slicer/DiskGeometry.h"
#include "slicer/Partition.h"
#include "slicer/PartitionTable.h"
#include "slicer/PartitionTableReader.h"
#include "slicer/VolumeDiskExtents.h"
#include "strx/AppConfig.h"
#include "strx/StorageSystemInfo.h"

namespace strx {

using basq::P;
using basq::String;

namespace {

// Runs read; a basq::CError leaves the field at its default.
template <class T, class F>
T orDefault(T fallback, F read) {
  try {
    return static_cast<T>(read());
  } catch (const basq::CError&) {
    return fallback;
  }
}

}  // namespace

P<CDiskInfo> CDiskInfo::fromSystem(const String& diskPath) {
  P<slicer::CPartitionTable> table = slicer::readDefaultPartitionTable(diskPath);
  String signature = table ? table->getDiskSignatureString() : String();
  P<slicer::CDiskGeometry> geometry = slicer::CDiskGeometry::readFromDisk(diskPath);
  if (!geometry)
    throw basq::CError("Internal error in CDiskInfo::fromSystem: slicer::CDiskGeometry::readFromDisk returned NULL");
  const auto block = static_cast<int64_t>(geometry->getBlockSize());
  P<CDiskInfo> disk = new CDiskInfo(signature, static_cast<int64_t>(geometry->getLength()) * block,
                                    static_cast<int32_t>(block), diskPath);
  if (!table) return disk;
  for (const auto& extent : table->getDiskExtentArray()) {
    const auto start = static_cast<int64_t>(extent->getStartBytes());
    const auto length = static_cast<int64_t>(extent->getLengthBytes());
    if (extent->getExtentType() == slicer::CDiskExtent::Partition) {
      auto* partition = dynamic_cast<slicer::CPartition*>(extent.get());
      auto* mbr = dynamic_cast<slicer::CMBRPartition*>(extent.get());
      auto* gpt = dynamic_cast<slicer::CGPTPartition*>(extent.get());
      disk->getPartitions().add(new CPartitionInfo(
          start, length, partition && partition->isHidden() ? 1 : 0, mbr ? mbr->getMBRType() : -1,
          mbr ? (mbr->isBootPartition() ? 1 : 0) : -1, gpt ? gpt->getGPTName() : String(),
          gpt ? gpt->getGPTType().toString() : String(), gpt ? static_cast<int64_t>(gpt->getGPTFlags()) : -1));
    } else if (extent->getExtentType() == slicer::CDiskExtent::Meta) {
      disk->getMetaExtents().add(new CDiskExtentInfo(start, length, signature, diskPath));
    }
  }
  return disk;
}

P<CVolumeInfo> CVolumeInfo::fromSystem(const basq::COnDemandVolumeInfo& info) {
  const int64_t size = orDefault<int64_t>(-1, [&] { return info.getRawSize(); });
  const String label = orDefault<String>(String(), [&] { return info.getLabel(); });
  const String fileSystem = orDefault<String>(String(), [&] { return info.getFileSystemString(); });
  const auto cluster = orDefault<int32_t>(-1, [&] { return info.getClusterBytes(); });
  const int64_t total = orDefault<int64_t>(-1, [&] { return info.getTotalSpace(); });
  const int64_t freeSpace = orDefault<int64_t>(-1, [&] { return info.getFreeSpace(); });
  auto flag = [](auto read) { return orDefault<int32_t>(-1, [&] { return read() ? 1 : 0; }); };
  const int32_t simple = flag([&] { return info.isSimplePartitionVolume(); });
  const int32_t local = flag([&] { return info.getProbablyLocal(); });
  const int32_t fixed = flag([&] { return info.getProbablyFixedMedium(); });
  const int32_t optical = flag([&] { return info.getProbablyOpticalDisc(); });
  const int32_t internal = flag([&] { return info.getProbablyInternal(); });
  const int32_t bootCode = flag([&] { return info.getProbablyBootCodeOnly(); });
  const int32_t bitLocker = flag([&] { return info.isLockedWithBitLocker(); });
  String id;
  try {
    id = info.getID().toString();
  } catch (const basq::CError& e) {
    if (!basq::couldBeUnsupportedError(e)) throw;
    id = u"-";
  }
  P<CVolumeInfo> v = new CVolumeInfo(id, size, fileSystem, label, cluster, total, freeSpace, simple, local, fixed,
                                     optical, internal, bootCode, bitLocker);
  try {
    for (const auto& m : info.getMountPoints()) v->getMountPoints().add(m.toString());
  } catch (const basq::CError&) {
  }
  try {
    P<slicer::CVolumeDiskExtents> extents = new slicer::CVolumeDiskExtents();
    extents->addFromVolume(basq::CVolumePointer(info.getID()));
    P<basq::ITEnum<String>> disks = extents->getDiskPathEnum();
    String diskPath;
    while (disks->next(diskPath)) {
      String signature;
      try {
        if (P<slicer::CPartitionTable> table = slicer::readDefaultPartitionTable(diskPath))
          signature = table->getDiskSignatureString();
      } catch (const basq::CError&) {
      }
      P<basq::ITEnum<P<slicer::CVolumeDiskExtent>>> onDisk = extents->getDiskExtentEnumOnPhysicalDrive(diskPath);
      P<slicer::CVolumeDiskExtent> e;
      while (onDisk->next(e))
        v->getDiskExtents().add(new CDiskExtentInfo(static_cast<int64_t>(e->getStartBytes()),
                                                    static_cast<int64_t>(e->getLengthBytes()), signature, diskPath));
    }
  } catch (const basq::CError&) {
  }
  return v;
}

String CVolumeInfo::getBestMountPoint() const {
  String best;
  for (const auto& m : m_mountPoints)
    if (best.isEmpty() || m.length() < best.length()) best = m;
  return best;
}

P<CStorageSystemInfo> CStorageSystemInfo::fromSystem() {
  P<CStorageSystemInfo> info = new CStorageSystemInfo();
  try {
    P<basq::CDeviceManager> manager = basq::CDeviceManager::get();
    for (const String& disk : manager->getPartitionableDevicePaths()) info->tryAddDiskInfo(disk);
    basq::TArray<P<basq::COnDemandVolumeInfo>> volumes;
    manager->getAllVolumeInfos(volumes);
    for (const auto& v : volumes) info->tryAddVolumeInfo(*v);
  } catch (const basq::CError& e) {
    basq::logError(e, u"fatal error in CStorageSystemInfo::fromSystem");
    throw;
  }
  return info;
}

P<CStorageSystemInfo> CStorageSystemInfo::fromVolumes(const basq::TArray<basq::CVolumePointer>& volumes) {
  P<slicer::CVolumeDiskExtents> extents = new slicer::CVolumeDiskExtents();
  for (const auto& v : volumes) extents->addFromVolume(v);
  P<CStorageSystemInfo> info = new CStorageSystemInfo();
  P<basq::ITEnum<String>> disks = extents->getDiskPathEnum();
  String diskPath;
  while (disks->next(diskPath)) info->getDisks().add(CDiskInfo::fromSystem(diskPath));
  for (const auto& v : volumes)
    info->getVolumes().add(CVolumeInfo::fromSystem(*basq::COnDemandVolumeInfo::fromPointer(v)));
  return info;
}

bool CStorageSystemInfo::tryAddDiskInfo(const String& diskPath) {
  try {
    m_disks.add(CDiskInfo::fromSystem(diskPath));
    return true;
  } catch (const basq::CError& e) {
    if (CAppConfig::isInVerboseLogMode())
      basq::logWarning(e, "Error retrieving disk info from '" + diskPath + "'. Skipping...");
    return false;
  }
}

bool CStorageSystemInfo::tryAddVolumeInfo(const basq::COnDemandVolumeInfo& info) {
  try {
    m_volumes.add(CVolumeInfo::fromSystem(info));
    return true;
  } catch (const basq::CError& e) {
    if (CAppConfig::isInVerboseLogMode())
      basq::logWarning(e, "Error retrieving volume info from '" + info.getID().toString() + "'. Skipping...");
    return false;
  }
}

bool CStorageSystemInfo::tryAddVolumeInfo(const basq::CVolumeID& volume) {
  try {
    m_volumes.add(CVolumeInfo::fromSystem(*basq::COnDemandVolumeInfo::fromID(volume)));
    return true;
  } catch (const basq::CError&) {
    return false;
  }
}

P<CDiskInfo> CStorageSystemInfo::findDiskBySignature(const String& signature) const {
  for (const auto& d : m_disks)
    if (d->getSignature() == signature) return d;
  return nullptr;
}

P<CVolumeInfo> CStorageSystemInfo::findVolumeByID(const String& id) const {
  for (const auto& v : m_volumes)
    if (v->getID() == id) return v;
  return nullptr;
}

}  // namespace strx
