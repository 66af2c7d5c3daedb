/*
 * Maps physical disks to the volume extents on them, so that a partition can be traced to its
 * volume. The addFrom methods gather volumes and pass them to addFromVolume, which asks Windows
 * for the extents and files them in m_drives under the lower-case disk path.
 * findVolumePointerFromDiskExtent then searches the list of one disk. Volumes have to be added
 * before a search can find them.
 */
#include "slicer/VolumeDiskExtents.h"

#include <cstring>
#include <vector>

#include "DeviceAccess.h"
#include "basq/DeviceManager.h"
#include "basq/Log.h"
#include "slicer/DiskGeometry.h"

namespace slicer {

namespace {
// GetDriveTypeW's DRIVE_FIXED: a volume of the table on a fixed, non-removable medium.
bool isFixedDrive(const basq::TPathImpl<basq::CWindowsPathTraits>& root) {
  try {
    auto info = basq::COnDemandVolumeInfo::fromRoot(root);
    return info->getProbablyFixedMedium() && !info->isRemovable() && info->getDiskNumber() >= 0;
  } catch (const basq::CError&) {
    return false;  // no volume: DRIVE_NO_ROOT_DIR
  }
}

const basq::String kFunc = "DeviceIoControl(IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS )";
const basq::String kAction = "CVolumeDiskExtents::addFromVolume";
}  // namespace

CVolumeDiskExtents::CVolumeDiskExtents() : m_drives(new DriveMap) {}

void CVolumeDiskExtents::addFromVolume(const basq::CVolumePointer& volume) {
  const basq::String devicePath = basq::COnDemandVolumeInfo::fromPointer(volume)->getDevicePath();
  CDeviceHandle handle(devicePath);
  // Room for the 8-byte header and one 24-byte extent, which is enough for a volume that lies in
  // one piece.
  std::vector<unsigned char> out(32);
  uint32_t returned = 0, error = 0;
  const basq::CProps props{{"func", kFunc}, {"action", kAction}, {"path", devicePath}};
  if (!handle.deviceIoControl(win::kIoctlVolumeGetVolumeDiskExtents, out.data(), uint32_t(out.size()), &returned, &error)) {
    if (error != win::kErrorMoreData) throwDeviceError(error, props);
    // On ERROR_MORE_DATA the count is already filled in and gives the size for the second try.
    // Three extents need 8 + 72 = 80 bytes and get 104.
    uint32_t n;
    std::memcpy(&n, out.data(), 4);
    out.assign(size_t(n) * 24 + 32, 0);
    if (!handle.deviceIoControl(win::kIoctlVolumeGetVolumeDiskExtents, out.data(), uint32_t(out.size()), &returned,
                                &error))
      throwDeviceError(error, props);
  }
  int32_t count;
  std::memcpy(&count, out.data(), 4);
  for (int32_t i = 0; i < count; ++i) {
    const unsigned char* e = out.data() + 8 + 24 * size_t(i);
    uint32_t diskNumber;
    uint64_t offset, length;
    std::memcpy(&diskNumber, e, 4);
    std::memcpy(&offset, e + 8, 8);
    std::memcpy(&length, e + 16, 8);
    // Lower case is the form of the map's keys; getDiskExtentEnumOnPhysicalDrive lowers its
    // argument in the same way.
    const basq::String path = ("\\\\.\\PhysicalDrive" + basq::toString(uint64_t(diskNumber))).Lower();
    // Block sizes can differ between disks, so the geometry is read for the disk of this extent.
    // If that throws, extents filed in earlier rounds stay in the map.
    const basq::P<CDiskGeometry> geometry = CDiskGeometry::readFromDisk(path);
    basq::P<ExtentList>* list = m_drives->find(path);
    if (!list) {
      m_drives->set(path, basq::makeP<ExtentList>());
      list = m_drives->find(path);
    }
    const uint64_t B = geometry->getBlockSize();
    (*list)->add(basq::makeP<CVolumeDiskExtent>(offset / B, length / B, B, volume));
  }
}

// A volume without a readable or valid ID is passed over, and a CError while adding one is logged,
// so one bad volume does not end the scan. addFromWindowsFixedDrives, by contrast, lets errors
// from addFromVolume through.
void CVolumeDiskExtents::addFromMountedVolumes() {
  basq::TArray<basq::P<basq::COnDemandVolumeInfo>> volumes;
  basq::CDeviceManager::get()->getMountedVolumeInfos(volumes);
  for (const auto& info : volumes) {
    basq::CVolumeID id;
    try {
      id = info->getID();
    } catch (const basq::CError&) {
      continue;
    }
    if (!id.isValid()) continue;
    try {
      addFromVolume(basq::CVolumePointer(id));
    } catch (const basq::CError& e) {
      basq::logError(e, "CVolumeDiskExtents::addFromMountedVolumes error adding volume '" + id.toString() + "'",
                     basq::String());
    }
  }
}

void CVolumeDiskExtents::addFromWindowsFixedDrives() {
  basq::TArray<basq::TPathImpl<basq::CWindowsPathTraits>> roots;
  basq::CDeviceManager::get()->getWindowsDriveRoots(roots);
  for (const auto& root : roots) {
    if (!isFixedDrive(root)) continue;
    addFromVolume(basq::CVolumePointer(basq::COnDemandVolumeInfo::fromRoot(root)->getID()));
  }
}

basq::P<basq::ITEnum<basq::String>> CVolumeDiskExtents::getDiskPathEnum() const { return m_drives->getKeyEnum(); }

basq::P<basq::ITEnum<basq::P<CVolumeDiskExtent>>> CVolumeDiskExtents::getDiskExtentEnumOnPhysicalDrive(
    const basq::String& path) const {
  if (const basq::P<ExtentList>* list = m_drives->find(path.Lower())) return (*list)->getEnum();
  return basq::P<basq::ITEnum<basq::P<CVolumeDiskExtent>>>(new basq::TEnum<basq::P<CVolumeDiskExtent>>());
}

// The volume extent must lie within the partition, not the other way round: a partition at 2048 of
// length 1000 matches a volume extent at 2048 of length 900. The first match wins, and without one
// the returned pointer is empty.
basq::CVolumePointer CVolumeDiskExtents::findVolumePointerFromDiskExtent(const basq::String& path, uint64_t start,
                                                               uint64_t length, uint64_t blockSize) const {
  const CDiskExtent probe(start, length, blockSize, CDiskExtent::Partition);
  auto extents = getDiskExtentEnumOnPhysicalDrive(path);
  basq::P<CVolumeDiskExtent> e;
  while (extents->next(e))
    if (probe.contains(e)) return e->getVolumePointer();
  return basq::CVolumePointer();
}

}  // namespace slicer
