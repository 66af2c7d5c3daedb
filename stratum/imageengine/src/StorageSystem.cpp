/*
 * Answers questions about volumes and disks and opens streams and readers on them, handing the
 * work to basq, slicer and the volume readers. A volume opened for reading comes back inside a
 * wrapper whose calls to the inner object run through forwardChecked, which turns a failure into
 * CVolumeLostError once the volume is no longer accessible. A target opened for writing is first
 * looked up in mountinfo and sysfs, and mounted file systems found on it are refused or unmounted.
 * Callers have to treat CVolumeLostError as an outcome of its own, both when creating a reader and
 * when using it.
 */
#include "strx/StorageSystem.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <set>

#include "basq/DeviceManager.h"
#include "basq/DiskStream.h"
#include "basq/Files.h"
#include "basq/Log.h"
#include "slicer/DiskGeometry.h"
#include "slicer/PartitionTable.h"
#include "slicer/PartitionTableReader.h"
#include "slicer/StorageManager.h"
#include "slicer/VolumeDiskExtents.h"
#include "slicer/VolumeInfoReader.h"
#include "strx/StorageSystemInfo.h"
#include "strx/VolumeLostError.h"
#include "strx/VolumeShadowCopy.h"
#include "strx/VolumeUsedMaskReader.h"

namespace strx {

using basq::CVolumeID;
using basq::CVolumePointer;
using basq::P;
using basq::String;

namespace {

// Judges by the kind of error alone, without touching the volume. The lost-volume error itself, a
// missing file or folder and an error that could mean an unsupported operation count; an exception
// that is not a basq::CError never does.
bool isLostVolumeFailure(const std::exception& e) {
  const auto* error = dynamic_cast<const basq::CError*>(&e);
  if (!error) return false;
  // The lost-volume error is recognised by domain and code, not by C++ type, so a plain CError
  // carrying this pair matches too. The code alone would not do, as another domain may use the
  // same number.
  if (error->getDomain() == String(backupErrorDomain()) && error->getCode() == CVolumeLostError::errorCode())
    return true;
  return basq::isFileOrFolderNotFoundError(*error) || basq::couldBeUnsupportedError(*error);
}

// Runs make; a failure that may mean the volume is gone becomes the
// lost-volume error.
template <class F>
auto translated(const CVolumePointer& volume, F make) -> decltype(make()) {
  try {
    return make();
  } catch (const std::exception& e) {
    // While a stream or reader is being opened there is no wrapper yet, so the decision rests on
    // the kind of error; forwardChecked asks the volume instead. The new error is handed the
    // original one, and errors of other kinds go on unchanged.
    if (isLostVolumeFailure(e)) throw CVolumeLostError(volume, &e);
    throw;
  }
}

// A wrapped call that failed: the lost-volume error when the volume is gone.
template <class F>
auto forwardChecked(IStorageSystem* storage, const CVolumePointer& volume, const char* message, F f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::exception& e) {
    // The volume is probed only after a failure, so successful calls cost nothing extra.
    // isVolumeAccessible may catch an exception of its own, but that handler has ended by now, so
    // the bare throw still rethrows e with its real type.
    if (storage->isVolumeAccessible(volume)) throw;
    // Logged here because from now on the caller sees a CVolumeLostError, whatever went wrong
    // below.
    basq::logError(e, String(message));
    throw CVolumeLostError(volume, &e);
  }
}

const char kStreamLost[] =
    "Got error in CVolumeInStreamWrapper and shadow copy seems to be lost. Throwing CVolumeLostError.";
const char kMaskLost[] =
    "Got error in CVolumeUsedMaskReaderWrapper and shadow copy seems to be lost. Throwing CVolumeLostError.";
const char kBadClustersLost[] =
    "Got error in CVolumeBadClusterListReaderWrapper and the volume seems to be lost. Throwing CVolumeLostError.";

}  // namespace

bool CStorageSystem::couldBeVolumeLostError(const std::exception& e) { return isLostVolumeFailure(e); }

P<CStorageSystemInfo> CStorageSystem::getStorageSystemInfoFromVolumes(const basq::TArray<CVolumePointer>& volumes) {
  return CStorageSystemInfo::fromVolumes(volumes);
}

bool CStorageSystem::tryAddVolumeInfoToStorageSystemInfo(CStorageSystemInfo* info, const CVolumeID& volume) {
  return info->tryAddVolumeInfo(volume);
}

