/*
 * Stands in for the machine's storage with volumes that exist as records, whose content is a
 * memory buffer or a file. Volumes are registered with addVolume first; nearly every other call
 * looks its volume up through findVolume, which throws for an unknown one. Streams open the
 * record's buffer or file directly under sector rules, so what one stream writes is there for a
 * later one to read. A snapshot copies nothing and just takes time. There are no disks, so calls
 * that name a disk path throw.
 */
#include "hgwy/FakeStorageSystem.h"

#include "basq/EnforcingStream.h"
#include "basq/Error.h"
#include "basq/FileStream.h"
#include "basq/StreamAdapters.h"
#include "basq/Thread.h"
#include "basq/UniqueID.h"
#include "slicer/DiskExtent.h"
#include "slicer/VolumeDiskExtents.h"

namespace strx {

using basq::P;
using basq::String;

namespace {

// Being noreturn, it can be the whole body of the disk methods below that have a return type.
[[noreturn]] void diskNotFound(const String& diskPath) { throw basq::CError("Disk '" + diskPath + "' not found."); }

// Brings two spellings of a path to one form, so that mount points can be compared as text.
String normalizedText(const CWindowsPath& path) { return path.toAbsolute().toNormalized().toString(); }

// Adds nothing to the base but a type of its own; the sector rules come from the sizes passed by
// createVolumeInStream and createVolumeOutStream.
class CVolStream : public basq::CEnforcingIOStreamWrapper {
 public:
  using CEnforcingIOStreamWrapper::CEnforcingIOStreamWrapper;
};

class CBadClusterListReader : public basq::CBase, public virtual IVolumeBadClusterListReader {
 public:
  explicit CBadClusterListReader(const basq::TArray<int64_t>& badClusters) : m_badClusters(badClusters) {}
  // The range is half open: with bad clusters 5, 9 and 12, a query from 5 to 12 adds 5 and 9.
  // Matches are appended, so entries already in out remain. The result is true even if nothing
  // matched, as the list is known in any case.
  bool tryGetBadClusterList(int64_t firstCluster, int64_t endCluster, basq::TArray<int64_t>& out) override {
    for (int64_t n : m_badClusters)
      if (n >= firstCluster && n < endCluster) out.add(n);
    return true;
  }

 private:
  const basq::TArray<int64_t> m_badClusters;
};

// Has the interface of a volume snapshot without holding data: volumes are checked for existence,
// make waits, and the shadow root and the simulated failures throw as not implemented.
class CSnapshot : public basq::CBase, public virtual IVolumeSnapshot {
 public:
  CSnapshot(CFakeStorageSystem* storageSystem, IAbortChecker* abortChecker)
      : m_storageSystem(storageSystem),
        m_abortChecker(abortChecker),
        m_setID("{" + basq::CUniqueID::newID().toString() + "}") {}

  bool addVolume(const basq::CVolumeID& volume, bool optional) override {
    // Called for its exception: an unregistered id ends the call, also where the volume is
    // optional.
    m_storageSystem->findVolume(volume);
    return optional;
  }
  bool addVolumeByRoot(const CWindowsPath& root, bool optional, basq::CVolumeID* outID) override {
    // Throws if nothing is mounted at root, before outID is touched.
    const basq::CVolumeID id = m_storageSystem->getVolumeIDFromMountPoint(root);
    const bool added = addVolume(id, optional);
    if (outID) *outID = added ? id : basq::CVolumeID();
    return added;
  }
  // The configured delay is the whole of the work, which lets a caller meet a snapshot that takes
  // a while.
  void make(IAbortChecker*) override { basq::CThread::sleep(m_storageSystem->getSnapshotDelayMillis()); }
  String getSetID() override { return m_setID; }
  bool isPersistent() override { return false; }
  CWindowsPath getShadowRoot(const CWindowsPath&) override {
    throw basq::CNotImplementedError(u"tryGetShadowVolumeRootFromVolumeRoot");
  }
  String getShadowDevicePath(const basq::CVolumeID&) override { return String(); }
  void simulateTearDownFailure() override { throw basq::CNotImplementedError(u"setFakeErrorInTearDown"); }
  void simulateDoSnapshotSetTimeout() override { throw basq::CNotImplementedError(u"setFakeSnapshotTimeout"); }
  void simulateDoSnapshotSetFailures(int) override { throw basq::CNotImplementedError(u"setFakeSnapshotErrorsLeft"); }

