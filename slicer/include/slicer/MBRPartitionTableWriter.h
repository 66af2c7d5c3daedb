#pragma once
// Writes an MBR partition table as one 512-byte sector: zero boot code, the
// table's disk signature, up to four entries with CHS addresses of a fixed
// 16-head, 63-sector geometry, and the 0xAA55 mark.

#include "basq/Stream.h"
#include "slicer/PartitionTable.h"

namespace slicer {

class CMBRPartitionTableWriter : public basq::CBase {
 public:
  CMBRPartitionTableWriter() = default;
  CMBRPartitionTableWriter(const CMBRPartitionTableWriter& o) = default;

  void setMBRPartitionTable(CMBRPartitionTable* table) { m_table = table; }
  void setOutputStream(basq::IOutStream* stream) { m_stream = stream; }

  // Both the table and the stream must be set. Partitions must start and
  // end below 2^32 blocks; more than four entries are refused. Nothing is
  // written when the sector cannot be built.
  void write();

  // The three CHS bytes of a block number.
  static void encodeCHS(uint32_t block, unsigned char* out);

 private:
  basq::P<CMBRPartitionTable> m_table;
  basq::P<basq::IOutStream> m_stream;
};

}  // namespace slicer
