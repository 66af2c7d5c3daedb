#include "slicer/MBRPartitionTableWriter.h"

#include <cstring>

#include "AlignedRead.h"
#include "basq/Error.h"
#include "slicer/Partition.h"

namespace slicer {

void CMBRPartitionTableWriter::encodeCHS(uint32_t block, unsigned char* out) {
  uint32_t cylinder = block / 1008;
  if (cylinder > 1023) cylinder = 1023;
  const uint32_t head = (block / 63) % 16;
  const uint32_t sector = block % 63 + 1;
  out[0] = static_cast<unsigned char>(head);
  out[1] = static_cast<unsigned char>(sector | ((cylinder >> 8) & 3) << 6);
  out[2] = static_cast<unsigned char>(cylinder & 0xFF);
}

void CMBRPartitionTableWriter::write() {
  if (!m_table || !m_stream)
    throw basq::CInvalidArgError("CMBRPartitionTableWriter::write", "table and output stream must be set");
  unsigned char sector[512] = {};
  sector[510] = 0x55;
  sector[511] = 0xAA;
  storeLE32(sector + 440, m_table->getSignature());

  int filled = 0;
  auto extents = m_table->getDiskExtents();
  basq::P<CDiskExtent> extent;
  while (extents->next(extent)) {
    if (filled == 4) throw basq::CError("Too many partitions in partition table. MBR cannot be written.");
    auto* partition = dynamic_cast<CMBRPartition*>(extent.get());
    if (!partition || partition->getLength() == 0) continue;
    // The fields hold 32 bits; a larger value would silently describe
    // another place on the disk. The last block may lie beyond them: its
    // CHS address is capped anyway.
    if (partition->getStart() > 0xFFFFFFFFu || partition->getLength() > 0xFFFFFFFFu)
      throw basq::CInvalidArgError("CMBRPartitionTableWriter::write", "partition does not fit MBR fields",
                                   basq::CProps{{"start", basq::toString(partition->getStart())},
                                                {"length", basq::toString(partition->getLength())}});
    unsigned char* e = sector + 446 + 16 * filled;
    const uint32_t start = static_cast<uint32_t>(partition->getStart());
    const uint32_t length = static_cast<uint32_t>(partition->getLength());
    e[0] = partition->isBootPartition() ? 0x80 : 0x00;
    encodeCHS(start, e + 1);
    e[4] = partition->getMBRType();
    const uint64_t last = partition->getEnd() - 1;
    encodeCHS(last > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(last), e + 5);
    storeLE32(e + 8, start);
    storeLE32(e + 12, length);
    ++filled;
  }
  m_stream->write(sector, sizeof(sector));
}

}  // namespace slicer
