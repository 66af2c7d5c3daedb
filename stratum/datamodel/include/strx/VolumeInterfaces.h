#pragma once
// How the engine reads disks and volumes, takes volume snapshots and hands
// volumes to an image backup. Operations whose names begin with "try"
// answer "not available" (false, null or -1) instead of throwing.

#include <cstdint>

#include "basq/Array.h"
#include "basq/Base.h"
#include "basq/Path.h"
#include "basq/Stream.h"
#include "basq/String.h"
#include "basq/Volume.h"
#include "strx/StorageSystemInfo.h"

namespace basq {
class IVolumeRemovalListener;
}

namespace slicer {
class CDiskExtent;
class CVolumeDiskExtents;
}  // namespace slicer

namespace strx {

using CWindowsPath = basq::TPathImpl<basq::CWindowsPathTraits>;

class IAbortChecker : public virtual basq::IBase {
 public:
  virtual bool shouldAbort(basq::String* reason) = 0;
  // Time-outs count from now.
  virtual void updateStartTime() = 0;
};

// Bit (i mod 8) of byte (i div 8) of a chunk's mask is set when the chunk's
// cluster i is in use.
class IVolumeUsedMaskReader : public virtual basq::IBase {
 public:
  virtual int64_t getTotalClusterCount() = 0;
  virtual void fetchChunk(int64_t cluster) = 0;
  virtual const uint8_t* getChunkMaskData() = 0;
  virtual int getChunkClusterCount() = 0;
  virtual int64_t getChunkStartCluster() = 0;
  virtual int getClusterSizeBytes() = 0;
};

class IVolumeBadClusterListReader : public virtual basq::IBase {
 public:
  // Appends the bad clusters of [firstCluster, endCluster).
  virtual bool tryGetBadClusterList(int64_t firstCluster, int64_t endCluster, basq::TArray<int64_t>& out) = 0;
};

class IVolumeFreeSpaceAnalyzer : public virtual basq::IBase {
 public:
  virtual bool isRangeFree(int64_t position, int64_t length) = 0;
  // Zeroes the bytes of data (which holds the range) that lie in free
  // clusters; returns how many.
  virtual int64_t zeroOutFreeParts(int64_t position, int64_t length, uint8_t* data) = 0;
};

class IVolumeBadClusterAnalyzer : public virtual basq::IBase {
 public:
  virtual int getClusterSize() = 0;
  virtual bool tryGetBadClusterPositions(int64_t start, int64_t end, basq::TArray<int64_t>& out) = 0;
};


// A volume, or the metadata of a disk, as a source of an image backup.
class IImageBackupSourceVolume : public virtual basq::IBase {
 public:
  virtual void getPointersToIncludedVolumes(basq::TArray<basq::CVolumePointer>& out) const = 0;
  virtual basq::String getID() const = 0;
  virtual bool getAutoAdded() const = 0;
  virtual basq::String getFriendlyNameForPathComponent() const = 0;
  virtual basq::String getShadowCopyID() const = 0;
  virtual int64_t getVolumeSize() const = 0;
  virtual int64_t getVolumeLogicalSectorSize() const = 0;
  virtual int64_t tryGetVolumeFreeSpace() const = 0;
  virtual basq::P<basq::IInStream> createStream() = 0;
  virtual basq::P<IVolumeFreeSpaceAnalyzer> tryCreateFreeSpaceAnalyzer() = 0;
  virtual basq::P<IVolumeBadClusterAnalyzer> tryCreateBadClusterAnalyzer() = 0;
};

// One snapshot set of a list of volumes, alive until its last reference
// goes (which ends the set unless it was made persistent).
class IVolumeSnapshot : public virtual basq::IBase {
 public:
  virtual bool addVolume(const basq::CVolumeID& volume, bool optional) = 0;
  // False when root names no volume; outID (may be null) is reset first.
  virtual bool addVolumeByRoot(const CWindowsPath& root, bool optional, basq::CVolumeID* outID) = 0;
  // Throws CVolumeSnapshotError (and others) on failure.
  virtual void make(IAbortChecker* abortChecker) = 0;
  virtual basq::String getSetID() = 0;
  virtual bool isPersistent() = 0;
  // The root of the volume's shadow device, with its trailing separator.
  virtual CWindowsPath getShadowRoot(const CWindowsPath& root) = 0;
  // Empty when the volume is not in the set.
  virtual basq::String getShadowDevicePath(const basq::CVolumeID& volume) = 0;
  // Test hooks.
  virtual void simulateTearDownFailure() = 0;
  virtual void simulateDoSnapshotSetTimeout() = 0;
  virtual void simulateDoSnapshotSetFailures(int count) = 0;
};

class IVolumeSnapshotFactory : public virtual basq::IBase {
 public:
  virtual basq::P<IVolumeSnapshot> createSnapshot(IAbortChecker* abortChecker, bool persistent) = 0;
};

// Holding a reference holds one of the limited snapshot-creation slots.
class IVolumeShadowCopySlot : public virtual basq::IBase {};

class IStorageSystem : public virtual basq::IBase {
 public:
  virtual basq::P<CStorageSystemInfo> getStorageSystemInfoFromVolumes(
      const basq::TArray<basq::CVolumePointer>& volumes) = 0;
  virtual bool tryAddVolumeInfoToStorageSystemInfo(CStorageSystemInfo* info, const basq::CVolumeID& volume) = 0;
  virtual bool isVolumeAccessible(const basq::CVolumePointer& volume) = 0;
  virtual basq::CVolumeID getVolumeIDFromMountPoint(const CWindowsPath& mountPoint) = 0;
  virtual basq::CVolumeID getVolumeIDFromPathOnVolume(const CWindowsPath& path) = 0;
  virtual basq::CVolumeID tryGetBetterVolumeID(const basq::CVolumeID& volume) = 0;
  virtual void getVolumeSizeInfo(const basq::CVolumePointer& volume, int64_t& size, int& logicalSectorBytes,
                                 int& physicalSectorBytes) = 0;
  virtual int64_t getVolumeFreeSpace(const basq::CVolumePointer& volume) = 0;
  virtual void getVolumeClusterInfo(const basq::CVolumePointer& volume, int64_t& firstClusterOffsetBytes,
                                    int64_t& clusterSizeBytes, int64_t& sectorSizeBytes,
                                    int64_t& totalClusterCount) = 0;
  virtual void getVolumeMountPoints(const basq::CVolumePointer& volume, basq::TArray<CWindowsPath>& out) = 0;
  virtual basq::String getVolumeSerialNumber(const basq::CVolumePointer& volume) = 0;
  virtual basq::String getVolumeFileSystemString(const basq::CVolumePointer& volume) = 0;
  virtual bool isSimplePartitionVolume(const basq::CVolumePointer& volume) = 0;
  virtual basq::P<basq::IInStream> createVolumeInStream(const basq::CVolumePointer& volume,
                                                        const basq::CVolumeID& volumeID, int64_t value) = 0;
  virtual basq::P<IVolumeUsedMaskReader> createVolumeUsedMaskReader(const basq::CVolumePointer& volume) = 0;
  virtual basq::P<IVolumeBadClusterListReader> createVolumeBadClusterListReader(
      const basq::CVolumePointer& volume) = 0;
  virtual basq::P<basq::IOutStream> createVolumeOutStream(const basq::CVolumePointer& volume, bool flag) = 0;
  virtual void getDiskPathsFromVolume(const basq::CVolumePointer& volume, basq::TArray<basq::String>& out) = 0;
  virtual basq::P<slicer::CVolumeDiskExtents> getVolumeDiskExtents(const basq::CVolumePointer& volume) = 0;
  virtual void getBootCodeOnlyVolumePointersOnDisks(const basq::TArray<basq::String>& diskPaths,
                                                    basq::TArray<basq::CVolumePointer>& out) = 0;
  virtual basq::P<basq::IInStream> createDiskInStream(const basq::String& diskPath) = 0;
  virtual basq::P<basq::IIOStream> createDiskIOStream(const basq::String& diskPath, bool flag) = 0;
  virtual void reloadPartitionTable(const basq::String& diskPath) = 0;
  virtual basq::String getDiskSignature(const basq::String& diskPath) = 0;
  virtual basq::String findDiskWithSignature(const basq::String& signature) = 0;
  virtual void getDiskMetaExtents(const basq::String& diskPath, basq::TArray<basq::P<slicer::CDiskExtent>>& out) = 0;
  virtual void getDiskSizeInfo(const basq::String& diskPath, int64_t& size, int& sectorSize) = 0;
  virtual basq::P<IVolumeSnapshotFactory> createSnapshotFactory() = 0;
  virtual void registerVolumeRemovalListener(const basq::CVolumeID& volume,
                                             basq::IVolumeRemovalListener* listener) = 0;
  virtual void unregisterVolumeRemovalListener(const basq::CVolumeID& volume,
                                               basq::IVolumeRemovalListener* listener) = 0;
};

}  // namespace strx
