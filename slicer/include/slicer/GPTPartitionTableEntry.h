#pragma once
// One GPT partition entry as raw bytes (the entry size of its header, at
// least 128).

#include <cstdint>

#include "basq/Buffer.h"
#include "basq/Stream.h"
#include "basq/String.h"
#include "basq/UniqueID.h"

namespace slicer {

class CGPTPartitionTableEntry : public basq::CBase {
 public:
#pragma pack(push, 1)
  struct Raw {
    uint8_t typeGUID[16];    // GPT byte order
    uint8_t uniqueGUID[16];  // GPT byte order
    uint64_t firstLBA;
    uint64_t lastLBA;  // inclusive
    uint64_t attributeFlags;
    char16_t name[36];  // UTF-16LE
  };
#pragma pack(pop)
  static_assert(sizeof(Raw) == 128);

  // 128 zero bytes.
  CGPTPartitionTableEntry();

  // Reads exactly entrySize bytes; sizes below 128 are refused.
  void load(basq::IInStream& stream, int32_t entrySize);

  // The name up to its first zero unit, with control characters and
  // surrogates shown as "?".
  basq::String getName() const;
  basq::CUniqueID getPartitionType() const { return basq::CUniqueID::fromBytesLittleEndian(getRaw().typeGUID); }
  basq::CUniqueID getPartitionID() const { return basq::CUniqueID::fromBytesLittleEndian(getRaw().uniqueGUID); }
  uint64_t getFirstLBA() const { return getRaw().firstLBA; }
  uint64_t getLastLBA() const { return getRaw().lastLBA; }
  uint64_t getAttributeFlags() const { return getRaw().attributeFlags; }

  const basq::TBuffer<unsigned char>& getBuffer() const { return m_buffer; }
  Raw& getRaw() { return *reinterpret_cast<Raw*>(m_buffer.getData()); }
  const Raw& getRaw() const { return *reinterpret_cast<const Raw*>(m_buffer.getData()); }

 private:
  basq::TBuffer<unsigned char> m_buffer;
};

}  // namespace slicer
