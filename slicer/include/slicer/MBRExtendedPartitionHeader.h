#pragma once
// An extended-partition link sector: the MBR layout, whose first entry is
// the logical partition (relative to this sector) and whose second entry
// points to the next link sector.

#include <cstdint>

#include "basq/Base.h"
#include "basq/Stream.h"

namespace slicer {

class CMBRExtendedPartitionHeader : public basq::CBase {
 public:
  struct Raw {
    uint8_t bytes[512];
  };

  // All zero.
  CMBRExtendedPartitionHeader();

  // Reads the sector; the bytes are kept even when the 0xAA55 mark is
  // missing and the load is refused.
  void load(basq::IInStream& stream);

  uint8_t getBootIndicator() const { return m_raw.bytes[446]; }
  uint8_t getPartitionType() const { return m_raw.bytes[450]; }
  uint32_t getPartitionOffsetBlocks() const;
  uint32_t getPartitionSizeBlocks() const;
  uint32_t getNextPartitionHeaderOffsetBlocks() const;
  uint16_t getHeaderSignature() const;

  Raw& getRaw() { return m_raw; }
  const Raw& getRaw() const { return m_raw; }

 private:
  Raw m_raw;
};

}  // namespace slicer
