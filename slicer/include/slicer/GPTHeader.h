#pragma once
// The GPT header as raw bytes (at least 92), with the two CRC rules that a
// writer of its own GPT relies on.

#include <cstdint>

#include "basq/Buffer.h"
#include "basq/Stream.h"
#include "basq/UniqueID.h"

namespace slicer {

class CGPTHeader : public basq::CBase {
 public:
#pragma pack(push, 1)
  struct Raw {
    char signature[8];  // "EFI PART"
    uint32_t revision;
    uint32_t headerSize;
    uint32_t headerCRC;
    uint32_t reserved;
    uint64_t currentLBA;
    uint64_t otherLBA;
    uint64_t firstUsableLBA;
    uint64_t lastUsableLBA;
    uint8_t diskGUID[16];  // GPT byte order
    uint64_t entryArrayStartLBA;
    uint32_t entryCount;
    uint32_t entrySize;
    uint32_t entryArrayCRC;
  };
#pragma pack(pop)
  static_assert(sizeof(Raw) == 92);

  // 92 zero bytes.
  CGPTHeader();

  // Reads the header at the stream's position, in whole transfer units;
  // a header larger than the first read is completed with a second read.
  void load(basq::IInStream& stream);
  // Signature and header CRC are right; nothing else is checked.
  bool isOK() const;

  // CRC-32 over the header-size bytes with the CRC field taken as zero; 0
  // when the size field does not fit the buffer.
  static uint32_t calcHeaderCRC(const basq::TBuffer<unsigned char>& buffer);
  // CRC-32 over every used byte.
  static uint32_t calcEntryArrayCRC(const basq::TBuffer<unsigned char>& buffer);

  const basq::TBuffer<unsigned char>& getBuffer() const { return m_buffer; }
  // A view over this header's own bytes: writes through it are what the
  // getters, getBuffer and isOK see.
  Raw& getRaw() { return *reinterpret_cast<Raw*>(m_buffer.getData()); }
  const Raw& getRaw() const { return *reinterpret_cast<const Raw*>(m_buffer.getData()); }

  uint32_t getRevision() const { return getRaw().revision; }
  uint64_t getCurrentLBA() const { return getRaw().currentLBA; }
  uint64_t getOtherLBA() const { return getRaw().otherLBA; }
  uint64_t getFirstUsableLBA() const { return getRaw().firstUsableLBA; }
  uint64_t getLastUsableLBA() const { return getRaw().lastUsableLBA; }
  basq::CUniqueID getDiskID() const { return basq::CUniqueID::fromBytesLittleEndian(getRaw().diskGUID); }
  uint64_t getEntryArrayStartLBA() const { return getRaw().entryArrayStartLBA; }
  uint32_t getEntryCount() const { return getRaw().entryCount; }
  uint32_t getEntrySize() const { return getRaw().entrySize; }
  uint32_t getEntryArrayCRC() const { return getRaw().entryArrayCRC; }

  // A header claiming more than this is not read further.
  // Chosen: the header lies in one sector, and 64 KiB is above any sector size in use.
  static constexpr uint32_t kMaxHeaderSize = 65536;

 private:
  basq::TBuffer<unsigned char> m_buffer;
};

}  // namespace slicer
