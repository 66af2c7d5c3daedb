#pragma once
// CFakeStorageSystem: a storage system of volumes in memory (or in a file
// each) for the engine to restore image backups into, found, opened and
// written as real volumes are. It has no disks, no used-cluster masks and
// snapshots that only answer. The owner adds every volume before it hands
// the storage system to another thread; nothing takes a lock after that
// except the removal-listener table, which only the engine's thread uses.

#include <cstdint>
#include <map>

#include "basq/Buffer.h"
#include "basq/Path.h"
#include "basq/Volume.h"
#include "strx/VolumeInterfaces.h"

namespace strx {

class CFakeStorageSystem : public basq::CBase, public virtual IStorageSystem {
 public:
  using WindowsPath = basq::TPathImpl<basq::CWindowsPathTraits>;

  class CVolInfo : public basq::CBase {
   public:
    // Exactly one of data and dataFilePath (a CError otherwise).
    CVolInfo(const basq::CVolumeID& id, int64_t size, int logicalSectorSize, int physicalSectorSize,
             const basq::TArray<WindowsPath>& mountPoints, const basq::String& serialNumber,
             const basq::String& fileSystem, basq::TBuffer<unsigned char>* data, const WindowsPath& dataFilePath);

    // The buffer's used length, or the data file's size.
    int64_t getDataSize() const;

    basq::CVolumeID id;
    int64_t size;
    int logicalSectorSize;
    int physicalSectorSize;
    basq::TArray<WindowsPath> mountPoints;
    basq::String serialNumber;
    basq::String fileSystem;
    basq::String devicePath;
    int firstClusterOffset = 0;
    int clusterSize = 4096;
    bool simplePartition = true;
    int64_t freeSpace = -1;  // unknown
    basq::TArray<int64_t> badClusters;
    basq::P<basq::TBuffer<unsigned char>> data;
    WindowsPath dataFilePath;
  };

  // snapshotDelayMillis: how long a snapshot's make takes.
  explicit CFakeStorageSystem(int snapshotDelayMillis);

  // Under its ID's text; one of the same text is replaced.
  void addVolume(CVolInfo* volume);

  basq::P<CStorageSystemInfo> getStorageSystemInfoFromVolumes(
      const basq::TArray<basq::CVolumePointer>& volumes) override;
  bool tryAddVolumeInfoToStorageSystemInfo(CStorageSystemInfo* info, const basq::CVolumeID& volume) override;
  bool isVolumeAccessible(const basq::CVolumePointer& volume) override;
  basq::CVolumeID getVolumeIDFromMountPoint(const CWindowsPath& mountPoint) override;
  basq::CVolumeID getVolumeIDFromPathOnVolume(const CWindowsPath& path) override;
  basq::CVolumeID tryGetBetterVolumeID(const basq::CVolumeID& volume) override { return volume; }
  void getVolumeSizeInfo(const basq::CVolumePointer& volume, int64_t& size, int& logicalSectorBytes,
                         int& physicalSectorBytes) override;
  int64_t getVolumeFreeSpace(const basq::CVolumePointer& volume) override;
  void getVolumeClusterInfo(const basq::CVolumePointer& volume, int64_t& firstClusterOffsetBytes,
                            int64_t& clusterSizeBytes, int64_t& sectorSizeBytes, int64_t& totalClusterCount) override;
  void getVolumeMountPoints(const basq::CVolumePointer& volume, basq::TArray<CWindowsPath>& out) override;
  basq::String getVolumeSerialNumber(const basq::CVolumePointer& volume) override;
  basq::String getVolumeFileSystemString(const basq::CVolumePointer& volume) override;
  bool isSimplePartitionVolume(const basq::CVolumePointer& volume) override;
  basq::P<basq::IInStream> createVolumeInStream(const basq::CVolumePointer& volume, const basq::CVolumeID& volumeID,
                                                int64_t value) override;
  basq::P<IVolumeUsedMaskReader> createVolumeUsedMaskReader(const basq::CVolumePointer& volume) override;
  basq::P<IVolumeBadClusterListReader> createVolumeBadClusterListReader(const basq::CVolumePointer& volume) override;
  basq::P<basq::IOutStream> createVolumeOutStream(const basq::CVolumePointer& volume, bool flag) override;
  void getDiskPathsFromVolume(const basq::CVolumePointer& volume, basq::TArray<basq::String>& out) override;
  basq::P<slicer::CVolumeDiskExtents> getVolumeDiskExtents(const basq::CVolumePointer& volume) override;
  void getBootCodeOnlyVolumePointersOnDisks(const basq::TArray<basq::String>&,
                                            basq::TArray<basq::CVolumePointer>&) override {}
  basq::P<basq::IInStream> createDiskInStream(const basq::String& diskPath) override;
  basq::P<basq::IIOStream> createDiskIOStream(const basq::String& diskPath, bool flag) override;
  void reloadPartitionTable(const basq::String&) override {}
  basq::String getDiskSignature(const basq::String& diskPath) override;
  basq::String findDiskWithSignature(const basq::String&) override { return basq::String(); }
  void getDiskMetaExtents(const basq::String& diskPath, basq::TArray<basq::P<slicer::CDiskExtent>>& out) override;
  void getDiskSizeInfo(const basq::String& diskPath, int64_t& size, int& sectorSize) override;
  basq::P<IVolumeSnapshotFactory> createSnapshotFactory() override;
  void registerVolumeRemovalListener(const basq::CVolumeID& volume, basq::IVolumeRemovalListener* listener) override;
  void unregisterVolumeRemovalListener(const basq::CVolumeID& volume, basq::IVolumeRemovalListener* listener) override;

  int getSnapshotDelayMillis() const { return m_snapshotDelayMillis; }
  // "Volume '...' not found." for an unknown ID.
  basq::P<CVolInfo> findVolume(const basq::CVolumeID& id) const;
  // By ID when the pointer has one, else by device path.
  basq::P<CVolInfo> findVolume(const basq::CVolumePointer& volume) const;
  // The empty ID when no volume has that mount point.
  basq::CVolumeID findVolumeByMountPoint(const CWindowsPath& path) const;

 private:
  const int m_snapshotDelayMillis;
  std::map<basq::String, basq::P<CVolInfo>> m_volumes;
  std::map<basq::String, basq::IVolumeRemovalListener*> m_removalListeners;  // not owned, never called
};

}  // namespace strx