// Uses a query for the raw size as the probe. A basq::CError of whatever cause counts as not
// accessible, while other exception types pass through to the caller. The wrappers rely on this
// answer to tell a lost volume from an ordinary read error, so a looser test here would change
// which errors they report.
bool CStorageSystem::isVolumeAccessible(const CVolumePointer& volume) {
  try {
    basq::COnDemandVolumeInfo::fromPointer(volume)->getRawSize();
    return true;
  } catch (const basq::CError&) {
    return false;
  }
}

CVolumeID CStorageSystem::getVolumeIDFromMountPoint(const CWindowsPath& mountPoint) {
  return basq::COnDemandVolumeInfo::fromRoot(mountPoint)->getID();
}

// Reduces the path to the root of its volume first, because getVolumeIDFromMountPoint looks the
// volume up by its root and not by a path below it.
CVolumeID CStorageSystem::getVolumeIDFromPathOnVolume(const CWindowsPath& path) {
  return getVolumeIDFromMountPoint(basq::getVolumeRootPath(path));
}

// Looks the volume up and returns the ID that the lookup reports, which may differ from the one
// passed in. When the lookup fails with a CError the input comes back unchanged, so a caller
// cannot tell from the result alone whether the volume was found.
CVolumeID CStorageSystem::tryGetBetterVolumeID(const CVolumeID& volume) {
  try {
    return basq::COnDemandVolumeInfo::fromID(volume)->getID();
  } catch (const basq::CError&) {
    return volume;
  }
}

void CStorageSystem::getVolumeSizeInfo(const CVolumePointer& volume, int64_t& size, int& logicalSectorBytes,
                                       int& physicalSectorBytes) {
  // One info object serves all three queries. The outputs are assigned one after the other, so if
  // a later query throws, the earlier outputs have already changed.
  P<basq::COnDemandVolumeInfo> info = basq::COnDemandVolumeInfo::fromPointer(volume);
  size = info->getRawSize();
  logicalSectorBytes = info->getLogicalSectorBytes();
  physicalSectorBytes = info->getPhysicalSectorBytes();
}

int64_t CStorageSystem::getVolumeFreeSpace(const CVolumePointer& volume) {
  return basq::COnDemandVolumeInfo::fromPointer(volume)->getFreeSpace();
}

void CStorageSystem::getVolumeClusterInfo(const CVolumePointer& volume, int64_t& firstClusterOffsetBytes,
                                          int64_t& clusterSizeBytes, int64_t& sectorSizeBytes,
                                          int64_t& totalClusterCount) {
  slicer::CVolumeInfoReader reader(volume);
  firstClusterOffsetBytes = reader.getFirstClusterOffsetBytes();
  clusterSizeBytes = reader.getClusterSizeBytes();
  sectorSizeBytes = reader.getSectorSizeBytes();
  totalClusterCount = reader.getTotalClusterCount();
}

void CStorageSystem::getVolumeMountPoints(const CVolumePointer& volume, basq::TArray<CWindowsPath>& out) {
  // The lookup comes before the clear, so a volume that cannot be looked up leaves out as it was.
  // On success the old content is replaced, unlike in getDiskPathsFromVolume, which appends.
  P<basq::COnDemandVolumeInfo> info = basq::COnDemandVolumeInfo::fromPointer(volume);
  out.clear();
  for (const auto& m : info->getMountPoints()) out.add(m);
}

String CStorageSystem::getVolumeSerialNumber(const CVolumePointer& volume) {
  return basq::COnDemandVolumeInfo::fromPointer(volume)->getSerialNumber();
}

String CStorageSystem::getVolumeFileSystemString(const CVolumePointer& volume) {
  return basq::COnDemandVolumeInfo::fromPointer(volume)->getFileSystemString();
}

bool CStorageSystem::isSimplePartitionVolume(const CVolumePointer& volume) {
  return basq::COnDemandVolumeInfo::fromPointer(volume)->isSimplePartitionVolume();
}

