/*
 * Rebuilds the block description of a stream that is already backed up, so that its blocks can be
 * looked up by rolling checksum. work() moves through steps: find the stream in the history
 * database, take its block hashes from the database cache or else download them from the storage,
 * then turn the hashes into a CBackupDataInfo. The caller repeats work() until the step is
 * finished and only then asks for the results. Between calls storeState() can save the progress,
 * and the constructor that takes a state resumes from it. A stream that is not found ends the work
 * without a data info.
 */
#include "strx/BackupDataInfoBuilder.h"

#include "basq/Error.h"
#include "reliq/DigestManager.h"
#include "strx/EngineEnums.h"
#include "strx/EngineErrors.h"
#include "strx/RollingCheckSum.h"

namespace strx {

using basq::P;
using basq::String;

CBackupDataInfoBuilder::CBackupDataInfoBuilder(IBackupStreamHistory* db, IBackupStorage* storage,
                                               const CBackupPath& path, const String& streamName)
    : m_db(db), m_storage(storage), m_path(path), m_streamName(streamName) {}

// Reads the fields in the order storeState() writes them. The optional parts each follow a flag,
// and the step is checked at the end against the parts that were present.
CBackupDataInfoBuilder::CBackupDataInfoBuilder(IBackupStreamHistory* db, IBackupStorage* storage,
                                               basq::CDataInStream* state)
    : m_db(db), m_storage(storage) {
  basq::CDataInStream& in = *state;
  if (in.readUInt8() != 1)
    throw CStreamFormatError("Invalid backup data info builder state version", CStreamFormatError::unsupportedVersion);
  m_path = CBackupPath(in.readString());
  m_streamName = in.readString();
  m_streamID = in.readInt64();
  m_streamSize = in.readInt64();
  m_dataItemID = in.readString();
  if (in.readBool()) m_downloader = new CDataItemBlockHashDownloader(storage, in);
  // The digest type is saved as a one-byte ID and looked up again in the digest manager.
  if (in.readBool())
    m_blockDigestType = reliq::CDigestManager::get().getType(digestIDToString(DigestID(in.readUInt8())));
  if (in.readBool()) {
    // The block hashes are built for a digest type, so a state that has hashes without a type
    // cannot be loaded.
    if (!m_blockDigestType)
      throw CStreamFormatError("Invalid backup data info builder state", CStreamFormatError::invalidContent);
    m_blockHashes = new CDataItemBlockHashes(m_blockDigestType.get());
    m_blockHashes->load(in);
  }
  const uint8_t step = in.readUInt8();
  if (step < stepBegin || step > stepFinished)
    throw CStreamFormatError("Invalid backup data info builder state", CStreamFormatError::invalidContent);
  m_step = step;
  if (in.readBool()) m_dataInfo = new CBackupDataInfo(&in);
  // The later steps work on what the earlier ones made.
  if ((m_step == stepHashesFromDB || m_step == stepHashesFromStorage || m_step == stepFinalize) &&
      (!m_blockDigestType || !m_dataInfo || (m_step == stepFinalize && !m_blockHashes)))
    throw CStreamFormatError("Invalid backup data info builder state", CStreamFormatError::invalidContent);
}

// Ends in one of two ways: with the stream's metadata set and stepHashesFromDB next, or with
// stepFinished and no data info.
void CBackupDataInfoBuilder::workBegin() {
  const int64_t pathID = m_db->getPathID(m_path);
  basq::TArray<IBackupStreamHistory::StreamInfo> infos;
  m_db->loadStreamInfos(pathID, infos);
  for (const IBackupStreamHistory::StreamInfo& info : infos) {
    if (info.name != m_streamName) continue;
    // The name matched but the stream is not kept in a data item, so there are no block hashes to
    // fetch. The search ends as if the stream had not been found.
    if (info.containerType != IBackupStreamHistory::containerDataItem) break;
    P<CBackupDataInfo> dataInfo(new CBackupDataInfo());
    dataInfo->getFullDigest() = info.fullDigest;
    dataInfo->setFullDigestTypeID(digestIDToString(DigestID(info.fullDigestID)));
    dataInfo->setBlockSize(info.blockSize);
    const String blockDigestTypeID = digestIDToString(DigestID(info.blockDigestID));
    dataInfo->setBlockDigestTypeID(blockDigestTypeID);
    dataInfo->setRollingCheckSumTypeID(CRollingCheckSum::getTypeID());
    m_blockDigestType = reliq::CDigestManager::get().getType(blockDigestTypeID);
    m_streamID = info.streamID;
    m_streamSize = info.size;
    m_dataItemID = info.containerID;
    // The data info has no blocks yet. It carries the sizes and digest types until workFinalize()
    // replaces it with a filled copy.
    m_dataInfo = dataInfo;
    m_step = stepHashesFromDB;
    return;
  }
  m_step = stepFinished;
}

// The tests follow one another without else, so a single call can run from the first step to the
// last when the hashes are cached. It returns early only while the download is still going on, and
// the next call continues there.
void CBackupDataInfoBuilder::work() {
  if (m_step == stepBegin) workBegin();
  if (m_step == stepHashesFromDB) {
    P<CDataItemBlockHashes> hashes(new CDataItemBlockHashes(m_blockDigestType.get()));
    const bool cached = m_db->loadStreamBlockHashCache(m_streamID, *hashes);
    // Kept even when the cache had nothing; the download step then replaces it.
    m_blockHashes = hashes;
    m_step = cached ? stepFinalize : stepHashesFromStorage;
  }
  if (m_step == stepHashesFromStorage) {
    // Created once and kept across calls, so that each call continues the same download. A
    // restored builder may already have one.
    if (!m_downloader) m_downloader = new CDataItemBlockHashDownloader(m_storage.get(), m_dataItemID);
    m_downloader->work();
    if (!m_downloader->isFinished()) return;
    m_blockHashes = m_downloader->getHashes();
    // A download without hashes counts as zero blocks. workFinalize() accepts that only for a
    // stream shorter than one block.
    if (!m_blockHashes) m_blockHashes = new CDataItemBlockHashes(m_blockDigestType.get());
    m_step = stepFinalize;
  }
  if (m_step == stepFinalize) workFinalize();
}

// Checks that stream size, block size and number of hashes fit together, then gives every block
// its start and size. With 2500 bytes and blocks of 1000, c is 2 and three hashes are expected:
// two full blocks and a tail of 500 bytes at 2000. With 2000 bytes two hashes are expected and
// there is no tail.
void CBackupDataInfoBuilder::workFinalize() {
  const int64_t n = m_blockHashes->getBlockCount();
  const int64_t s = m_streamSize;
  const int64_t blockSize = m_dataInfo->getBlockSize();
  const String inconsistent = "Internal error in CBackupDataInfoBuilder: stream size, blockSize and blockCount are not consistent.";
  // A block size below 1 (a damaged record) would divide by zero.
  if (blockSize < 1 || blockSize > INT32_MAX || s < 0) throw basq::CError(inconsistent, String(), -1);
  const int32_t b = static_cast<int32_t>(blockSize);
  const int64_t c64 = s / b;
  if (c64 > INT32_MAX) throw basq::CError(inconsistent, String(), -1);
  const int32_t c = static_cast<int32_t>(c64);
  // The hashes may number exactly the full blocks, or one more for the tail. For c = 2, n must be
  // 2 or 3.
  if (c < n - 1 || c > n) throw basq::CError(inconsistent, String(), -1);
  // The digests are copied below with this length, so it has to agree with the digest type
  // recorded for the stream.
  if (m_blockHashes->getDigestSize() != m_blockDigestType->getDigestSize())
    throw basq::CError(inconsistent, String(), -1);
  // Works on a copy, so an error further down leaves m_dataInfo and the step unchanged.
  P<CBackupDataInfo> info(new CBackupDataInfo(*m_dataInfo));
  CBackupDataInfo::BlockMap& map = info->getFullSizeBlockMap();
  map.clear();
  map.reserve(static_cast<size_t>(c));
  const int32_t digestSize = m_blockHashes->getDigestSize();
  for (int32_t i = 0; i < c; ++i) {
    uint32_t sum = 0;
    const unsigned char* digest = nullptr;
    m_blockHashes->getBlock(i, sum, digest);
    CBackupDataBlockInfo block;
    block.setRollingCheckSum(sum);
    block.getDigestData().assign(digest, static_cast<size_t>(digestSize));
    // Widened before multiplying, since the start of a later block can exceed 32 bits.
    block.setStart(static_cast<int64_t>(i) * b);
    block.setSize(b);
    // Blocks with equal checksums are all kept under the one key; their digests tell them apart.
    map.add(sum, std::move(block));
  }
  info->setTailFragmentBlockInfo(nullptr);
  if (c < n) {
    const int64_t t = s - c64 * b;
    // A surplus hash needs bytes left over for it. With 2000 bytes, blocks of 1000 and three
    // hashes, t is 0 and the data is rejected.
    if (t < 1 || t >= b)
      throw basq::CError("Internal error: inconsistent tail block size in CBackupDataInfoBuilder", String(), -1);
    uint32_t sum = 0;
    const unsigned char* digest = nullptr;
    m_blockHashes->getBlock(c, sum, digest);
    P<CBackupDataBlockInfo> tail(new CBackupDataBlockInfo());
    tail->setRollingCheckSum(sum);
    tail->getDigestData().assign(digest, static_cast<size_t>(digestSize));
    tail->setStart(c64 * b);
    tail->setSize(t);
    info->setTailFragmentBlockInfo(tail.get());
  }
  m_dataInfo = info;
  m_step = stepFinished;
}

// Null after a finished run means that the stream was not found, or is not kept in a data item.
P<CBackupDataInfo> CBackupDataInfoBuilder::getDataInfo() const {
  if (m_step != stepFinished) throw basq::CBadStateError("The backup data info builder has not yet finished its work.");
  return m_dataInfo;
}

String CBackupDataInfoBuilder::getDataItemID() const {
  if (m_step != stepFinished) throw basq::CBadStateError("The backup data info builder has not yet finished its work.");
  return m_dataItemID;
}

// The constructor that takes a state reads exactly this sequence. The digest type has to come
// before the block hashes, which cannot be built without it.
void CBackupDataInfoBuilder::storeState(basq::CDataOutStream& out) const {
  out.writeUInt8(1);
  out.writeString(m_path.getPath());
  out.writeString(m_streamName);
  out.writeInt64(m_streamID);
  out.writeInt64(m_streamSize);
  out.writeString(m_dataItemID);
  out.writeBool(m_downloader != nullptr);
  if (m_downloader) m_downloader->storeState(out);
  out.writeBool(m_blockDigestType != nullptr);
  if (m_blockDigestType) out.writeUInt8(static_cast<uint8_t>(digestIDToInt(m_blockDigestType->getID())));
  out.writeBool(m_blockHashes != nullptr);
  if (m_blockHashes) m_blockHashes->store(out);
  out.writeUInt8(static_cast<uint8_t>(m_step));
  out.writeBool(m_dataInfo != nullptr);
  if (m_dataInfo) m_dataInfo->store(out);
}

}  // namespace strx
