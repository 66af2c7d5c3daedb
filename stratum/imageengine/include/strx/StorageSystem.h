#pragma once
// The image engine's one door to the machine's disks and volumes. It holds
// no state: every answer comes from the device manager, the volume's
// on-demand info and the partition layout library. Streams and readers it
// hands out turn a failure on a volume that has vanished (a shadow copy
// deleted mid-run) into CVolumeLostError; a failure on a volume that is
// still there keeps its own error.

#include <exception>

#include "strx/VolumeInterfaces.h"

namespace strx {

class CStorageSystem : public basq::CBase, public virtual IStorageSystem {
 public:
  CStorageSystem() = default;

  basq::P<CStorageSystemInfo> getStorageSystemInfoFromVolumes(const basq::TArray<basq::CVolumePointer>& volumes) override;
  bool tryAddVolumeInfoToStorageSystemInfo(CStorageSystemInfo* info, const basq::CVolumeID& volume) override;
  bool isVolumeAccessible(const basq::CVolumePointer& volume) override;
  basq::CVolumeID getVolumeIDFromMountPoint(const CWindowsPath& mountPoint) override;
  basq::CVolumeID getVolumeIDFromPathOnVolume(const CWindowsPath& path) override;
  basq::CVolumeID tryGetBetterVolumeID(const basq::CVolumeID& volume) override;
  void getVolumeSizeInfo(const basq::CVolumePointer& volume, int64_t& size, int& logicalSectorBytes,
                         int& physicalSectorBytes) override;
  int64_t getVolumeFreeSpace(const basq::CVolumePointer& volume) override;
  void getVolumeClusterInfo(const basq::CVolumePointer& volume, int64_t& firstClusterOffsetBytes,
                            int64_t& clusterSizeBytes, int64_t& sectorSizeBytes, int64_t& totalClusterCount) override;
  void getVolumeMountPoints(const basq::CVolumePointer& volume, basq::TArray<CWindowsPath>& out) override;
  basq::String getVolumeSerialNumber(const basq::CVolumePointer& volume) override;
  basq::String getVolumeFileSystemString(const basq::CVolumePointer& volume) override;
  bool isSimplePartitionVolume(const basq::CVolumePointer& volume) override;
  // volumeID: the source volume whose snapshot `volume` is (may be invalid);
  // tailAreaSize -1 for the stream's default.
  basq::P<basq::IInStream> createVolumeInStream(const basq::CVolumePointer& volume, const basq::CVolumeID& volumeID,
                                                int64_t tailAreaSize) override;
  basq::P<IVolumeUsedMaskReader> createVolumeUsedMaskReader(const basq::CVolumePointer& volume) override;
  basq::P<IVolumeBadClusterListReader> createVolumeBadClusterListReader(const basq::CVolumePointer& volume) override;
  basq::P<basq::IOutStream> createVolumeOutStream(const basq::CVolumePointer& volume, bool flag) override;
  void getDiskPathsFromVolume(const basq::CVolumePointer& volume, basq::TArray<basq::String>& out) override;
  basq::P<slicer::CVolumeDiskExtents> getVolumeDiskExtents(const basq::CVolumePointer& volume) override;
  void getBootCodeOnlyVolumePointersOnDisks(const basq::TArray<basq::String>& diskPaths,
                                            basq::TArray<basq::CVolumePointer>& out) override;
  basq::P<basq::IInStream> createDiskInStream(const basq::String& diskPath) override;
  basq::P<basq::IIOStream> createDiskIOStream(const basq::String& diskPath, bool flag) override;
  void reloadPartitionTable(const basq::String& diskPath) override;
  basq::String getDiskSignature(const basq::String& diskPath) override;
  basq::String findDiskWithSignature(const basq::String& signature) override;
  void getDiskMetaExtents(const basq::String& diskPath, basq::TArray<basq::P<slicer::CDiskExtent>>& out) override;
  void getDiskSizeInfo(const basq::String& diskPath, int64_t& size, int& sectorSize) override;
  basq::P<IVolumeSnapshotFactory> createSnapshotFactory() override;
  void registerVolumeRemovalListener(const basq::CVolumeID& volume, basq::IVolumeRemovalListener* listener) override;
  void unregisterVolumeRemovalListener(const basq::CVolumeID& volume, basq::IVolumeRemovalListener* listener) override;

 protected:
  // Already a lost volume, or a missing or unsupported device.
  static bool couldBeVolumeLostError(const std::exception& e);
};

// The wrappers forward every call; when one fails and the storage system no
// longer finds the volume, the failure becomes CVolumeLostError.
class CVolumeInStreamWrapper : public basq::CBase, public virtual basq::IAlignedInStream {
 public:
  CVolumeInStreamWrapper(IStorageSystem* storage /* kept */, const basq::CVolumePointer& volume,
                         basq::IInStream* stream /* kept */);

  int64_t getLength() override;
  int64_t getPosition() override;
  basq::CURI getURI() override;
  void seek(int64_t position) override;
  basq::P<basq::IStreamLock> lockRange(int64_t start, int64_t length, LockType type) override;
  void close() override;
  void read(void* buffer, int64_t count) override;
  int64_t readLax(void* buffer, int64_t count) override;
  int64_t readAvailable(void* buffer, int64_t count) override;
  bool waitReadable(basq::CTimeSpan timeout) override;
  bool isEndOfStream() override;
  bool isEndOfStream_NonBlocking() override;
  // All 1 when the wrapped stream has no aligned view.
  CAlignInfo getAlignInfo() override;

 private:
  template <class F>
  auto forward(F f) -> decltype(f());
  basq::P<IStorageSystem> m_storage;
  basq::CVolumePointer m_volume;
  basq::P<basq::IInStream> m_stream;
  // Null when the stream has no aligned view. A volume's stream is aligned
  // as a stream, not as an input stream: its sector size tells the reader
  // what one unreadable sector is.
  basq::P<basq::IAlignedStreamBase> m_aligned;
};

class CVolumeUsedMaskReaderWrapper : public basq::CBase, public virtual IVolumeUsedMaskReader {
 public:
  CVolumeUsedMaskReaderWrapper(IStorageSystem* storage /* kept */, const basq::CVolumePointer& volume,
                               IVolumeUsedMaskReader* reader /* kept */);
  int64_t getTotalClusterCount() override;
  void fetchChunk(int64_t cluster) override;
  const uint8_t* getChunkMaskData() override;
  int getChunkClusterCount() override;
  int64_t getChunkStartCluster() override;
  int getClusterSizeBytes() override;

 private:
  template <class F>
  auto forward(F f) -> decltype(f());
  basq::P<IStorageSystem> m_storage;
  basq::CVolumePointer m_volume;
  basq::P<IVolumeUsedMaskReader> m_reader;
};

class CVolumeBadClusterListReaderWrapper : public basq::CBase, public virtual IVolumeBadClusterListReader {
 public:
  CVolumeBadClusterListReaderWrapper(IStorageSystem* storage /* kept */, const basq::CVolumePointer& volume,
                                     IVolumeBadClusterListReader* reader /* kept */);
  bool tryGetBadClusterList(int64_t firstCluster, int64_t endCluster, basq::TArray<int64_t>& out) override;

 private:
  basq::P<IStorageSystem> m_storage;
  basq::CVolumePointer m_volume;
  basq::P<IVolumeBadClusterListReader> m_reader;
};

}  // namespace strx