P<basq::IInStream> CStorageSystem::createVolumeInStream(const CVolumePointer& volume, const CVolumeID& volumeID,
                                                        int64_t tailAreaSize) {
  P<basq::COnDemandVolumeInfo> info;
  // The ID is optional. If it is invalid, or its lookup fails with a CError, info stays null and
  // the stream is opened from the volume pointer, so a stale ID alone does not make the read fail.
  if (volumeID.isValid()) {
    try {
      info = basq::COnDemandVolumeInfo::fromID(volumeID);
    } catch (const basq::CError&) {
    }
  }
  P<basq::IInStream> stream = translated(volume, [&]() -> P<basq::IInStream> {
    return new basq::CVolumeStream(volume, basq::IIOStream::accessRead, info, tailAreaSize, false);
  });
  // Opening and use are guarded apart: translated covers the constructor above, the wrapper covers
  // the calls made on the stream afterwards.
  return new CVolumeInStreamWrapper(this, volume, stream.get());
}

P<IVolumeUsedMaskReader> CStorageSystem::createVolumeUsedMaskReader(const CVolumePointer& volume) {
  P<IVolumeUsedMaskReader> reader =
      translated(volume, [&]() -> P<IVolumeUsedMaskReader> { return new CVolumeUsedMaskReader(volume); });
  return new CVolumeUsedMaskReaderWrapper(this, volume, reader.get());
}

P<IVolumeBadClusterListReader> CStorageSystem::createVolumeBadClusterListReader(const CVolumePointer& volume) {
  P<IVolumeBadClusterListReader> reader =
      translated(volume, [&]() -> P<IVolumeBadClusterListReader> { return new CVolumeBadClusterListReader(volume); });
  return new CVolumeBadClusterListReaderWrapper(this, volume, reader.get());
}


