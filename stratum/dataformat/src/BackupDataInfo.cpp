/*
 * Serializes the description of a backed-up stream: its full digest, the types of checksum and
 * digest in use, its full-size blocks and an optional shorter tail block. CBackupDataInfo writes
 * its own fields and lets CBackupDataBlockInfo write each block, and the load methods read the
 * fields back in exactly the same order. The state of a rolling checksum is saved and restored
 * here too. Counts and ranges are checked on loading, before they size a buffer or reach a member
 * of a block.
 */
#include "strx/BackupDataInfo.h"

#include "basq/Error.h"
#include "strx/EngineErrors.h"
#include "strx/RollingCheckSum.h"
#include "strx/StreamCounts.h"

namespace strx {

// Writes four 32-bit fields, 16 bytes in all, in the order loadState() expects. The window's bytes
// are not part of the state, so the caller has to keep them itself.
void CRollingCheckSum::storeState(basq::CDataOutStream& out) const {
  out.writeInt32(m_windowLength);
  out.writeUInt32(m_firstByte);
  out.writeUInt32(m_a);
  out.writeUInt32(m_b);
}

// Reads everything into locals first, so a truncated or invalid state leaves the checksum as it
// was. The first byte travels as 32 bits, hence the check against 255.
void CRollingCheckSum::loadState(basq::CDataInStream& in) {
  const int32_t windowLength = in.readInt32();
  const uint32_t firstByte = in.readUInt32();
  const uint32_t a = in.readUInt32();
  const uint32_t b = in.readUInt32();
  // roll() reads the byte at windowLength - 1 of the caller's window.
  if (windowLength < 0 || firstByte > 255)
    throw CStreamFormatError("Invalid rolling checksum state", CStreamFormatError::invalidContent);
  m_windowLength = windowLength;
  m_firstByte = firstByte;
  m_a = a;
  m_b = b;
}

namespace {

// The stream's URI is added to the error when there is a stream to ask; otherwise the error
// carries the message alone.
[[noreturn]] void throwCorrupted(basq::CDataInStream& in, const char* what) {
  basq::CProps props;
  if (basq::IInStream* s = in.getStream()) props.set(basq::CIOError::paramURI(), s->getURI().toString());
  throw basq::CFileCorruptedError(basq::String(what), props);
}

}  // namespace

CBackupDataBlockInfo& CBackupDataBlockInfo::operator=(const CBackupDataBlockInfo& o) {
  m_rollingCheckSum = o.m_rollingCheckSum;
  m_digest = o.m_digest;
  m_start = o.m_start;
  m_size = o.m_size;
  return *this;
}

CBackupDataBlockInfo& CBackupDataBlockInfo::operator=(CBackupDataBlockInfo&& o) noexcept {
  m_rollingCheckSum = o.m_rollingCheckSum;
  m_digest = std::move(o.m_digest);
  m_start = o.m_start;
  m_size = o.m_size;
  return *this;
}

// Fills the block only after all fields are read and checked, so a failed load keeps the old
// contents.
void CBackupDataBlockInfo::load(basq::CDataInStream& in) {
  const int32_t version = in.readInt32();
  if (version != 1)
    throw CStreamFormatError(basq::String("Unsupported version in backup data block info data: ") +
                                 basq::toString(version),
                             CStreamFormatError::unsupportedVersion);
  const uint32_t checkSum = in.readUInt32();
  // The count is checked before the buffer is allocated, so a damaged length does not decide how
  // much memory is taken.
  const int32_t n = readCheckedCount(in, 1, "backup data block info digest");
  basq::TBuffer<unsigned char> digest(static_cast<size_t>(n));
  if (n > 0) in.read(digest.getData(), n);
  const int64_t start = in.readInt64();
  const int64_t size = in.readInt64();
  // The end of the block, start + size, must fit into 64 bits. The test subtracts because the sum
  // itself could overflow: with a size of 10, the largest start accepted is INT64_MAX - 10.
  if (start < 0 || size < 0 || start > INT64_MAX - size) throwCorrupted(in, "Invalid backup data block info");
  m_rollingCheckSum = checkSum;
  m_digest = std::move(digest);
  m_start = start;
  m_size = size;
}

// An empty digest gives 4 bytes of version, 4 of checksum, 4 of digest length and 8 each for start
// and size. That is the 28-byte minimum CBackupDataInfo::load() relies on, so a change of layout
// must change that number too.
void CBackupDataBlockInfo::store(basq::CDataOutStream& out) const {
  out.writeInt32(1);
  out.writeUInt32(m_rollingCheckSum);
  out.writeInt32(static_cast<int32_t>(m_digest.getUsed()));
  if (!m_digest.isEmpty()) out.write(m_digest.getData(), static_cast<int64_t>(m_digest.getUsed()));
  out.writeInt64(m_start);
  out.writeInt64(m_size);
}

// The pointer is dereferenced at once and must not be null.
CBackupDataInfo::CBackupDataInfo(basq::CDataInStream* in) { load(*in); }

CBackupDataInfo::CBackupDataInfo(const CBackupDataInfo& o)
    : basq::CBase(), m_fullDigest(o.m_fullDigest), m_fullDigestTypeID(o.m_fullDigestTypeID),
      m_blockSize(o.m_blockSize), m_blockDigestTypeID(o.m_blockDigestTypeID),
      m_rollingCheckSumTypeID(o.m_rollingCheckSumTypeID), m_fullSizeBlocks(o.m_fullSizeBlocks), m_tail(o.m_tail) {}

CBackupDataInfo::CBackupDataInfo(CBackupDataInfo&& o) noexcept
    : basq::CBase(), m_fullDigest(std::move(o.m_fullDigest)), m_fullDigestTypeID(std::move(o.m_fullDigestTypeID)),
      m_blockSize(o.m_blockSize), m_blockDigestTypeID(std::move(o.m_blockDigestTypeID)),
      m_rollingCheckSumTypeID(std::move(o.m_rollingCheckSumTypeID)), m_fullSizeBlocks(std::move(o.m_fullSizeBlocks)),
      m_tail(std::move(o.m_tail)) {}

void CBackupDataInfo::load(basq::CDataInStream& in) {
  if (in.readInt32() != 1)
    throw CStreamFormatError("Unsupported version in backup data info data.", CStreamFormatError::unsupportedVersion);
  const int32_t n = readCheckedCount(in, 1, "backup data info full digest");
  m_fullDigest.setUsed(static_cast<size_t>(n));
  if (n > 0) in.read(m_fullDigest.getData(), n);
  m_fullDigestTypeID = in.readString();
  m_blockSize = in.readInt64();
  m_blockDigestTypeID = in.readString();
  m_rollingCheckSumTypeID = in.readString();
  // A block info takes at least 28 bytes.
  const int32_t m = readCheckedCount(in, 28, "backup data info blocks");
  // Blocks from an earlier load are dropped, so loading into a used object does not mix two
  // streams.
  m_fullSizeBlocks.clear();
  m_fullSizeBlocks.reserve(static_cast<size_t>(m));
  for (int32_t i = 0; i < m; ++i) {
    CBackupDataBlockInfo block(&in);
    // The map key is not stored separately; it is the block's own rolling checksum. It is taken
    // before the block is moved into the map.
    const uint32_t key = block.getRollingCheckSum();
    m_fullSizeBlocks.add(key, std::move(block));
  }
  // Reset first, because a stream without a tail stores just false and an old tail would otherwise
  // survive.
  m_tail = nullptr;
  if (in.readBool()) m_tail = new CBackupDataBlockInfo(&in);
}

void CBackupDataInfo::store(basq::CDataOutStream& out) const {
  out.writeInt32(1);
  out.writeInt32(static_cast<int32_t>(m_fullDigest.getUsed()));
  if (!m_fullDigest.isEmpty()) out.write(m_fullDigest.getData(), static_cast<int64_t>(m_fullDigest.getUsed()));
  out.writeString(m_fullDigestTypeID);
  out.writeInt64(m_blockSize);
  out.writeString(m_blockDigestTypeID);
  out.writeString(m_rollingCheckSumTypeID);
  // This must be the number of blocks, not of distinct keys, since load() reads that many block
  // records.
  out.writeInt32(static_cast<int32_t>(m_fullSizeBlocks.getCount()));
  // One key can hold several blocks, as different data may share a rolling checksum. Blocks are
  // written in map order; their place in the stream comes from the start each one carries.
  for (const auto& [key, blocks] : m_fullSizeBlocks)
    for (const CBackupDataBlockInfo& b : blocks) b.store(out);
  out.writeBool(m_tail != nullptr);
  if (m_tail) m_tail->store(out);
}

}  // namespace strx
