#pragma once
// Reads a disk's partitioning from the Windows drive layout, adds the
// metadata stretches (MBR and link sectors, GPT areas, the free part of the
// first 63 blocks) and names the volume on each partition.

#include "slicer/PartitionTableReader.h"
#include "slicer/VolumeDiskExtents.h"

namespace slicer {

class CPartitionTableReader_Windows : public basq::CBase, public virtual IPartitionTableReader {
 public:
  // The extents must not be null; empty extents mean no volume lookup.
  explicit CPartitionTableReader_Windows(CVolumeDiskExtents* volumeDiskExtents);
  CPartitionTableReader_Windows(const CPartitionTableReader_Windows& o) = default;

  // Replaces everything held. A failed read leaves all tables null.
  void readFromDisk(const basq::String& devicePath) override;

  basq::P<CDiskGeometry> getDiskGeometry() override { return m_geometry; }
  basq::P<CPartitionTable> getDefaultTable() override { return m_default; }
  basq::P<CMBRPartitionTable> getMBRTable() override { return m_mbr; }
  basq::P<CGPTPartitionTable> getGPTTable() override { return m_gpt; }

 protected:
  void init();

 private:
  basq::P<CVolumeDiskExtents> m_volumeDiskExtents;
  basq::P<CDiskGeometry> m_geometry;
  basq::P<CPartitionTable> m_default;
  basq::P<CMBRPartitionTable> m_mbr;
  basq::P<CGPTPartitionTable> m_gpt;
};

}  // namespace slicer