 private:
  const P<CFakeStorageSystem> m_storageSystem;
  const P<IAbortChecker> m_abortChecker;  // kept, as a real snapshot would
  // A new unique id in braces for each snapshot object, fixed at construction.
  const String m_setID;
};

class CSnapshotFactory : public basq::CBase, public virtual IVolumeSnapshotFactory {
 public:
  explicit CSnapshotFactory(CFakeStorageSystem* storageSystem) : m_storageSystem(storageSystem) {}
  // Each call gives a new snapshot with its own set id; the flag has no effect.
  P<IVolumeSnapshot> createSnapshot(IAbortChecker* abortChecker, bool) override {
    return P<IVolumeSnapshot>(new CSnapshot(m_storageSystem.get(), abortChecker));
  }

 private:
  const P<CFakeStorageSystem> m_storageSystem;
};

}  // namespace

CFakeStorageSystem::CVolInfo::CVolInfo(const basq::CVolumeID& id_, int64_t size_, int logicalSectorSize_,
                                       int physicalSectorSize_, const basq::TArray<WindowsPath>& mountPoints_,
                                       const String& serialNumber_, const String& fileSystem_,
                                       basq::TBuffer<unsigned char>* data_, const WindowsPath& dataFilePath_)
    : id(id_),
      size(size_),
      logicalSectorSize(logicalSectorSize_),
      physicalSectorSize(physicalSectorSize_),
      mountPoints(mountPoints_),
      serialNumber(serialNumber_),
      fileSystem(fileSystem_),
      data(data_),
      dataFilePath(dataFilePath_) {
  // Exactly one source of content is allowed, so this test and the next refuse both and none. The
  // code that opens streams or measures data can then take a missing buffer to mean that there is
  // a file.
  if (data && !dataFilePath.isEmpty()) throw basq::CError(u"You can only specify either pData or dataFilePath");
  if (!data && dataFilePath.isEmpty()) throw basq::CError(u"You must specify either pData or dataFilePath");
}

// The length of the actual content, which may differ from the size field that getVolumeSizeInfo
// reports. For a buffer it is the bytes in use, not its capacity; for a file it is looked up anew
// on each call.
int64_t CFakeStorageSystem::CVolInfo::getDataSize() const {
  if (data) return static_cast<int64_t>(data->getUsed());
  P<basq::COnDemandFileInfo> info(new basq::COnDemandFileInfo(dataFilePath, true));
  return info->getSize();
}

CFakeStorageSystem::CFakeStorageSystem(int snapshotDelayMillis) : m_snapshotDelayMillis(snapshotDelayMillis) {}

// Keyed by the id's text, so a second volume with the same id replaces the first.
void CFakeStorageSystem::addVolume(CVolInfo* volume) { m_volumes[volume->id.toString()] = volume; }

P<CFakeStorageSystem::CVolInfo> CFakeStorageSystem::findVolume(const basq::CVolumeID& id) const {
  auto it = m_volumes.find(id.toString());
  if (it == m_volumes.end()) throw basq::CError("Volume '" + id.toString() + "' not found.");
  return it->second;
}

// An id takes precedence; the device path is compared, exactly as spelled, just for a pointer
// without an id.
P<CFakeStorageSystem::CVolInfo> CFakeStorageSystem::findVolume(const basq::CVolumePointer& volume) const {
  if (volume.hasID()) return findVolume(volume.getID());
  const String devicePath = volume.getDevicePath();
  for (const auto& [key, info] : m_volumes)
    if (info->devicePath == devicePath) return info;
  throw basq::CError("Volume '" + devicePath + "' not found.");
}

// Reports no match as a default CVolumeID, which callers test with isValid, so the search up a
// path can go on without exceptions.
basq::CVolumeID CFakeStorageSystem::findVolumeByMountPoint(const CWindowsPath& path) const {
  const String wanted = normalizedText(path);
  for (const auto& [key, info] : m_volumes)
    for (const WindowsPath& mountPoint : info->mountPoints)
      if (normalizedText(mountPoint) == wanted) return info->id;
  return basq::CVolumeID();
}

P<CStorageSystemInfo> CFakeStorageSystem::getStorageSystemInfoFromVolumes(
    const basq::TArray<basq::CVolumePointer>& volumes) {
  P<CStorageSystemInfo> info(new CStorageSystemInfo());
  for (const basq::CVolumePointer& volume : volumes) {
    // The add call below reports an unknown id by returning false, which is ignored here; this
    // lookup makes it an error that fails the whole query.
    findVolume(volume.getID());
    tryAddVolumeInfoToStorageSystemInfo(info.get(), volume.getID());
  }
  return info;
}

bool CFakeStorageSystem::tryAddVolumeInfoToStorageSystemInfo(CStorageSystemInfo* info, const basq::CVolumeID& id) {
  auto it = m_volumes.find(id.toString());
  if (it == m_volumes.end()) return false;
  const CVolInfo& volume = *it->second;
  P<CVolumeInfo> record(new CVolumeInfo(volume.id.toString(), volume.size, volume.fileSystem, String(),
                                        volume.clusterSize, volume.size, 0, volume.simplePartition ? 1 : 0, 1, 1, 0,
                                        1, 0, 0));
  // Mount points are no constructor arguments, so they are added to the record before it joins the
  // list.
  for (const WindowsPath& mountPoint : volume.mountPoints) record->getMountPoints().add(mountPoint.toString());
  info->getVolumes().add(record);
  return true;
}

// Being registered is all that accessible means here.
bool CFakeStorageSystem::isVolumeAccessible(const basq::CVolumePointer& volume) {
  try {
    findVolume(volume);
    return true;
  } catch (const basq::CError&) {
    return false;
  }
}

basq::CVolumeID CFakeStorageSystem::getVolumeIDFromMountPoint(const CWindowsPath& mountPoint) {
  const basq::CVolumeID id = findVolumeByMountPoint(mountPoint);
  if (!id.isValid()) throw basq::CError("No volume with mount point '" + mountPoint.toString() + "' was found.");
  return id;
}

// Tests the path itself and then each parent, so the nearest mount point wins: with volumes at
// "C:\" and "C:\data", the path "C:\data\x\f.txt" belongs to the second. The loop ends when a
// parent is empty.
basq::CVolumeID CFakeStorageSystem::getVolumeIDFromPathOnVolume(const CWindowsPath& path) {
  for (CWindowsPath p = path; !p.isEmpty(); p = p.getParent()) {
    const basq::CVolumeID id = findVolumeByMountPoint(p);
    if (id.isValid()) return id;
  }
  throw basq::CError("No volume with path '" + path.toString() + "' was found.");
}

void CFakeStorageSystem::getVolumeSizeInfo(const basq::CVolumePointer& volume, int64_t& size, int& logicalSectorBytes,
                                           int& physicalSectorBytes) {
  P<CVolInfo> info = findVolume(volume);
  size = info->size;
  logicalSectorBytes = info->logicalSectorSize;
  physicalSectorBytes = info->physicalSectorSize;
}

int64_t CFakeStorageSystem::getVolumeFreeSpace(const basq::CVolumePointer& volume) {
  P<CVolInfo> info = findVolume(volume);
  // -1 in the record stands for unknown and becomes an error, so that no caller takes it for a
  // number of bytes.
  if (info->freeSpace == -1) throw basq::CError(u"Free space unknown");
  return info->freeSpace;
}

void CFakeStorageSystem::getVolumeClusterInfo(const basq::CVolumePointer& volume, int64_t& firstClusterOffsetBytes,
                                              int64_t& clusterSizeBytes, int64_t& sectorSizeBytes,
                                              int64_t& totalClusterCount) {
  P<CVolInfo> info = findVolume(volume);
  firstClusterOffsetBytes = info->firstClusterOffset;
  clusterSizeBytes = info->clusterSize;
  sectorSizeBytes = info->logicalSectorSize;
  // Counts whole clusters after the first cluster's offset, based on the real content and not the
  // size field. With 1050000 bytes, an offset of 1024 and clusters of 4096 bytes, 1048976 / 4096
  // gives 256 and the last 400 bytes belong to no cluster. The record's cluster size must be set,
  // as it is the divisor.
  totalClusterCount = (info->getDataSize() - info->firstClusterOffset) / info->clusterSize;
}

void CFakeStorageSystem::getVolumeMountPoints(const basq::CVolumePointer& volume, basq::TArray<CWindowsPath>& out) {
  out = findVolume(volume)->mountPoints;
}

String CFakeStorageSystem::getVolumeSerialNumber(const basq::CVolumePointer& volume) {
  return findVolume(volume)->serialNumber;
}

String CFakeStorageSystem::getVolumeFileSystemString(const basq::CVolumePointer& volume) {
  return findVolume(volume)->fileSystem;
}

bool CFakeStorageSystem::isSimplePartitionVolume(const basq::CVolumePointer& volume) {
  return findVolume(volume)->simplePartition;
}

// The second and third arguments are ignored: the stream reads the record's current content, also
// when a snapshot was made before.
P<basq::IInStream> CFakeStorageSystem::createVolumeInStream(const basq::CVolumePointer& volume,
                                                            const basq::CVolumeID&, int64_t) {
  P<CVolInfo> info = findVolume(volume);
  P<basq::IInStream> data;
  if (info->data) {
    P<basq::CBufferStream> buffer(new basq::CBufferStream(info->data.get()));
    data = buffer;
  } else {
    data = new basq::CWindowsFileInStream(info->dataFilePath);
  }
  // The enforcing wrapper is built on an in-and-out stream, so the read stream is adapted first.
  P<basq::IIOStream> io(new basq::CInStreamToIOStreamWrapper(data.get()));
  // Sector rules only where the data is whole sectors: a last partial
  // sector could not be read under them.
  const bool wholeSectors = info->logicalSectorSize > 0 && info->getDataSize() % info->logicalSectorSize == 0;
  // With 512-byte sectors, 1024 bytes of data keep an alignment of 512, while 1000 bytes leave a
  // rest of 488 and fall back to 1, which permits any offset and length.
  const int64_t align = wholeSectors ? info->logicalSectorSize : 1;
  const int64_t best = wholeSectors ? info->physicalSectorSize : 1;
  return P<basq::IInStream>(new CVolStream(io.get(), align, align, best, -1));
}

P<IVolumeUsedMaskReader> CFakeStorageSystem::createVolumeUsedMaskReader(const basq::CVolumePointer& volume) {
  // Looked up first so that an unknown volume is reported as such and not as an unsupported mask.
  findVolume(volume);
  throw basq::CError(u"Dummy: Used mask not supported");
}

P<IVolumeBadClusterListReader> CFakeStorageSystem::createVolumeBadClusterListReader(
    const basq::CVolumePointer& volume) {
  return P<IVolumeBadClusterListReader>(new CBadClusterListReader(findVolume(volume)->badClusters));
}

// Opens the same buffer or file that createVolumeInStream reads. The record's sector sizes apply
// here whatever the length of the data.
P<basq::IOutStream> CFakeStorageSystem::createVolumeOutStream(const basq::CVolumePointer& volume, bool) {
  P<CVolInfo> info = findVolume(volume);
  P<basq::IIOStream> data;
  if (info->data)
    data = new basq::CBufferStream(info->data.get(), 2.0);
  else
    data = new basq::CFileStream(info->dataFilePath, 3);
  return P<basq::IOutStream>(
      new CVolStream(data.get(), info->logicalSectorSize, info->logicalSectorSize, info->physicalSectorSize, -1));
}

void CFakeStorageSystem::getDiskPathsFromVolume(const basq::CVolumePointer& volume, basq::TArray<String>& out) {
  findVolume(volume.getID());
  out.clear();  // the volumes lie on no disk
}

P<slicer::CVolumeDiskExtents> CFakeStorageSystem::getVolumeDiskExtents(const basq::CVolumePointer&) {
  throw basq::CNotImplementedError(u"CFakeStorageSystem::getVolumeDiskExtents");
}

// Shares the path of the read and write variant and so ends in the same not-found error.
P<basq::IInStream> CFakeStorageSystem::createDiskInStream(const String& diskPath) {
  return createDiskIOStream(diskPath, false);
}

P<basq::IIOStream> CFakeStorageSystem::createDiskIOStream(const String& diskPath, bool) { diskNotFound(diskPath); }

String CFakeStorageSystem::getDiskSignature(const String& diskPath) { diskNotFound(diskPath); }

void CFakeStorageSystem::getDiskMetaExtents(const String& diskPath, basq::TArray<P<slicer::CDiskExtent>>&) {
  diskNotFound(diskPath);
}

void CFakeStorageSystem::getDiskSizeInfo(const String& diskPath, int64_t&, int&) { diskNotFound(diskPath); }

P<IVolumeSnapshotFactory> CFakeStorageSystem::createSnapshotFactory() {
  return P<IVolumeSnapshotFactory>(new CSnapshotFactory(this));
}

void CFakeStorageSystem::registerVolumeRemovalListener(const basq::CVolumeID& volume,
                                                       basq::IVolumeRemovalListener* listener) {
  // One listener is held per volume; registering another replaces it.
  m_removalListeners[volume.toString()] = listener;
}

void CFakeStorageSystem::unregisterVolumeRemovalListener(const basq::CVolumeID& volume,
                                                         basq::IVolumeRemovalListener*) {
  // Goes by the volume alone: the listener argument is not compared, and an id without an entry is
  // no error.
  m_removalListeners.erase(volume.toString());
}

}  // namespace strx
