#include "slicer/GPTHeader.h"

#include <zlib.h>

#include <cstring>

#include "AlignedRead.h"

namespace slicer {

namespace {
constexpr size_t kHeaderBase = sizeof(CGPTHeader::Raw);
constexpr size_t kCRCOffset = 16;

uint32_t crc32Of(const unsigned char* data, size_t n) {
  uLong crc = crc32(0L, Z_NULL, 0);
  while (n > 0) {
    // zlib's crc32 takes a uInt length: 1 GiB chunks stay within it.
    const uInt chunk = n > 0x40000000u ? 0x40000000u : static_cast<uInt>(n);
    crc = crc32(crc, data, chunk);
    data += chunk;
    n -= chunk;
  }
  return static_cast<uint32_t>(crc);
}
}  // namespace

CGPTHeader::CGPTHeader() { m_buffer.setUsed(kHeaderBase); }

void CGPTHeader::load(basq::IInStream& stream) {
  const auto info = getStreamAlignInfo(stream);
  const int64_t got = readAlignedInto(stream, m_buffer, kHeaderBase);
  const uint32_t size = getRaw().headerSize;
  // A damaged size field must not make us read megabytes; such a header
  // simply fails its check.
  if (size > kHeaderBase && size > got && size <= kMaxHeaderSize) {
    const int64_t more = roundUpTo(size - got, info.positionAlign);
    m_buffer.setUsed(static_cast<size_t>(got + more));
    stream.read(m_buffer.getData() + got, more);
  }
}

bool CGPTHeader::isOK() const {
  if (std::memcmp(getRaw().signature, "EFI PART", 8) != 0) return false;
  // A size field that does not fit the bytes read cannot be checked, so it
  // does not pass even when the stored CRC happens to be 0.
  const int32_t size = static_cast<int32_t>(getRaw().headerSize);
  if (size < 0 || static_cast<size_t>(size) > m_buffer.getUsed()) return false;
  return calcHeaderCRC(m_buffer) == getRaw().headerCRC;
}

uint32_t CGPTHeader::calcHeaderCRC(const basq::TBuffer<unsigned char>& buffer) {
  if (buffer.getUsed() < kCRCOffset + 4) return 0;
  basq::TBuffer<unsigned char> copy(buffer);
  const int32_t size = static_cast<int32_t>(loadLE32(copy.getData() + 12));
  if (size < 0 || static_cast<size_t>(size) > copy.getUsed()) return 0;
  std::memset(copy.getData() + kCRCOffset, 0, 4);
  return crc32Of(copy.getData(), static_cast<size_t>(size));
}

uint32_t CGPTHeader::calcEntryArrayCRC(const basq::TBuffer<unsigned char>& buffer) {
  return crc32Of(buffer.getData(), buffer.getUsed());
}

}  // namespace slicer
