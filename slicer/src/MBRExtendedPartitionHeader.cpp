#include "slicer/MBRExtendedPartitionHeader.h"

#include <cstring>

#include "AlignedRead.h"

namespace slicer {

CMBRExtendedPartitionHeader::CMBRExtendedPartitionHeader() { std::memset(m_raw.bytes, 0, sizeof(m_raw.bytes)); }

void CMBRExtendedPartitionHeader::load(basq::IInStream& stream) {
  basq::TBuffer<unsigned char> sector;
  readAlignedInto(stream, sector, sizeof(m_raw.bytes));
  std::memcpy(m_raw.bytes, sector.getData(), sizeof(m_raw.bytes));
  if (getHeaderSignature() != 0xAA55)
    throw basq::CError("Error reading MBR extended partition header. Invalid header signature.");
}

uint32_t CMBRExtendedPartitionHeader::getPartitionOffsetBlocks() const { return loadLE32(m_raw.bytes + 454); }
uint32_t CMBRExtendedPartitionHeader::getPartitionSizeBlocks() const { return loadLE32(m_raw.bytes + 458); }
uint32_t CMBRExtendedPartitionHeader::getNextPartitionHeaderOffsetBlocks() const {
  return loadLE32(m_raw.bytes + 470);
}
uint16_t CMBRExtendedPartitionHeader::getHeaderSignature() const { return loadLE16(m_raw.bytes + 510); }

}  // namespace slicer