namespace {

// Gives a device number the form that mountinfo and sysfs use, such as "8:1" for major 8 and minor
// 1, so the texts can be compared as they are.
std::string devText(dev_t dev) { return std::to_string(major(dev)) + ":" + std::to_string(minor(dev)); }

// "\040" and the like of /proc/self/mountinfo.
std::string unescapeMountPath(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // In "/mnt/a\040b" the digits 040 are read in base 8 as 32, a space, which gives "/mnt/a b".
    // Adding 3 moves i to the last digit and the loop's own step then leaves the escape. A
    // backslash with fewer than three characters after it is copied as it stands.
    if (text[i] == '\\' && i + 3 < text.size()) {
      out += char(std::stoi(text.substr(i + 1, 3), nullptr, 8));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Mount points of the file systems on a host block device, or on its
// partitions that overlap [offset, offset + length) (length -1: to the end).
std::vector<std::string> mountsOn(const std::string& host, int64_t offset, int64_t length) {
  std::vector<std::string> out;
  struct stat st {};
  // Only block devices can match a device number in mountinfo. An empty path, one that stat cannot
  // examine, or a regular file such as a disk image gives an empty list, which the caller takes as
  // nothing to unmount.
  if (host.empty() || ::stat(host.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return out;
  const std::string device = devText(st.st_rdev);
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string id, parent, mm, root, point;
    // Five fields are enough: the third is the device number and the fifth the mount point. A line
    // with fewer is passed over.
    if (!(fields >> id >> parent >> mm >> root >> point)) continue;
    bool on = mm == device;  // the whole device mounted: every range of it is in use
    // In sysfs the entry of a partition holds a file named "partition". The entry is a symbolic
    // link, so ".." leads from its target to the directory of the parent disk, whose "dev" file
    // gives the number to compare with the host device. If host is itself a partition, its mount
    // already matches by device number and the offset plays no part.
    const std::filesystem::path sys = std::filesystem::path("/sys/dev/block") / mm;
    if (!on && std::filesystem::exists(sys / "partition")) {
      std::ifstream parentDev(sys / ".." / "dev"), start(sys / "start"), size(sys / "size");
      std::string p;
      // Both ranges are half open. A partition with start 2048 and size 4096 covers bytes 1048576
      // up to 3145728; a target at offset 1048576 with length 1048576 ends at 2097152, so the two
      // overlap. A partition that begins exactly where the target ends does not count.
      int64_t first = 0, count = 0;
      // sysfs counts a partition's start and size in 512-byte units whatever the sector size.
      if (parentDev >> p && p == device && start >> first && size >> count)
        on = (length < 0 || first * 512 < offset + length) && first * 512 + count * 512 > offset;
    }
    if (on) out.push_back(unescapeMountPath(point));
  }
  return out;
}

// A destination being written whole must not carry a mounted file system:
// refused, or, when the caller forces the dismount, unmounted first.
void checkNoMountedFileSystems(const String& path, const std::string& host, int64_t offset, int64_t length,
                               bool forceDismount) {
  const std::vector<std::string> mounts = mountsOn(host, offset, length);
  if (mounts.empty()) return;
  if (!forceDismount)
    throw basq::CFileSystemError(basq::CFileSystemError::accessDenied,
                                 "The device holds a mounted file system. Unmount it or force the dismount.",
                                 basq::CProps{{"path", path}, {"mountPoint", String::fromUTF8(mounts[0])}});
  // The file systems are unmounted in the order of mountinfo. The first failure throws, and those
  // unmounted before it stay unmounted.
  for (const std::string& point : mounts) {
    basq::logInfo("Dismounting '" + String::fromUTF8(point) + "' of '" + path + "'.");
    // Flags of 0 ask for an ordinary unmount, which fails with EBUSY while the file system is in
    // use, instead of detaching it lazily. errno is saved at once because building the exception
    // may change it.
    if (::umount2(point.c_str(), 0) != 0) {
      const int err = errno;
      throw basq::CFileSystemError(basq::CFileSystemError::problemFromErrno(err),
                                   "Cannot dismount a file system of the device: " + String(std::strerror(err)),
                                   basq::CProps{{"path", path}, {"mountPoint", String::fromUTF8(point)}});
    }
  }
}

}  // namespace

P<basq::IOutStream> CStorageSystem::createVolumeOutStream(const CVolumePointer& volume, bool flag) {
  P<basq::COnDemandVolumeInfo> info = basq::COnDemandVolumeInfo::fromPointer(volume);
  // The check has to come before the stream is opened for writing. A volume with an image path is
  // checked over the whole host device, from 0 with length -1. A volume on a numbered disk is
  // checked over its own range only, so a mounted neighbour on the same disk does not block the
  // write. The flag is the choice to force the dismount and goes on to the stream as well.
  if (!info->getImagePath().empty())
    checkNoMountedFileSystems(volume.toString(), info->getImagePath(), 0, -1, flag);
  else if (info->getDiskNumber() >= 0)
    checkNoMountedFileSystems(volume.toString(),
                              basq::COnDemandStorageInfo("\\\\.\\PhysicalDrive" + basq::toString(info->getDiskNumber()))
                                  .getHostPath(),
                              info->getOffsetOnDisk(), info->getLength(), flag);
  return new basq::CVolumeStream(volume, basq::IIOStream::accessReadWrite, info, -1, flag);
}

void CStorageSystem::getDiskPathsFromVolume(const CVolumePointer& volume, basq::TArray<String>& out) {
  // The paths come from the extents of the volume, so a volume spread over several disks can give
  // several paths. They are appended, and what out held before stays.
  P<slicer::CVolumeDiskExtents> extents = getVolumeDiskExtents(volume);
  P<basq::ITEnum<String>> paths = extents->getDiskPathEnum();
  String path;
  while (paths->next(path)) out.add(path);
}

P<slicer::CVolumeDiskExtents> CStorageSystem::getVolumeDiskExtents(const CVolumePointer& volume) {
  P<slicer::CVolumeDiskExtents> extents = new slicer::CVolumeDiskExtents();
  extents->addFromVolume(volume);
  return extents;
}

void CStorageSystem::getBootCodeOnlyVolumePointersOnDisks(const basq::TArray<String>& diskPaths,
                                                          basq::TArray<CVolumePointer>& out) {
  std::set<String> wanted;
  // Paths are compared in lower case on both sides, so the spelling of a device path does not
  // decide whether a disk is found.
  for (const String& d : diskPaths) wanted.insert(d.toLower());
  basq::TArray<P<basq::COnDemandVolumeInfo>> volumes;
  basq::CDeviceManager::get()->getAllVolumeInfos(volumes);
  for (const auto& info : volumes) {
    // The try sits inside the loop so that a volume that cannot be read costs only that volume and
    // a logged warning, not the whole search.
    try {
      if (!info->getProbablyBootCodeOnly()) continue;
      CVolumePointer pointer(info->getID());
      basq::TArray<String> paths;
      getDiskPathsFromVolume(pointer, paths);
      for (const String& p : paths) {
        // One wanted disk is enough. Without the break, a volume lying on two of them would be
        // added twice.
        if (wanted.count(p.toLower())) {
          out.add(pointer);
          break;
        }
      }
    } catch (const std::exception& e) {
      basq::logWarning(e, u"Error accessing a volume while searching for boot code only volumes. Ignoring.");
    }
  }
}

P<basq::IInStream> CStorageSystem::createDiskInStream(const String& diskPath) {
  // Returned without a wrapper: failures of a disk stream reach the caller as thrown, with no test
  // for a lost volume.
  return new basq::CDiskStream(diskPath, basq::IIOStream::accessRead, false);
}

P<basq::IIOStream> CStorageSystem::createDiskIOStream(const String& diskPath, bool flag) {
  // The range is the whole disk, so a file system mounted from one of its partitions also stops
  // the write, unless the flag forces the dismount.
  checkNoMountedFileSystems(diskPath, basq::COnDemandStorageInfo(diskPath).getHostPath(), 0, -1, flag);
  return new basq::CDiskStream(diskPath, basq::IIOStream::accessReadWrite, flag);
}

void CStorageSystem::reloadPartitionTable(const String& diskPath) {
  slicer::CStorageManager::get()->reloadPartitionTable(diskPath);
}

String CStorageSystem::getDiskSignature(const String& diskPath) {
  P<slicer::CPartitionTable> table = slicer::readDefaultPartitionTable(diskPath);
  // findDiskWithSignature depends on this being a basq::CError, the one type it skips; another
  // type would end its search at the first disk without a readable table.
  if (!table)
    throw basq::CError("Unable to get signature string of disk '" + diskPath + "'. Partition table could not be read.");
  return table->getDiskSignatureString();
}

// Reads the partition tables of the partitionable devices one by one and returns the first match
// in the order of the device manager. Disks that fail with a CError are passed over, and an empty
// string means that no disk matched.
String CStorageSystem::findDiskWithSignature(const String& signature) {
  for (const String& path : basq::CDeviceManager::get()->getPartitionableDevicePaths()) {
    try {
      if (getDiskSignature(path) == signature) return path;
    } catch (const basq::CError&) {
    }
  }
  return String();
}

void CStorageSystem::getDiskMetaExtents(const String& diskPath, basq::TArray<P<slicer::CDiskExtent>>& out) {
  P<slicer::CPartitionTable> table = slicer::readDefaultPartitionTable(diskPath);
  // A disk without a readable table has no extents to report and is no error here, unlike in
  // getDiskSignature. out is only appended to.
  if (!table) return;
  for (const auto& extent : table->getDiskExtentArray())
    if (extent->getExtentType() == slicer::CDiskExtent::Meta) out.add(extent);
}

void CStorageSystem::getDiskSizeInfo(const String& diskPath, int64_t& size, int& sectorSize) {
  P<slicer::CDiskGeometry> geometry = slicer::CDiskGeometry::readFromDisk(diskPath);
  sectorSize = static_cast<int>(geometry->getBlockSize());
  // The geometry gives its length in blocks: 1000 blocks of 512 bytes make a size of 512000 bytes.
  size = static_cast<int64_t>(geometry->getLength() * geometry->getBlockSize());
}

P<IVolumeSnapshotFactory> CStorageSystem::createSnapshotFactory() { return new CVolumeSnapshotFactory(); }

void CStorageSystem::registerVolumeRemovalListener(const CVolumeID& volume, basq::IVolumeRemovalListener* listener) {
  basq::CDeviceManager::get()->registerVolumeRemovalListener(volume, listener);
}

void CStorageSystem::unregisterVolumeRemovalListener(const CVolumeID& volume, basq::IVolumeRemovalListener* listener) {
  basq::CDeviceManager::get()->unregisterVolumeRemovalListener(volume, listener);
}

// ---- wrappers

CVolumeInStreamWrapper::CVolumeInStreamWrapper(IStorageSystem* storage, const CVolumePointer& volume,
                                               basq::IInStream* stream)
    : m_storage(storage),
      m_volume(volume),
      m_stream(stream),
      m_aligned(dynamic_cast<basq::IAlignedStreamBase*>(stream)) {}

// Calls on the inner stream go through here. A new method that calls m_stream directly would let
// its failures past the lost-volume test. The trailing return type lets the same template serve
// calls that return nothing.
template <class F>
auto CVolumeInStreamWrapper::forward(F f) -> decltype(f()) {
  return forwardChecked(m_storage.get(), m_volume, kStreamLost, f);
}

int64_t CVolumeInStreamWrapper::getLength() {
  return forward([&] { return m_stream->getLength(); });
}
int64_t CVolumeInStreamWrapper::getPosition() {
  return forward([&] { return m_stream->getPosition(); });
}
basq::CURI CVolumeInStreamWrapper::getURI() {
  return forward([&] { return m_stream->getURI(); });
}
void CVolumeInStreamWrapper::seek(int64_t position) {
  forward([&] { m_stream->seek(position); });
}
P<basq::IStreamLock> CVolumeInStreamWrapper::lockRange(int64_t start, int64_t length, LockType type) {
  return forward([&] { return m_stream->lockRange(start, length, type); });
}
void CVolumeInStreamWrapper::close() {
  forward([&] { m_stream->close(); });
}
void CVolumeInStreamWrapper::read(void* buffer, int64_t count) {
  forward([&] { m_stream->read(buffer, count); });
}
int64_t CVolumeInStreamWrapper::readLax(void* buffer, int64_t count) {
  return forward([&] { return m_stream->readLax(buffer, count); });
}
int64_t CVolumeInStreamWrapper::readAvailable(void* buffer, int64_t count) {
  return forward([&] { return m_stream->readAvailable(buffer, count); });
}
bool CVolumeInStreamWrapper::waitReadable(basq::CTimeSpan timeout) {
  return forward([&] { return m_stream->waitReadable(timeout); });
}
bool CVolumeInStreamWrapper::isEndOfStream() {
  return forward([&] { return m_stream->isEndOfStream(); });
}
bool CVolumeInStreamWrapper::isEndOfStream_NonBlocking() {
  return forward([&] { return m_stream->isEndOfStream_NonBlocking(); });
}
basq::IAlignedStreamBase::CAlignInfo CVolumeInStreamWrapper::getAlignInfo() {
  // m_aligned is the inner stream seen through IAlignedStreamBase, found by a cast in the
  // constructor, and null if the stream does not implement it. In that case a default CAlignInfo
  // is returned without asking the volume.
  if (!m_aligned) return CAlignInfo();
  return forward([&] { return m_aligned->getAlignInfo(); });
}

CVolumeUsedMaskReaderWrapper::CVolumeUsedMaskReaderWrapper(IStorageSystem* storage, const CVolumePointer& volume,
                                                           IVolumeUsedMaskReader* reader)
    : m_storage(storage), m_volume(volume), m_reader(reader) {}

template <class F>
auto CVolumeUsedMaskReaderWrapper::forward(F f) -> decltype(f()) {
  return forwardChecked(m_storage.get(), m_volume, kMaskLost, f);
}

int64_t CVolumeUsedMaskReaderWrapper::getTotalClusterCount() {
  return forward([&] { return m_reader->getTotalClusterCount(); });
}
void CVolumeUsedMaskReaderWrapper::fetchChunk(int64_t cluster) {
  forward([&] { m_reader->fetchChunk(cluster); });
}
// Hands out the pointer of the inner reader as it is. Only this call is guarded, not later reads
// through the pointer.
const uint8_t* CVolumeUsedMaskReaderWrapper::getChunkMaskData() {
  return forward([&] { return m_reader->getChunkMaskData(); });
}
int CVolumeUsedMaskReaderWrapper::getChunkClusterCount() {
  return forward([&] { return m_reader->getChunkClusterCount(); });
}
int64_t CVolumeUsedMaskReaderWrapper::getChunkStartCluster() {
  return forward([&] { return m_reader->getChunkStartCluster(); });
}
int CVolumeUsedMaskReaderWrapper::getClusterSizeBytes() {
  return forward([&] { return m_reader->getClusterSizeBytes(); });
}

CVolumeBadClusterListReaderWrapper::CVolumeBadClusterListReaderWrapper(IStorageSystem* storage,
                                                                       const CVolumePointer& volume,
                                                                       IVolumeBadClusterListReader* reader)
    : m_storage(storage), m_volume(volume), m_reader(reader) {}

bool CVolumeBadClusterListReaderWrapper::tryGetBadClusterList(int64_t firstCluster, int64_t endCluster,
                                                              basq::TArray<int64_t>& out) {
  return forwardChecked(m_storage.get(), m_volume, kBadClustersLost,
                        [&] { return m_reader->tryGetBadClusterList(firstCluster, endCluster, out); });
}

}  // namespace strx
