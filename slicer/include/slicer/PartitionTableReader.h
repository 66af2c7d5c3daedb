#pragma once
// Reads the partitioning of a disk. A reader is filled by one read and then
// hands out what it found; every getter returns null for what is missing.

#include "basq/Base.h"
#include "basq/String.h"
#include "slicer/DiskGeometry.h"
#include "slicer/PartitionTable.h"

namespace slicer {

class CVolumeDiskExtents;

class IPartitionTableReader : public virtual basq::IBase {
 public:
  // Reads the disk with this device path ("\\.\PhysicalDrive0").
  virtual void readFromDisk(const basq::String& devicePath) = 0;
  virtual basq::P<CDiskGeometry> getDiskGeometry() = 0;
  // The table that describes the disk: GPT before MBR.
  virtual basq::P<CPartitionTable> getDefaultTable() = 0;
  virtual basq::P<CMBRPartitionTable> getMBRTable() = 0;
  virtual basq::P<CGPTPartitionTable> getGPTTable() = 0;

  // A reader that asks Windows for the layout; the volume extents (not
  // null, possibly empty) name the volume on each partition.
  static basq::P<IPartitionTableReader> newPartitionTableReader(CVolumeDiskExtents* volumeDiskExtents);
};

// The table that describes the disk at this device path, without volume
// extents; null when the disk has none.
basq::P<CPartitionTable> readDefaultPartitionTable(const basq::String& devicePath);

}  // namespace slicer
