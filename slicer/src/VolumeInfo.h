#pragma once
// What the system reports about a volume of the device table: its device
// path, mount points, file system, label, serial number and sizes. Values
// the table leaves out are read from the volume's boot sector, as Windows
// would report them.

#include <cstdint>
#include <vector>

#include "basq/Stream.h"
#include "basq/String.h"
#include "slicer/VolumeRef.h"

namespace slicer {

struct CVolumeInfo {
  basq::String devicePath;  // the volume name, as it opens
  std::vector<basq::String> mountPoints;
  basq::String fileSystem, label, serialNumber;
  int clusterBytes = 0;
  int logicalSectorBytes = 512;
  int64_t totalSpace = 0;  // bytes
  bool fixed = true;

  // Throws a system error when the volume is not in the table.
  static CVolumeInfo fromPointer(const CVolumeRef& volume);
  // Every volume of the table, in table order.
  static std::vector<CVolumeRef> listVolumes();
  // The volume mounted at a drive root such as "C:\"; empty when none.
  static CVolumeRef fromRoot(const basq::String& root);
  // Drive roots ("C:\") of the table's mount points, in letter order.
  static std::vector<basq::String> driveRoots();
};

// The volume's bytes from its first byte on.
basq::P<basq::IIOStream> openVolumeStream(const CVolumeRef& volume, int access);

}  // namespace slicer
