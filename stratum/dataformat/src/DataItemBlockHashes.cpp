/*
 * Keeps a checksum and a digest for each block of a data item as equal-sized entries in one flat
 * byte buffer, so a block's entry is found by multiplying its index. addBlock appends entries and
 * getBlock decodes one. A run of entries is stored behind a small header of version, count and
 * byte length, which readHeader checks before load or loadAppend takes in the bytes. Runs stored
 * one after another and appended in the same order give back the same list.
 */
#include "strx/DataItemBlockHashes.h"

#include <cstring>

#include "basq/Error.h"
#include "strx/EngineErrors.h"

namespace strx {

namespace {

constexpr uint8_t kVersion = 1;

[[noreturn]] void throwCorrupted(basq::CDataInStream& in) {
  basq::CProps props;
  if (basq::IInStream* s = in.getStream()) props.set(basq::CIOError::paramURI(), s->getURI().toString());
  throw basq::CFileCorruptedError("The stored data item block hashes are corrupted", props);
}

}  // namespace

CDataItemBlockHashes::CDataItemBlockHashes(const reliq::IDigestType* blockDigestType)
    : m_blockDigestType(blockDigestType), m_digestSize(blockDigestType->getDigestSize()) {}

CDataItemBlockHashes::CDataItemBlockHashes(const CDataItemBlockHashes& o)
    : basq::CBase(), m_blockDigestType(o.m_blockDigestType), m_digestSize(o.m_digestSize), m_entries(o.m_entries),
      m_blockCount(o.m_blockCount) {}

CDataItemBlockHashes::CDataItemBlockHashes(CDataItemBlockHashes&& o) noexcept
    : basq::CBase(), m_blockDigestType(o.m_blockDigestType), m_digestSize(o.m_digestSize),
      m_entries(std::move(o.m_entries)), m_blockCount(o.m_blockCount) {}

CDataItemBlockHashes& CDataItemBlockHashes::operator=(const CDataItemBlockHashes& o) {
  m_blockDigestType = o.m_blockDigestType;
  m_digestSize = o.m_digestSize;
  m_entries = o.m_entries;
  m_blockCount = o.m_blockCount;
  return *this;
}

CDataItemBlockHashes& CDataItemBlockHashes::operator=(CDataItemBlockHashes&& o) noexcept {
  m_blockDigestType = o.m_blockDigestType;
  m_digestSize = o.m_digestSize;
  m_entries = std::move(o.m_entries);
  m_blockCount = o.m_blockCount;
  return *this;
}

// Writes the checksum low byte first, whatever the machine's byte order, then m_digestSize bytes
// read from digest. With a 16-byte digest, block 3 starts at byte 60.
void CDataItemBlockHashes::addBlock(uint32_t checkSum, const unsigned char* digest) {
  unsigned char le[4] = {static_cast<unsigned char>(checkSum), static_cast<unsigned char>(checkSum >> 8),
                         static_cast<unsigned char>(checkSum >> 16), static_cast<unsigned char>(checkSum >> 24)};
  m_entries.append(le, 4);
  m_entries.append(digest, static_cast<size_t>(m_digestSize));
  ++m_blockCount;
}

void CDataItemBlockHashes::getBlock(int32_t index, uint32_t& checkSum, const unsigned char*& digest) const {
  if (index < 0 || index >= m_blockCount)
    throw basq::CInvalidArgError("CDataItemBlockHashes::getBlock", "invalid index");
  const unsigned char* e = m_entries.getData() + static_cast<size_t>(index) * static_cast<size_t>(getBlockEntrySize());
  checkSum = static_cast<uint32_t>(e[0]) | static_cast<uint32_t>(e[1]) << 8 | static_cast<uint32_t>(e[2]) << 16 |
             static_cast<uint32_t>(e[3]) << 24;
  // Points into m_entries rather than to a copy, so it holds only until the entries are next
  // changed.
  digest = e + 4;
}

void CDataItemBlockHashes::store(basq::CDataOutStream& out) const { storePartial(out, 0, m_blockCount); }

// The range check sums first and count in 64 bits, so a large pair cannot wrap past it. A count of
// 0 is allowed and writes the header alone.
void CDataItemBlockHashes::storePartial(basq::CDataOutStream& out, int32_t first, int32_t count) const {
  if (first < 0 || count < 0 || static_cast<int64_t>(first) + count > m_blockCount)
    throw basq::CInvalidArgError("CDataItemBlockHashes::storePartial", "invalid index or block count");
  const int64_t entrySize = getBlockEntrySize();
  out.writeUInt8(kVersion);
  out.writeInt32(count);
  out.writeInt32(static_cast<int32_t>(count * entrySize));
  if (count > 0) out.write(m_entries.getData() + first * entrySize, count * entrySize);
}

// countBefore is the number of blocks already held, so the limit applies to the whole list after
// appending. With 20-byte entries a count of 3 is accepted only with a length of 60. A negative
// getRemaining skips the comparison with the rest of the stream.
int32_t CDataItemBlockHashes::readHeader(basq::CDataInStream& in, int64_t countBefore, int32_t& count) const {
  if (in.readUInt8() != kVersion)
    throw CStreamFormatError("Internal error: unknown data item block hashes version.",
                             CStreamFormatError::unsupportedVersion);
  count = in.readInt32();
  int32_t length = in.readInt32();
  const int64_t remaining = in.getRemaining();
  // In 64 bits, so that no count can wrap into a small length.
  const int64_t total = countBefore + count;
  if (count < 0 || length < 0 || total > INT32_MAX || total * getBlockEntrySize() > INT32_MAX ||
      static_cast<int64_t>(count) * getBlockEntrySize() != length || (remaining >= 0 && length > remaining))
    throwCorrupted(in);
  return length;
}

// Reads into a local buffer first, so a failed read leaves the old entries and count as they were.
void CDataItemBlockHashes::load(basq::CDataInStream& in) {
  int32_t count = 0;
  int32_t length = readHeader(in, 0, count);
  basq::TBuffer<unsigned char> entries(static_cast<size_t>(length));
  if (length > 0) in.read(entries.getData(), length);
  m_entries = std::move(entries);
  m_blockCount = count;
}

void CDataItemBlockHashes::loadAppend(basq::CDataInStream& in) {
  int32_t count = 0;
  int32_t length = readHeader(in, m_blockCount, count);
  const size_t old = m_entries.getUsed();
  // Grows the buffer first so the bytes are read straight into place; if the read throws, the old
  // size is restored and m_blockCount has not moved.
  m_entries.setUsed(old + static_cast<size_t>(length));
  try {
    if (length > 0) in.read(m_entries.getData() + old, length);
  } catch (...) {
    m_entries.setUsed(old);
    throw;
  }
  m_blockCount += count;
}

}  // namespace strx
