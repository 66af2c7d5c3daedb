#pragma once
// Where the volumes of the machine lie: per physical drive, the stretches
// of every volume added, in blocks of that drive.

#include <cstdint>

#include "basq/Enum.h"
#include "basq/List.h"
#include "basq/Map.h"
#include "basq/String.h"
#include "slicer/DiskExtent.h"
#include "basq/Volume.h"

namespace slicer {

class CVolumeDiskExtent : public CDiskExtent {
 public:
  CVolumeDiskExtent(uint64_t start, uint64_t length, uint64_t blockSize, const basq::CVolumePointer& volume)
      : CDiskExtent(start, length, blockSize, VolumeExtent), m_volume(volume) {}
  CVolumeDiskExtent(const CVolumeDiskExtent& o) = default;
  CVolumeDiskExtent& operator=(const CVolumeDiskExtent& o) = default;

  basq::CVolumePointer getVolumePointer() const { return m_volume; }

 private:
  basq::CVolumePointer m_volume;
};

// Copies share the map.
class CVolumeDiskExtents : public basq::CBase {
 public:
  using ExtentList = basq::TList<basq::P<CVolumeDiskExtent>>;
  // Key: "\\.\physicaldriveN", lower case; ordered code unit by code unit.
  using DriveMap = basq::TMap<basq::String, basq::P<ExtentList>>;

  CVolumeDiskExtents();
  CVolumeDiskExtents(const CVolumeDiskExtents& o) = default;
  CVolumeDiskExtents& operator=(const CVolumeDiskExtents& o) = default;

  // Adds every stretch of the volume, under each drive it lies on.
  void addFromVolume(const basq::CVolumePointer& volume);
  // Every volume of the machine; a volume that fails is logged and skipped.
  void addFromMountedVolumes();
  // The volume of every fixed drive letter; the first failure ends the call.
  void addFromWindowsFixedDrives();

  // The drive paths, copied when called.
  basq::P<basq::ITEnum<basq::String>> getDiskPathEnum() const;
  // The stretches on a drive (any letter case) in the order added.
  basq::P<basq::ITEnum<basq::P<CVolumeDiskExtent>>> getDiskExtentEnumOnPhysicalDrive(const basq::String& path) const;
  // The volume of the first stretch on the drive that lies within the range; empty when none does.
  basq::CVolumePointer findVolumePointerFromDiskExtent(const basq::String& path, uint64_t start, uint64_t length,
                                             uint64_t blockSize) const;

 private:
  basq::P<DriveMap> m_drives;
};

}  // namespace slicer
