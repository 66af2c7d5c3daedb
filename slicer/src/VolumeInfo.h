#pragma once
// What the system reports about a volume, as Windows would: the base
// library's volume information, with what it does not know (the file
// system of a volume the table leaves unnamed, the file system's own
// cluster and sector size, the NTFS size, the FAT label) read from the
// volume's boot sector.

#include <cstdint>

#include "basq/Stream.h"
#include "basq/String.h"
#include "basq/Volume.h"

namespace slicer {

struct CVolumeInfo {
  basq::String devicePath;
  basq::String firstMountPoint;  // empty when the volume has none
  basq::String fileSystem, label, serialNumber;
  int clusterBytes = 0;
  int logicalSectorBytes = 512;
  int64_t totalSpace = 0;  // bytes

  // Errors of the base library's volume information pass through.
  static CVolumeInfo read(const basq::CVolumePointer& volume);
};

// The volume's bytes from its first byte on.
basq::P<basq::IIOStream> openVolumeStream(const basq::CVolumePointer& volume, int access);

}  // namespace slicer
