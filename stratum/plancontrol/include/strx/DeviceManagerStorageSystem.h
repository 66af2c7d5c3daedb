#pragma once
// The part of the machine's storage system a file plan controller needs:
// volume-removal listeners, kept by the process's device manager. Every
// other query of the storage system is CNotImplementedError until the
// image engine's storage system takes its place.

#include "strx/VolumeInterfaces.h"

namespace strx {

class CDeviceManagerStorageSystem : public basq::CBase, public virtual IStorageSystem {
 public:
  void registerVolumeRemovalListener(const basq::CVolumeID& volume, basq::IVolumeRemovalListener* listener) override;
  void unregisterVolumeRemovalListener(const basq::CVolumeID& volume, basq::IVolumeRemovalListener* listener) override;
  // Asks the listeners of the volume, as the device manager does before a
  // removal; false when one vetoes.
  bool queryVolumeRemove(const basq::CVolumeID& volume);

  basq::P<CStorageSystemInfo> getStorageSystemInfoFromVolumes(const basq::TArray<basq::CVolumePointer>&) override;
  bool tryAddVolumeInfoToStorageSystemInfo(CStorageSystemInfo*, const basq::CVolumeID&) override;
  bool isVolumeAccessible(const basq::CVolumePointer&) override;
  basq::CVolumeID getVolumeIDFromMountPoint(const CWindowsPath&) override;
  basq::CVolumeID getVolumeIDFromPathOnVolume(const CWindowsPath&) override;
  basq::CVolumeID tryGetBetterVolumeID(const basq::CVolumeID&) override;
  void getVolumeSizeInfo(const basq::CVolumePointer&, int64_t&, int&, int&) override;
  int64_t getVolumeFreeSpace(const basq::CVolumePointer&) override;
  void getVolumeClusterInfo(const basq::CVolumePointer&, int64_t&, int64_t&, int64_t&, int64_t&) override;
  void getVolumeMountPoints(const basq::CVolumePointer&, basq::TArray<CWindowsPath>&) override;
  basq::String getVolumeSerialNumber(const basq::CVolumePointer&) override;
  basq::String getVolumeFileSystemString(const basq::CVolumePointer&) override;
  bool isSimplePartitionVolume(const basq::CVolumePointer&) override;
  basq::P<basq::IInStream> createVolumeInStream(const basq::CVolumePointer&, const basq::CVolumeID&, int64_t) override;
  basq::P<IVolumeUsedMaskReader> createVolumeUsedMaskReader(const basq::CVolumePointer&) override;
  basq::P<IVolumeBadClusterListReader> createVolumeBadClusterListReader(const basq::CVolumePointer&) override;
  basq::P<basq::IOutStream> createVolumeOutStream(const basq::CVolumePointer&, bool) override;
  void getDiskPathsFromVolume(const basq::CVolumePointer&, basq::TArray<basq::String>&) override;
  basq::P<slicer::CVolumeDiskExtents> getVolumeDiskExtents(const basq::CVolumePointer&) override;
  void getBootCodeOnlyVolumePointersOnDisks(const basq::TArray<basq::String>&,
                                            basq::TArray<basq::CVolumePointer>&) override;
  basq::P<basq::IInStream> createDiskInStream(const basq::String&) override;
  basq::P<basq::IIOStream> createDiskIOStream(const basq::String&, bool) override;
  void reloadPartitionTable(const basq::String&) override;
  basq::String getDiskSignature(const basq::String&) override;
  basq::String findDiskWithSignature(const basq::String&) override;
  void getDiskMetaExtents(const basq::String&, basq::TArray<basq::P<slicer::CDiskExtent>>&) override;
  void getDiskSizeInfo(const basq::String&, int64_t&, int&) override;
  basq::P<IVolumeSnapshotFactory> createSnapshotFactory() override;
};

}  // namespace strx
