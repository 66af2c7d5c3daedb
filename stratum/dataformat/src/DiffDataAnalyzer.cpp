#include "strx/DiffDataAnalyzer.h"

#include <algorithm>
#include <cstring>

#include "basq/Error.h"
#include "reliq/OpenSSLInit.h"
#include "strx/BackupDataInfo.h"
#include "strx/EngineErrors.h"

namespace strx {

namespace {

constexpr int32_t kStateVersion = 2;

[[noreturn]] void throwBadState(const char* what) {
  throw CStreamFormatError(basq::String("CDiffDataAnalyzer cannot use state data: ") + what,
                           CStreamFormatError::invalidContent);
}

// Loads a digest's running state into a fresh digest of the same type.
basq::P<reliq::IDigest> loadDigestState(const reliq::IDigest& like, basq::CDataInStream& in, const char* mismatch) {
  basq::P<reliq::IDigest> d = like.getType()->createDigest();
  try {
    d->loadState(in);
  } catch (const reliq::COpenSSLVersionMismatchError& e) {
    throw CStreamFormatError(mismatch, CStreamFormatError::unsupportedVersion, e.getProps());
  }
  return d;
}

}  // namespace

CDiffDataAnalyzer::CDiffDataAnalyzer(int32_t blockSize, const reliq::IDigestType* blockDigestType,
                                     const reliq::IDigestType* fullDigestType, IDiffDataSink* next)
    : m_blockSize(blockSize), m_checkSumTypeID(CRollingCheckSum::getTypeID()), m_next(next) {
  if (blockSize <= 0) throw basq::CInvalidArgError("CDiffDataAnalyzer::CDiffDataAnalyzer", "block size must be above 0");
  if (!blockDigestType || !fullDigestType)
    throw basq::CInvalidArgError("CDiffDataAnalyzer::CDiffDataAnalyzer", "digest type missing");
  m_blockHashes = new CDataItemBlockHashes(blockDigestType);
  m_blockDigest = blockDigestType->createDigest();
  m_blockDigestTypeID = blockDigestType->getID();
  m_fullDigest = fullDigestType->createDigest();
}

void CDiffDataAnalyzer::blockDiffed(int64_t newStart, int64_t size, const unsigned char* data1, int32_t len1,
                                    const unsigned char* data2, int32_t len2, const CBackupDataBlockInfo* oldBlock,
                                    const CBackupDataInfo* oldInfo) {
  if (newStart != m_finishedBlockBytes + m_blockFill)
    throw basq::CError("Internal error in CDiffDataAnalyzer: newStart does not have expected value.", basq::String(),
                       -1);
  if (len1 < 0 || len2 < 0 || size != static_cast<int64_t>(len1) + len2)
    throw basq::CError("Internal error in CDiffDataAnalyzer: piece size does not match its data.", basq::String(), -1);

  if (oldBlock && oldInfo && m_blockFill == 0 && size == m_blockSize &&
      oldInfo->getBlockDigestTypeID() == m_blockDigestTypeID &&
      oldInfo->getRollingCheckSumTypeID() == m_checkSumTypeID &&
      oldBlock->getDigestData().getUsed() == static_cast<size_t>(m_blockHashes->getDigestSize())) {
    const basq::TBuffer<unsigned char>& digest = oldBlock->getDigestData();
    m_blockHashes->addBlock(oldBlock->getRollingCheckSum(), digest.getData());
    m_fullDigest->update(digest.getData(), digest.getUsed());
    m_finishedBlockBytes += size;
    m_blockFill = 0;
    m_totalDataSize += size;
  } else {
    if (m_lent && (newStart < m_lentStart || newStart + size > m_lentEnd))
      throw basq::CError("Internal error in CDiffDataAnalyzer: a piece lies past the lent block hashes.",
                         basq::String(), -1);
    uint32_t checkSum = 0;
    if (const unsigned char* digest = lentDigest(newStart, size, checkSum)) {
      m_blockHashes->addBlock(checkSum, digest);
      m_fullDigest->update(digest, static_cast<size_t>(m_blockHashes->getDigestSize()));
      m_finishedBlockBytes += size;
    } else {
      hashRun(data1, len1);
      hashRun(data2, len2);
    }
    m_totalDataSize += size;
    if (!oldBlock) m_changedDataSize += size;
  }
  if (m_next) m_next->blockDiffed(newStart, size, data1, len1, data2, len2, oldBlock, oldInfo);
}

void CDiffDataAnalyzer::lendBlockHashes(const CDataItemBlockHashes* hashes, int32_t blockSize, int64_t streamSize) {
  lendBlockHashes(hashes, blockSize, 0, streamSize);
}

void CDiffDataAnalyzer::lendBlockHashes(const CDataItemBlockHashes* hashes, int32_t blockSize, int64_t start,
                                        int64_t end) {
  m_lent = nullptr;
  if (!hashes || blockSize != m_blockSize || start < 0 || end < start || start % m_blockSize != 0 ||
      hashes->getBlockDigestType()->getID() != m_blockDigestTypeID ||
      hashes->getDigestSize() != m_blockDigest->getSize() ||
      hashes->getBlockCount() != (end - start + m_blockSize - 1) / m_blockSize)
    return;
  m_lent = hashes;
  m_lentStart = start;
  m_lentEnd = end;
}

const unsigned char* CDiffDataAnalyzer::lentDigest(int64_t newStart, int64_t size, uint32_t& checkSum) const {
  // Only a piece that is one whole lent block where this analyzer's own
  // block starts: the last one may be short, and then it ends the stream.
  if (!m_lent || m_blockFill != 0 || size <= 0 || newStart % m_blockSize != 0 ||
      size != std::min<int64_t>(m_blockSize, m_lentEnd - newStart))
    return nullptr;
  const unsigned char* digest = nullptr;
  m_lent->getBlock(static_cast<int32_t>((newStart - m_lentStart) / m_blockSize), checkSum, digest);
  return digest;
}

void CDiffDataAnalyzer::hashRun(const unsigned char* data, int32_t len) {
  while (len > 0) {
    const int32_t n = std::min(m_blockSize - m_blockFill, len);
    m_blockDigest->update(data, static_cast<size_t>(n));
    m_blockCheckSum.enlargeWindow(data, n);
    m_blockFill += n;
    data += n;
    len -= n;
    if (m_blockFill == m_blockSize) finishBlock();
  }
}

void CDiffDataAnalyzer::finishBlock() {
  m_blockDigest->finish();
  m_blockHashes->addBlock(m_blockCheckSum.getCheckSum(), m_blockDigest->getResult());
  m_fullDigest->update(m_blockDigest->getResult(), static_cast<size_t>(m_blockDigest->getSize()));
  m_finishedBlockBytes += m_blockFill;
  m_blockFill = 0;
  m_blockDigest->reset();
  m_blockCheckSum = CRollingCheckSum();
}

void CDiffDataAnalyzer::finish() {
  if (m_blockFill > 0) finishBlock();
  m_fullDigest->finish();
  if (m_next) m_next->finish();
}

void CDiffDataAnalyzer::storeState(basq::CDataOutStream& out) const {
  out.writeInt32(kStateVersion);
  out.writeInt32(m_blockSize);
  out.writeInt64(m_totalDataSize);
  out.writeInt64(m_changedDataSize);
  out.writeInt64(m_finishedBlockBytes);
  out.writeInt32(m_blockFill);
  out.writeString(m_blockDigestTypeID);
  m_blockDigest->storeState(out);
  out.writeString(m_checkSumTypeID);
  m_blockCheckSum.storeState(out);
  out.writeString(m_fullDigest->getTypeID());
  m_fullDigest->storeState(out);
  m_blockHashes->store(out);
}

void CDiffDataAnalyzer::loadState(basq::CDataInStream& in) {
  const int32_t version = in.readInt32();
  if (version != 1 && version != 2)
    throw CStreamFormatError(basq::String("Unsupported diff data analyzer state data version ") +
                                 basq::toString(version),
                             CStreamFormatError::unsupportedVersion);
  if (in.readInt32() != m_blockSize) throwBadState("block size is different.");
  const int64_t total = in.readInt64();
  const int64_t changed = version >= 2 ? in.readInt64() : 0;
  const int64_t finished = in.readInt64();
  const int32_t fill = in.readInt32();
  if (total < 0 || changed < 0 || changed > total || finished < 0 || fill < 0 || fill >= m_blockSize ||
      finished != total - fill)
    throwBadState("sizes do not fit together.");
  if (in.readString() != m_blockDigestTypeID) throwBadState("block digest type is different.");
  basq::P<reliq::IDigest> blockDigest =
      loadDigestState(*m_blockDigest, in, "Block digest state data was made with different openssl version.");
  if (in.readString() != CRollingCheckSum::getTypeID()) throwBadState("block checksum type is different.");
  CRollingCheckSum checkSum;
  checkSum.loadState(in);
  if (checkSum.getWindowLength() != fill) throwBadState("block checksum does not cover the block.");
  if (in.readString() != m_fullDigest->getTypeID()) throwBadState("full digest type is different.");
  basq::P<reliq::IDigest> fullDigest =
      loadDigestState(*m_fullDigest, in, "Full digest state data was created with different openssl version.");
  basq::P<CDataItemBlockHashes> hashes = new CDataItemBlockHashes(*m_blockHashes);
  hashes->load(in);
  // Every finished block but a short last one is full.
  const int64_t count = hashes->getBlockCount();
  if (finished > count * m_blockSize || (count > 0 && finished <= (count - 1) * m_blockSize))
    throwBadState("block hashes do not cover the finished blocks.");

  m_totalDataSize = total;
  m_changedDataSize = changed;
  m_finishedBlockBytes = finished;
  m_blockFill = fill;
  m_blockDigest = blockDigest;
  m_blockCheckSum = checkSum;
  m_fullDigest = fullDigest;
  m_blockHashes = hashes;
  m_lent = nullptr;
}

}  // namespace strx
