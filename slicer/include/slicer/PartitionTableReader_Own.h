#pragma once
// Reads a partition table from the raw sectors of a disk or of a disk image
// stream: the four primary MBR entries and, behind a protective entry, the
// GPT. Logical partitions inside an extended one are not listed.

#include "basq/Stream.h"
#include "slicer/PartitionTableReader.h"

namespace slicer {

class CPartitionTableReader_Own : public basq::CBase, public virtual IPartitionTableReader {
 public:
  CPartitionTableReader_Own() = default;
  CPartitionTableReader_Own(const CPartitionTableReader_Own& o) = default;

  void readFromDisk(const basq::String& devicePath) override;
  // The stream stands at the disk's first byte; the geometry gives the
  // block size (at least 512) and the disk length in blocks. Each read
  // starts from nothing: no table of an earlier read survives it.
  void readFromStream(basq::IInStream& stream, const CDiskGeometry& geometry);

  basq::P<CDiskGeometry> getDiskGeometry() override { return m_geometry; }
  basq::P<CPartitionTable> getDefaultTable() override;
  basq::P<CMBRPartitionTable> getMBRTable() override { return m_mbr; }
  basq::P<CGPTPartitionTable> getGPTTable() override { return m_gpt; }

 private:
  basq::P<CDiskGeometry> m_geometry;
  basq::P<CMBRPartitionTable> m_mbr;
  basq::P<CGPTPartitionTable> m_gpt;
};

}  // namespace slicer
