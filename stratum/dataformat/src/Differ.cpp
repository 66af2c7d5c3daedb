/*
 * Compares a new stream with the blocks of old data and hands the sink, in stream order, pieces
 * that are either new bytes or matches with an old block. The caller repeats work, one step a
 * call, until the stream ends. With old data, bytes pass through a ring; a window of one block
 * slides over them, its rolling checksum picks candidates and a digest confirms them. Without old
 * data, the stream is cut into blocks, read directly or in runs hashed on reader threads. Chunks
 * and runs read ahead are not part of the stored state, as m_streamReadPos does not count them.
 */
#include "strx/Differ.h"

#include <algorithm>
#include <cstring>

#include "basq/Error.h"
#include "basq/Log.h"
#include "reliq/DigestManager.h"
#include "strx/EngineErrors.h"
#include "strx/StreamCounts.h"

namespace strx {

namespace {

// storeState writes this number first and the restoring constructor accepts no other, so it stands
// for the order and set of the stored fields.
constexpr int32_t kStateVersion = 0;
// Read ahead: at most this many chunks not yet in the ring.
// Chosen: one for each of up to eight workers, 16 MiB of chunks by default.
constexpr int kMaxAheadChunks = 8;

[[noreturn]] void throwInternal(const char* message) { throw basq::CError(message, basq::String(), -1); }

[[noreturn]] void throwBadState(const char* what) {
  throw CStreamFormatError(basq::String("Invalid differ state: ") + what, CStreamFormatError::invalidContent);
}

// A block's checksum state and digest, computed ahead for the matching or
// the analyzer as they would compute them.
void hashBlock(reliq::IDigest& digest, const unsigned char* p, int32_t len, CRollingCheckSum& checkSum,
               unsigned char* digestOut) {
  checkSum.begin(p, len);
  digest.reset();
  digest.update(p, static_cast<size_t>(len));
  digest.finish();
  std::memcpy(digestOut, digest.getResult(), static_cast<size_t>(digest.getSize()));
}

// Compares the first size bytes only. A stored digest shorter than that counts as no match and is
// not read past its end.
bool digestEquals(const basq::TBuffer<unsigned char>& stored, const unsigned char* digest, size_t size) {
  return stored.getUsed() >= size && std::memcmp(stored.getData(), digest, size) == 0;
}

}  // namespace

// Settles the mode for the differ's whole life. Usable old data dictates the block size, since a
// window can only match a block of its own size; otherwise the sink's preferred size is taken. The
// stream has to stand at 0 because the positions given to the sink count from there.
CDiffer::CDiffer(IDiffDataSink* sink, basq::IInStream* newDataStream, const CBackupDataInfo* oldData)
    : m_sink(sink), m_newDataStream(newDataStream), m_oldData(oldData) {
  if (!sink || !newDataStream) throw basq::CInvalidArgError("CDiffer::CDiffer", "sink and stream are required");
  if (newDataStream->getPosition() != 0)
    throw basq::CInvalidArgError("CDiffer::CDiffer", "pNewDataStream must be at position 0");
  // Old data this version cannot compare against is dropped, not an error:
  // the stream is then stored whole, which costs space but nothing else.
  if (m_oldData) {
    const basq::String& id = m_oldData->getBlockDigestTypeID();
    m_oldBlockDigestType = reliq::CDigestManager::get().findType(id);
    if (!m_oldBlockDigestType) {
      basq::logWarning(basq::String("Digest type '") + id + "' of old data is not supported. Ignoring old data.");
      m_oldData = nullptr;
    } else if (m_oldData->getRollingCheckSumTypeID() != CRollingCheckSum::getTypeID()) {
      basq::logWarning(basq::String("Rolling checksum type '") + m_oldData->getRollingCheckSumTypeID() +
                       "' of old data is not supported. Ignoring old data.");
      m_oldData = nullptr;
    } else if (m_oldData->getBlockSize() <= 0 || m_oldData->getBlockSize() > kMaxDiffBlockSize) {
      basq::logWarning(basq::String("Block size ") + basq::toString(m_oldData->getBlockSize()) +
                       " of old data is not supported. Ignoring old data.");
      m_oldData = nullptr;
    }
    // Keeps the two fields in step, so that a digest type is set only together with old data.
    if (!m_oldData) m_oldBlockDigestType = nullptr;
  }
  if (m_oldData) {
    m_blockSize = static_cast<int32_t>(m_oldData->getBlockSize());
    m_blockDigest = m_oldBlockDigestType->createDigest();
    // Room for two blocks lets one step test many window positions: with a block size of 4, a full
    // ring holds 8 bytes and the window can start at 0 to 4.
    m_ring.setCapacity(2 * static_cast<size_t>(m_blockSize));
  } else {
    m_blockSize = sink->getPreferredBlockSize();
    if (m_blockSize <= 0 || m_blockSize > kMaxDiffBlockSize)
      throw basq::CInvalidArgError("CDiffer::CDiffer", "the sink's preferred block size is out of range");
    m_blockReadBuffer.setUsed(static_cast<size_t>(m_blockSize));
  }
}

// Reads the fields in the order in which storeState writes them. Unsupported old data is an error
// here, not a reason to drop it, because the stored window and ring belong to a search against it.
// A null stream is accepted; work then throws until doPostponedNewDataStreamInit has supplied one.
CDiffer::CDiffer(IDiffDataSink* sink, basq::IInStream* newDataStream, basq::IInStream& state)
    : m_sink(sink), m_newDataStream(newDataStream) {
  if (!sink) throw basq::CInvalidArgError("CDiffer::CDiffer", "sink is required");
  basq::CDataInStream in(state);
  if (in.readInt32() != kStateVersion)
    throw CStreamFormatError("Invalid differ state version number.", CStreamFormatError::unsupportedVersion);
  if (in.readBool()) {
    basq::P<CBackupDataInfo> old = new CBackupDataInfo(&in);
    const basq::String& id = old->getBlockDigestTypeID();
    m_oldBlockDigestType = reliq::CDigestManager::get().findType(id);
    if (!m_oldBlockDigestType)
      throw basq::CError(basq::String("Unknown digest type referenced in old differ state: '") + id + "'.",
                         basq::String(), -1);
    if (old->getRollingCheckSumTypeID() != CRollingCheckSum::getTypeID())
      throw basq::CError(basq::String("Unknown rolling checksum type referenced in old differ state: '") +
                             old->getRollingCheckSumTypeID() + "'.",
                         basq::String(), -1);
    m_blockDigest = m_oldBlockDigestType->createDigest();
    m_oldData = old;
  }
  m_blockSize = in.readInt32();
  if (m_blockSize <= 0 || m_blockSize > kMaxDiffBlockSize) throwBadState("block size out of range");
  const size_t digestSize = m_blockDigest ? static_cast<size_t>(m_blockDigest->getSize()) : 0;
  if (m_oldData) {
    // The search relies on these; the format lets a damaged record break
    // them.
    if (m_oldData->getBlockSize() != m_blockSize) throwBadState("block size differs from the old data's");
    for (const auto& [sum, blocks] : m_oldData->getFullSizeBlockMap())
      for (const CBackupDataBlockInfo& b : blocks)
        if (b.getSize() != m_blockSize || b.getDigestData().getUsed() != digestSize)
          throwBadState("old block does not fit the block size or digest");
    // The tail is the old data's short last block, so only sizes from 1 to one below the block
    // size are accepted.
    if (basq::P<CBackupDataBlockInfo> tail = m_oldData->getTailFragmentBlockInfo())
      if (tail->getSize() <= 0 || tail->getSize() >= m_blockSize || tail->getDigestData().getUsed() != digestSize)
        throwBadState("old tail block does not fit the block size or digest");
  }
  m_streamReadPos = in.readInt64();
  m_finished = in.readBool();
  const int32_t bufferLength = in.readInt32();
  if (bufferLength != 0 && bufferLength != m_blockSize) throwBadState("block read buffer of another size");
  checkCount(in, bufferLength, 1, "differ block read buffer");
  m_blockReadBuffer.setUsed(static_cast<size_t>(bufferLength));
  if (bufferLength > 0) in.read(m_blockReadBuffer.getData(), bufferLength);
  // workNoOldData reads a whole block straight into this buffer, so it needs its full size even if
  // the stored length was 0.
  if (!m_oldData) m_blockReadBuffer.setUsed(static_cast<size_t>(m_blockSize));
  const int32_t capacity = in.readInt32();
  if (capacity != (m_oldData ? 2 * m_blockSize : 0)) throwBadState("ring capacity does not fit the block size");
  const int32_t count = in.readInt32();
  if (count < 0 || count > capacity) throwBadState("ring content beyond its capacity");
  checkCount(in, count, 1, "differ ring content");
  m_ring.setCapacity(static_cast<size_t>(capacity));
  // storeState writes the ring's two runs one after the other, so they come back as a single run
  // whatever the wrap was when they were stored.
  if (count > 0) {
    in.read(m_ring.getStorage(), count);
    m_ring.commitWrite(static_cast<size_t>(count));
  }
  m_windowCheckSum.loadState(in);
  m_windowStart = in.readInt32();
  m_windowSize = in.readInt32();
  m_reportedPos = in.readInt64();
  // Between two steps the window starts at the ring's front, and every
  // byte read is either reported or held in the ring.
  if (m_streamReadPos < 0 || m_reportedPos < 0 || m_windowStart != 0 ||
      (m_windowSize != 0 && (m_windowSize != m_blockSize || !m_oldData ||
                             m_windowCheckSum.getWindowLength() != m_blockSize)) ||
      (m_oldData && m_reportedPos != m_streamReadPos - count))
    throwBadState("window or positions do not fit together");
  if (m_newDataStream)
    positionStream();
  else
    m_postponedStreamInit = true;
}

// Continues where the ring or the last reported block ended. A negative length is not used as a
// bound; a stream that is now shorter is put at its end: with length 100 and read position 150,
// the seek goes to 100.
void CDiffer::positionStream() {
  const int64_t length = m_newDataStream->getLength();
  m_newDataStream->seek(length >= 0 && length < m_streamReadPos ? length : m_streamReadPos);
}

// Completes a restore that was given no stream. The flag is cleared last, so a call whose seek
// throws can be repeated, while a second call after a success throws.
void CDiffer::doPostponedNewDataStreamInit(basq::IInStream* newDataStream) {
  if (!m_postponedStreamInit)
    throw basq::CBadStateError(
        "Internal error: CDiffer::doPostponedNewDataStreamInit was called but no new data stream initialization has "
        "been postponed.");
  if (!newDataStream) throw basq::CInvalidArgError("CDiffer::doPostponedNewDataStreamInit", "stream is required");
  m_newDataStream = newDataStream;
  positionStream();
  m_postponedStreamInit = false;
}

// Does one step and returns; a call after the end does nothing. The mode is chosen by m_oldData
// alone, which stays as the constructor left it.
void CDiffer::work() {
  if (m_finished) return;
  if (m_postponedStreamInit)
    throw basq::CBadStateError(
        "Internal error: CDiffer::work was called after restoring a state without passing a new data stream and the "
        "new data stream has not been initialized yet.");
  if (m_oldData)
    workWithOldData();
  else
    workNoOldData();
}

// Tasks on the readers use a bare pointer to their run, so the runs must not be freed before those
// tasks have been taken or dropped. Without hashers the list is empty and m_hashers is not
// touched.
CDiffer::~CDiffer() { dropHashedRuns(); }

void CDiffer::dropHashedRuns() {
  for (const auto& run : m_hashedRuns) {
    // A read dropped while it runs has handed in its hashing once drop returns.
    if (run->reading) m_hashers->drop(run->reading);
    run->reading = nullptr;
    for (const CSourceReaders::ReadP& read : run->hashing) m_hashers->drop(read);
    // Each read holds its run.
    run->hashing.clear();
  }
  m_hashedRuns.clear();
}

// Switches block-wise reading to hashed runs. The call is silently ignored with old data, after
// the end, without threads, or when the analyzer's block size differs, as the lent hashes would
// then cover the wrong bytes. The run length is rounded down to whole blocks but is at least one:
// with blocks of 4, runBytes 10 gives 8 and runBytes 3 gives 4.
void CDiffer::setBlockHashers(CSourceReaders* readers, CDiffDataAnalyzer* analyzer, int64_t runBytes) {
  if (m_oldData || m_finished || !readers || !analyzer || readers->getThreadCount() < 1 ||
      analyzer->getBlockSize() != m_blockSize)
    return;
  m_hashers = readers;
  m_hashLendee = analyzer;
  // Whole blocks, so that every run but the last ends on the grid.
  m_hashRunBytes = std::max<int64_t>(1, runBytes / m_blockSize) * m_blockSize;
}

// Queues one run: a task on the readers reads its bytes, then submits the hashing tasks. The last
// run's read must have been taken before another is started, because the new start is computed
// from that run's byte count and both reads use the same stream.
void CDiffer::startHashedRun() {
  // The spare is the run the previous step handed to the sink; its buffers are used again in place
  // of new ones.
  std::shared_ptr<HashedRun> run = std::move(m_spareRun);
  if (!run) run = std::make_shared<HashedRun>();
  run->start = m_hashedRuns.empty() ? m_streamReadPos
                                    : m_hashedRuns.back()->start + int64_t(m_hashedRuns.back()->bytes.getUsed());
  run->atEnd = false;
  basq::P<basq::IInStream> stream = m_newDataStream;
  // The differ takes or drops every read before it lets go of the readers.
  CSourceReaders* hashers = m_hashers.get();
  basq::P<reliq::IDigestType> type = m_hashLendee->getBlockDigestType();
  const int64_t runBytes = m_hashRunBytes, bs = m_blockSize;
  HashedRun* r = run.get();
  run->reading = m_hashers->submit([r, stream, hashers, type, runBytes, bs] {
    r->bytes.setUsedForOverwrite(static_cast<size_t>(runBytes));
    const int64_t n = stream->readLax(r->bytes.getData(), runBytes);
    if (n < 0 || n > runBytes) throwInternal("Internal error in CDiffer::work_noOldData: stream read out of range.");
    r->bytes.setUsed(static_cast<size_t>(n));
    r->atEnd = stream->isEndOfStream();
    if (!r->atEnd && n != runBytes)
      throwInternal(
          "Internal error in CDiffer::work_noOldData: less than whole block was read, but end of stream was not "
          "reached.");
    // Rounded up so that a short last block is hashed too: 10 bytes in blocks of 4 make 3 blocks,
    // the last one of 2 bytes. An empty read makes none.
    const int64_t blocks = (n + bs - 1) / bs;
    const size_t digestSize = static_cast<size_t>(type->getDigestLength());
    r->checkSums.resize(static_cast<size_t>(blocks));
    r->digests.setUsedForOverwrite(static_cast<size_t>(blocks) * digestSize);
    // A few tasks per reader even out blocks that take longer; each fills
    // its own blocks' slots.
    const int64_t tasks = std::min<int64_t>(blocks, 2 * int64_t(hashers->getThreadCount()));
    std::vector<std::function<void()>> hashing;
    for (int64_t t = 0; t < tasks; ++t) {
      // The ranges join without gap or overlap, as each last is the next first. With 10 blocks and
      // 4 tasks they are 0 to 2, 2 to 5, 5 to 7 and 7 to 10, the end not included.
      const int64_t first = blocks * t / tasks, last = blocks * (t + 1) / tasks;
      hashing.push_back([r, type, digestSize, first, last, bs] {
        basq::P<reliq::IDigest> digest = type->createDigest();
        const int64_t size = static_cast<int64_t>(r->bytes.getUsed());
        for (int64_t b = first; b < last; ++b) {
          CRollingCheckSum checkSum;
          hashBlock(*digest, r->bytes.getData() + b * bs, static_cast<int32_t>(std::min(bs, size - b * bs)),
                    checkSum, r->digests.getData() + size_t(b) * digestSize);
          r->checkSums[size_t(b)] = checkSum.getCheckSum();
        }
      });
    }
    r->hashing = hashers->submitAll(std::move(hashing));
  });
  m_hashedRuns.push_back(std::move(run));
}

// Has to come before the run's bytes, atEnd flag or hashing list are looked at, since the read
// fills them on the readers. A run whose read has been taken already passes straight through.
void CDiffer::takeHashedRunRead(HashedRun& run) {
  if (m_readFailure) std::rethrow_exception(m_readFailure);
  if (!run.reading) return;
  const CSourceReaders::ReadP read = std::move(run.reading);
  run.reading = nullptr;
  // Where a failed read left the stream is unknown: every later step fails
  // alike rather than go on from there.
  if (std::exception_ptr e = m_hashers->take(read)) {
    m_readFailure = e;
    std::rethrow_exception(e);
  }
}

// One run a step: the next one is read and hashed on the readers while this
// one goes to the sink.
void CDiffer::workNoOldDataHashed() {
  if (m_hashedRuns.empty()) startHashedRun();
  std::shared_ptr<HashedRun> run = m_hashedRuns.front();
  takeHashedRunRead(*run);
  // Only now has the current read left the stream and fixed its length, so the next one can start.
  // Doing it before the hashing is waited for keeps the readers busy during the rest of this step.
  // Nothing is started past the end.
  if (m_hashedRuns.size() == 1 && !run->atEnd) startHashedRun();
  m_hashedRuns.pop_front();
  std::exception_ptr failed;
  // Every task is taken even after one has failed: the others may still be writing into this run,
  // which would be freed if the exception left the method early. The first failure is the one
  // thrown.
  for (const CSourceReaders::ReadP& read : run->hashing)
    if (std::exception_ptr e = m_hashers->take(read); e && !failed) failed = e;
  run->hashing.clear();
  if (failed) std::rethrow_exception(failed);
  basq::P<reliq::IDigestType> type = m_hashLendee->getBlockDigestType();
  basq::P<CDataItemBlockHashes> hashes = new CDataItemBlockHashes(type.get());
  const size_t digestSize = static_cast<size_t>(hashes->getDigestSize());
  for (size_t b = 0; b < run->checkSums.size(); ++b)
    hashes->addBlock(run->checkSums[b], run->digests.getData() + b * digestSize);
  const int64_t size = static_cast<int64_t>(run->bytes.getUsed());
  // The hashes go to the analyzer before the pieces they describe go to the sink, with the byte
  // range they cover.
  m_hashLendee->lendBlockHashes(hashes.get(), m_blockSize, run->start, run->start + size);
  for (int64_t at = 0; at < size; at += m_blockSize) {
    const int32_t len = static_cast<int32_t>(std::min<int64_t>(m_blockSize, size - at));
    m_sink->blockDiffed(m_streamReadPos, len, run->bytes.getData() + at, len, kNoSecondPiece, 0, kNoOldBlock,
                        kNoOldInfo);
    m_streamReadPos += len;
  }
  // The stored state holds the block read buffer as block-wise reads leave
  // it: the last block over the one before.
  const unsigned char* data = run->bytes.getData();
  // With blocks of 4 and a run of 10 bytes, lastStart is (10 - 1) / 4 * 4 = 8: bytes 4 to 7 are
  // copied first, then bytes 8 and 9 over the front. A run of 8 gives lastStart 4 and needs one
  // copy. A run shorter than a block overwrites only the front of what the run before left.
  const int64_t lastStart = size > 0 ? (size - 1) / m_blockSize * m_blockSize : 0;
  if (size - lastStart < m_blockSize && lastStart >= m_blockSize)
    std::memcpy(m_blockReadBuffer.getData(), data + lastStart - m_blockSize, size_t(m_blockSize));
  if (size > 0) std::memcpy(m_blockReadBuffer.getData(), data + lastStart, size_t(size - lastStart));
  if (run->atEnd) {
    m_sink->finish();
    m_finished = true;
  }
  m_spareRun = std::move(run);
}

// Reads and reports one block a step: 10 bytes in blocks of 4 give pieces of 4, 4 and 2. The end
// is tested after the read, so the last piece and finish can fall in the same step, and an empty
// stream yields finish alone.
void CDiffer::workNoOldData() {
  if (m_hashers) {
    workNoOldDataHashed();
    return;
  }
  const int64_t n = m_newDataStream->readLax(m_blockReadBuffer.getData(), m_blockSize);
  if (n < 0 || n > m_blockSize) throwInternal("Internal error in CDiffer::work_noOldData: stream read out of range.");
  if (n > 0) {
    m_sink->blockDiffed(m_streamReadPos, n, m_blockReadBuffer.getData(), static_cast<int32_t>(n), kNoSecondPiece, 0,
                        kNoOldBlock, kNoOldInfo);
    m_streamReadPos += n;
  }
  if (m_newDataStream->isEndOfStream()) {
    m_sink->finish();
    m_finished = true;
  } else if (n != m_blockSize) {
    throwInternal(
        "Internal error in CDiffer::work_noOldData: less than whole block was read, but end of stream was not "
        "reached.");
  }
}

// Turns on reading and hashing ahead, which serves only the search against old data; otherwise the
// call has no effect.
void CDiffer::setWorkers(CPieceWorkers* workers, int64_t chunkBytes) {
  if (!m_oldData || m_finished || !workers) return;
  m_workers = workers;
  m_aheadChunkBytes = std::max<int64_t>(1, chunkBytes);
  // dropConsumedAhead doubles this before its first use, so the first pause lasts 8 chunks, later
  // ones 16, 32, 64 and then 128.
  m_directStretch = 4 * m_aheadChunkBytes;
}

bool CDiffer::newDataAtEnd() const {
  // Past the read ahead the stream stands at the ring's end.
  return !(readingAhead() && m_streamReadPos < m_aheadPos) && m_newDataStream->isEndOfStream();
}

// Reads chunks on the calling thread and gives their grid blocks to the workers for hashing. A
// negative m_aheadPos means that reading ahead has not begun, and it then starts at the ring's
// end. From here on the stream itself stands at m_aheadPos, ahead of m_streamReadPos.
void CDiffer::fillAhead() {
  if (m_aheadPos < 0) m_aheadPos = m_streamReadPos;
  const int64_t bs = m_blockSize;
  const int64_t blocksPerChunk = std::max<int64_t>(1, m_aheadChunkBytes / bs);
  // Until the grid has served a match, two chunks ahead are enough.
  const int maxUnread = m_aheadProbing ? 2 : std::min(kMaxAheadChunks, m_workers->getThreadCount());
  // Counts only chunks with bytes the ring has not received. Chunks already copied stay queued for
  // their hashes but do not hold back further reading.
  int unread = 0;
  for (const auto& c : m_ahead)
    if (c->start + int64_t(c->bytes.getUsed()) > m_streamReadPos) ++unread;
  while (!m_aheadAtEnd && unread < maxUnread) {
    std::shared_ptr<AheadChunk> c;
    if (!m_spareAhead.empty()) {
      c = std::move(m_spareAhead.back());
      m_spareAhead.pop_back();
      c->done = false;
      c->failed = false;
    } else {
      c = std::make_shared<AheadChunk>();
    }
    c->start = m_aheadPos;
    // Chunks end on the grid, so that no grid block spans two of them.
    const int64_t want = (m_aheadPos / bs + blocksPerChunk) * bs - m_aheadPos;
    // With blocks of 4, two blocks a chunk and m_aheadPos 6, want is (1 + 2) * 4 - 6 = 6, so the
    // chunk ends at 12. It is at least 1, because the sum passes the current block.
    c->bytes.setUsed(size_t(want));
    int64_t got = 0;
    // A read may return less than asked for, so it is repeated until the chunk is full or the
    // stream ends.
    while (got < want && !m_newDataStream->isEndOfStream()) {
      const int64_t n = m_newDataStream->readLax(c->bytes.getData() + got, want - got);
      if (n < 0 || n > want - got) throwInternal("Internal error in CDiffer::fillAhead: stream read out of range.");
      if (n == 0 && !m_newDataStream->isEndOfStream())
        throwInternal("Internal error in CDiffer::fillAhead: nothing read, but end of stream not reached.");
      got += n;
    }
    c->bytes.setUsed(size_t(got));
    m_aheadPos += got;
    if (m_newDataStream->isEndOfStream()) m_aheadAtEnd = true;
    // Happens only at the end of the stream. The empty chunk is not queued, as no position lies in
    // it.
    if (got == 0) break;
    // The first block is rounded up and the end down, so only whole grid blocks count. A chunk
    // with bytes 6 to 11 and blocks of 4 has firstBlock 2 and 12 / 4 - 2 = 1 block; bytes 6 and 7
    // are not hashed ahead, and neither is a short block at the stream's end.
    c->firstBlock = (c->start + bs - 1) / bs;
    const int64_t blocks = std::max<int64_t>(0, (c->start + got) / bs - c->firstBlock);
    c->hashed = blocks > 0;
    c->used = 0;
    c->checkSums.clear();
    // Without a whole block there is no job and so no commit; done is set here to keep aheadBlock
    // from waiting for one.
    if (blocks == 0) {
      c->done = true;
    } else {
      basq::P<reliq::IDigestType> type = m_oldBlockDigestType;
      // Both this job and its commit hold the chunk. That keeps the buffers alive while a worker
      // fills them, even if the queue has let go of the chunk, and it raises the use count that is
      // tested before a chunk is reused.
      auto compute = [c, type, blocks, bs] {
        basq::P<reliq::IDigest> digest = type->createDigest();
        const size_t size = static_cast<size_t>(digest->getSize());
        c->checkSums.resize(size_t(blocks));
        c->digests.setUsed(size_t(blocks) * size);
        for (int64_t k = 0; k < blocks; ++k)
          hashBlock(*digest, c->bytes.getData() + ((c->firstBlock + k) * bs - c->start), int32_t(bs),
                    c->checkSums[size_t(k)], c->digests.getData() + size_t(k) * size);
      };
      // A chunk the workers could not do is hashed here, as without them.
      auto commit = [c](std::exception_ptr error) {
        c->failed = error != nullptr;
        c->done = true;
      };
      m_workers->submit(int64_t(c->bytes.getUsed()), compute, commit);
    }
    m_ahead.push_back(std::move(c));
    ++unread;
  }
}

// Lets go of chunks whose bytes have all been reported, and judges from them whether hashing ahead
// pays. It runs before the ring is filled, so the freed chunks can serve the next reads.
void CDiffer::dropConsumedAhead() {
  // The ring's bytes start at the reported position; older chunks are done.
  while (!m_ahead.empty() && m_ahead.front()->start + int64_t(m_ahead.front()->bytes.getUsed()) <= m_reportedPos) {
    // Counts hashed chunks in a row that gave the search no digest. One that did resets the count;
    // one without whole blocks leaves it as it is.
    if (m_ahead.front()->hashed) m_aheadUnused = m_ahead.front()->used > 0 ? 0 : m_aheadUnused + 1;
    if (m_ahead.front()->used > 0) m_aheadProbing = false;
    // Reused while no piece holds it: fresh 2 MiB buffers cost page faults.
    if (m_ahead.front().use_count() == 1 && m_spareAhead.size() < 2) m_spareAhead.push_back(m_ahead.front());
    m_ahead.pop_front();
  }
  // Off the grid (an insertion shifted the new version) the hashing ahead is
  // wasted and its reads cost more than direct ones: paused for a stretch
  // that doubles each time the grid stays unused.
  if (!m_aheadPaused && m_aheadUnused >= 2) {
    // The pause stops new reads ahead only. Chunks already read are still copied from, until
    // m_streamReadPos reaches m_aheadPos, since the stream has moved past their bytes.
    m_aheadPaused = true;
    m_aheadUnused = 0;
    m_directBytes = 0;
    // Chosen: the pause grows to at most 128 chunks (256 MiB by default), so a return to the
    // grid is tried again within that.
    m_directStretch = std::min<int64_t>(m_directStretch * 2, 128 * m_aheadChunkBytes);
  }
}

// Fills the ring from the chunk that contains m_streamReadPos, going on to the next chunk as each
// one ends. It stops when the ring is full or the data read ahead ends with the stream. While
// chunks are waiting, m_streamReadPos is the ring's end and not the stream's own position.
void CDiffer::topUpFromAhead() {
  for (;;) {
    const size_t want = m_ring.getContiguousFree();
    if (want == 0) break;
    const AheadChunk* from = nullptr;
    for (const auto& c : m_ahead)
      if (c->start <= m_streamReadPos && m_streamReadPos < c->start + int64_t(c->bytes.getUsed())) {
        from = c.get();
        break;
      }
    if (!from) {
      if (m_aheadAtEnd) break;
      if (m_aheadPaused) {
        // Read ahead used up: the stream stands at the ring's end.
        topUpFromStream();
        return;
      }
      fillAhead();
      continue;
    }
    // For a chunk starting at 8 and a read position of 10, the copy begins at byte 2 of the chunk
    // and takes what is left there or what fits in the ring up to its wrap, whichever is less.
    const size_t at = size_t(m_streamReadPos - from->start);
    const size_t n = std::min(want, from->bytes.getUsed() - at);
    std::memcpy(m_ring.getStorage() + m_ring.getWriteIndex(), from->bytes.getData() + at, n);
    m_ring.commitWrite(n);
    m_streamReadPos += int64_t(n);
  }
  if (!m_aheadPaused) fillAhead();
}

// Chooses where the ring's next bytes come from: chunks while reading ahead is on or some are left
// over, otherwise the stream. Reading from the stream while chunks are left would skip their
// bytes.
void CDiffer::topUp() {
  if (readingAhead()) {
    dropConsumedAhead();
    if (!m_aheadPaused || m_streamReadPos < m_aheadPos) {
      topUpFromAhead();
      return;
    }
    const int64_t before = m_streamReadPos;
    topUpFromStream();
    m_directBytes += m_streamReadPos - before;
    // After a long enough direct stretch the grid gets another try, beginning at the ring's end,
    // where the stream now stands. Probing keeps that try to two unread chunks until one of them
    // has been of use.
    if (m_directBytes >= m_directStretch && !m_newDataStream->isEndOfStream()) {
      m_aheadPaused = false;
      m_aheadProbing = true;
      m_aheadPos = m_streamReadPos;
      m_aheadAtEnd = false;
    }
    return;
  }
  topUpFromStream();
}

// Finds the hashes made ahead for the block at stream position pos and sets index to its place in
// the chunk. Null means the caller must hash the ring's bytes itself: pos is off the grid, its
// chunk is gone, the block is not whole, or the job failed. With blocks of 4, pos 8 and firstBlock
// 2, index is 0.
CDiffer::AheadChunk* CDiffer::aheadBlock(int64_t pos, int64_t& index) {
  if (pos % m_blockSize != 0) return nullptr;
  for (const auto& c : m_ahead) {
    if (pos < c->start || pos >= c->start + int64_t(c->bytes.getUsed())) continue;
    const int64_t k = pos / m_blockSize - c->firstBlock;
    if (k < 0 || pos + m_blockSize > c->start + int64_t(c->bytes.getUsed())) return nullptr;
    // Jobs are committed oldest first, so earlier chunks may be completed on the way to this one.
    // The loop gives up when there is nothing more to commit.
    while (!c->done)
      if (!m_workers->commitOldest()) break;
    if (!c->done || c->failed || size_t(k) >= c->checkSums.size()) return nullptr;
    index = k;
    return c.get();
  }
  return nullptr;
}

// The ring's free space can be split by its wrap, so a second read may be needed to fill it. A
// short read ends the filling, and the next step goes on from there.
void CDiffer::topUpFromStream() {
  for (int k = 0; k < 2; ++k) {
    const size_t want = m_ring.getContiguousFree();
    if (want == 0) return;
    const int64_t got =
        m_newDataStream->readLax(m_ring.getStorage() + m_ring.getWriteIndex(), static_cast<int64_t>(want));
    if (got < 0 || static_cast<size_t>(got) > want)
      throwInternal("Internal error in CDiffer::work_withOldData: stream read out of range.");
    m_ring.commitWrite(static_cast<size_t>(got));
    m_streamReadPos += got;
    if (static_cast<size_t>(got) < want) return;
  }
}

// Gives n bytes, starting offset bytes after the ring's front, as at most two stretches of
// storage. With a storage size of 8, read index 6, offset 1 and n 4, run1 is the one byte at index
// 7 and run2 the three at index 0. Without a wrap len2 is 0. The pointers go straight into the
// ring, so they must be used before it is refilled.
void CDiffer::ringRuns(size_t offset, size_t n, const unsigned char*& run1, int32_t& len1, const unsigned char*& run2,
                       int32_t& len2) const {
  const size_t size = m_ring.getStorageSize();
  size_t i = m_ring.getReadIndex() + offset;
  if (i >= size) i -= size;
  const size_t first = std::min(n, size - i);
  run1 = m_ring.getStorage() + i;
  len1 = static_cast<int32_t>(first);
  run2 = m_ring.getStorage();
  len2 = static_cast<int32_t>(n - first);
}

// The second run is added to the same window, so the sum covers both runs in order although they
// lie apart.
void CDiffer::checkSumOfRing(CRollingCheckSum& c, size_t offset, size_t n) const {
  const unsigned char *run1, *run2;
  int32_t len1, len2;
  ringRuns(offset, n, run1, len1, run2, len2);
  c.begin(run1, len1);
  c.enlargeWindow(run2, len2);
}

// Leaves the result in m_blockDigest, where the next call replaces it; the callers compare it
// right away.
void CDiffer::digestOfRing(size_t offset, size_t n) {
  const unsigned char *run1, *run2;
  int32_t len1, len2;
  ringRuns(offset, n, run1, len1, run2, len2);
  m_blockDigest->reset();
  m_blockDigest->update(run1, static_cast<size_t>(len1));
  if (len2 > 0) m_blockDigest->update(run2, static_cast<size_t>(len2));
  m_blockDigest->finish();
}

// Builds a bit table that turns most windows away before the costlier lookup in the block map. Two
// sums may share a bit, so a set bit proves nothing and the lookup still has to follow; a clear
// bit rules the sum out.
void CDiffer::buildCheckSumFilter() {
  const CBackupDataInfo::BlockMap& table = m_oldData->getFullSizeBlockMap();
  size_t keys = 0;
  for (const auto& entry : table) {
    (void)entry;
    ++keys;
  }
  // About 16 bits per old block, at least 2^16 and at most 2^24 in all.
  // Chosen: with one bit in 16 set, some 15 of 16 windows of new data are turned away; the
  // filter takes at most 2 MiB.
  int bits = 16;
  while (bits < 24 && (size_t(1) << bits) < 16 * keys) ++bits;
  // For 10000 distinct sums, 16 * 10000 = 160000 needs 18 bits, as 2^17 is 131072. The shift is
  // then 14, and the table has 2^18 / 64 = 4096 words.
  m_checkSumFilterShift = 32 - bits;
  m_checkSumFilter.assign((size_t(1) << bits) / 64, 0);
  for (const auto& [sum, blocks] : table) {
    // The top bits of the 32-bit product number the bit: h 130 is bit 2 of word 2, as 130 = 2 * 64
    // + 2.
    const uint32_t h = (sum * 0x9E3779B1u) >> m_checkSumFilterShift;
    m_checkSumFilter[h >> 6] |= uint64_t(1) << (h & 63);
  }
}

// One step of the search: fill the ring, slide the window until a block matches or the bytes run
// out, report the new data before the window, then the match. Afterwards the window is back at the
// ring's front, which is the state the restoring constructor insists on.
void CDiffer::workWithOldData() {
  // The filter is not part of the stored state, so the first step after a restore builds it as
  // well. Once built it has at least 1024 words and is not empty again.
  if (m_checkSumFilter.empty()) buildCheckSumFilter();
  topUp();
  const size_t count = m_ring.getCount();
  if (count < static_cast<size_t>(m_blockSize)) {
    if (!newDataAtEnd())
      throwInternal(
          "Internal error in CDiffer::work_withOldData: not enough data in diff buffer, but end of stream not "
          "reached.");
    // An empty window placed behind the remaining bytes lets consume move it back to 0 as they are
    // reported, without cutting into a window.
    m_windowStart = static_cast<int32_t>(count);
    m_windowSize = 0;
    handleNewDataWithTailSearch(static_cast<int64_t>(count));
    if (!m_ring.isEmpty())
      throwInternal("Internal error in CDiffer::work_withOldData: data remaining in buffer at end of diff.");
    m_sink->finish();
    m_finished = true;
    return;
  }

  // Size 0 means there is no window to continue, as at the start or after a match, so the checksum
  // is made anew, from the hashes made ahead where they exist.
  if (m_windowSize == 0) {
    m_windowSize = m_blockSize;
    int64_t k = 0;
    const AheadChunk* ahead = readingAhead() ? aheadBlock(m_reportedPos + m_windowStart, k) : nullptr;
    if (ahead)
      m_windowCheckSum = ahead->checkSums[size_t(k)];
    else
      checkSumOfRing(m_windowCheckSum, static_cast<size_t>(m_windowStart), static_cast<size_t>(m_windowSize));
  } else {
    // The last step ran out of bytes one position further on, with the checksum still that of the
    // window before. Now that the missing last byte is in the ring, the move can be made up for.
    m_windowCheckSum.roll(ringAt(static_cast<size_t>(m_windowStart)),
                          ringAt(static_cast<size_t>(m_windowStart) + m_windowSize - 1));
  }

  const CBackupDataInfo::BlockMap& table = m_oldData->getFullSizeBlockMap();
  const size_t digestSize = static_cast<size_t>(m_blockDigest->getSize());
  const CBackupDataBlockInfo* match = nullptr;
  size_t start = static_cast<size_t>(m_windowStart);
  const size_t windowSize = static_cast<size_t>(m_windowSize);
  while (start + windowSize <= count) {
    const uint32_t sum = m_windowCheckSum.getCheckSum();
    // The cheap filter is asked first; the map is searched only for sums that pass it.
    if (const auto* blocks = mayBeOldCheckSum(sum) ? table.find(sum) : nullptr) {
      int64_t k = 0;
      AheadChunk* ahead = readingAhead() && windowSize == size_t(m_blockSize)
                                    ? aheadBlock(m_reportedPos + int64_t(start), k)
                                    : nullptr;
      const unsigned char* digest;
      if (ahead) {
        digest = ahead->digests.getData() + size_t(k) * digestSize;
        // Tells dropConsumedAhead that the chunk was worth hashing. A looked-up digest counts even
        // if no old block turns out to equal it.
        ++ahead->used;
      } else {
        digestOfRing(start, windowSize);
        digest = m_blockDigest->getResult();
      }
      // Different contents can share a checksum, so all blocks listed under it are compared by
      // digest. The first equal one wins, which also settles duplicates in the old data.
      for (const CBackupDataBlockInfo& b : *blocks) {
        if (b.getSize() != m_windowSize)
          throwInternal(
              "Internal error in CDiffer::work_withOldData: a block in the 'full size' table does not have full "
              "size.");
        if (digestEquals(b.getDigestData(), digest, digestSize)) {
          match = &b;
          break;
        }
      }
      if (match) break;
    }
    ++start;
    // With blocks of 4 and 8 bytes in the ring, starts 0 to 4 are tested and the loop leaves with
    // start 5. Five bytes can then be reported, while three stay as the beginning of the next
    // window. The checksum is not rolled, since its next byte has not been read.
    if (start + windowSize > count) break;
    m_windowCheckSum.roll(ringAt(start), ringAt(start + windowSize - 1));
  }
  m_windowStart = static_cast<int32_t>(start);

  // Bytes before the window go out first, because the sink receives its pieces in stream order.
  // This also moves the window, and any match, to the ring's front.
  if (m_windowStart > 0) {
    handleNewDataWithTailSearch(m_windowStart);
    if (m_windowStart != 0)
      throwInternal(
          "Internal error in CDiffer::work_withOldData: window start should be 0 after handling new data before "
          "the window.");
  }
  if (match) {
    reportOldData(m_windowSize, *match);
    if (m_windowSize != 0)
      throwInternal("Internal error in CDiffer::work_withOldData: window size should be 0 after reporting new data.");
  }
}

// Reports the ring's first n bytes, looking in them for the old data's short last block, which the
// block-sized window cannot find. The first hit is taken and not more than one. If there is no
// tail, or n is smaller than it, everything goes out as new data.
void CDiffer::handleNewDataWithTailSearch(int64_t n) {
  const basq::P<CBackupDataBlockInfo> tail = m_oldData->getTailFragmentBlockInfo();
  if (tail && tail->getSize() > 0 && n >= tail->getSize()) {
    const size_t t = static_cast<size_t>(tail->getSize());
    const size_t digestSize = static_cast<size_t>(m_blockDigest->getSize());
    CRollingCheckSum c;
    checkSumOfRing(c, 0, t);
    // With n 10 and a tail of 3 bytes, i runs from 0 to 7, so the tail stays within the n bytes. A
    // hit at 4 gives 4 new bytes, the 3 old ones, and the remaining 3 as new.
    for (size_t i = 0;; ++i) {
      if (c.getCheckSum() == tail->getRollingCheckSum()) {
        digestOfRing(i, t);
        if (digestEquals(tail->getDigestData(), m_blockDigest->getResult(), digestSize)) {
          reportNewData(static_cast<int64_t>(i));
          reportOldData(static_cast<int64_t>(t), *tail);
          n -= static_cast<int64_t>(i + t);
          break;
        }
      }
      if (i + 1 + t > static_cast<size_t>(n)) break;
      c.roll(ringAt(i + 1), ringAt(i + t));
    }
  }
  reportNewData(n);
}

// Reports the ring's first n bytes without an old block and removes them. Zero is allowed and
// sends nothing, so callers need not test for an empty stretch before or after a match.
void CDiffer::reportNewData(int64_t n) {
  if (n <= 0) return;
  const unsigned char *run1, *run2;
  int32_t len1, len2;
  ringRuns(0, static_cast<size_t>(n), run1, len1, run2, len2);
  m_sink->blockDiffed(m_reportedPos, n, run1, len1, run2, len2, kNoOldBlock, kNoOldInfo);
  consume(n);
}

// Sends the bytes along with the old block, so the sink can use either. The bytes must be at the
// ring's front, and n must be the block's whole size, as a block cannot be matched in part.
void CDiffer::reportOldData(int64_t n, const CBackupDataBlockInfo& block) {
  if (n != block.getSize())
    throwInternal(
        "Internal error in CDiffer::reportOldData: size of reported region must match size of old data block.");
  const unsigned char *run1, *run2;
  int32_t len1, len2;
  ringRuns(0, static_cast<size_t>(n), run1, len1, run2, len2);
  m_sink->blockDiffed(m_reportedPos, n, run1, len1, run2, len2, &block, m_oldData);
  consume(n);
}

// Takes n reported bytes off the ring and shifts the window by as much. A window starting at 5 is
// at 0 after 5 bytes. A matched window of 4 at start 0 goes to -4, which is taken off its size,
// leaving size 0 and start 0. Taking more than the window's end would make the size negative and
// throws.
void CDiffer::consume(int64_t n) {
  m_ring.skip(static_cast<size_t>(n));
  m_reportedPos += n;
  m_windowStart -= static_cast<int32_t>(n);
  if (m_windowStart < 0) {
    m_windowSize += m_windowStart;
    m_windowStart = 0;
    if (m_windowSize < 0)
      throwInternal("Internal error in CDiffer::doneWithBufferData. Parameter 'bytes' was too big.");
  }
}

// Writes everything a later step needs, in the order the restoring constructor reads it; the two
// have to change together. It is meant for the time between two steps, when the window is at the
// ring's front.
void CDiffer::storeState(basq::IOutStream* stream) const {
  basq::CDataOutStream out(stream);
  out.writeInt32(kStateVersion);
  out.writeBool(m_oldData != nullptr);
  if (m_oldData) m_oldData->store(out);
  out.writeInt32(m_blockSize);
  // This is the end of the bytes passed to the ring or the sink, not the stream's own position.
  // Bytes read ahead lie beyond it and are read again after a restore.
  out.writeInt64(m_streamReadPos);
  out.writeBool(m_finished);
  out.writeInt32(static_cast<int32_t>(m_blockReadBuffer.getUsed()));
  if (!m_blockReadBuffer.isEmpty())
    out.write(m_blockReadBuffer.getData(), static_cast<int64_t>(m_blockReadBuffer.getUsed()));
  out.writeInt32(static_cast<int32_t>(m_ring.getCapacity()));
  const size_t count = m_ring.getCount();
  out.writeInt32(static_cast<int32_t>(count));
  if (count > 0) {
    const unsigned char *run1, *run2;
    int32_t len1, len2;
    ringRuns(0, count, run1, len1, run2, len2);
    // Written from the front of the ring, so the stored bytes are in stream order and do not
    // depend on where the storage wraps.
    out.write(run1, len1);
    if (len2 > 0) out.write(run2, len2);
  }
  m_windowCheckSum.storeState(out);
  out.writeInt32(m_windowStart);
  out.writeInt32(m_windowSize);
  out.writeInt64(m_reportedPos);
}

}  // namespace strx
