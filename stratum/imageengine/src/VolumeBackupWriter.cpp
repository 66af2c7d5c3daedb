/*
 * Takes backup packets from a queue on a thread, puts them back into sequence and writes their
 * grains and hashes to a sink. The initial pass writes grains strictly one after the other and
 * continues after the hashes already stored. The diff passes collect blocks into batches and
 * overwrite grains in place, marking the hashes as in progress before the data changes. In each
 * flush the data goes out before the hashes that describe it, and the finished signal is set only
 * after the last flush.
 */
#include "strx/VolumeBackupWriter.h"

#include "basq/Error.h"

namespace strx {

using basq::toString;

CVolumeBackupWriterBase::CVolumeBackupWriterBase(IVolumeBackupPacketQueue* input, basq::CSignal* unpause,
                                                 basq::CSignal* finished, int64_t grainSize, IPaceController* pace)
    : m_input(input), m_unpause(unpause), m_finished(finished), m_grainSize(grainSize), m_pace(pace) {
  setThreadName(u"strx.volumeBackupWriterBase");
}

CVolumeBackupWriterBase::~CVolumeBackupWriterBase() { stop(true); }

void CVolumeBackupWriterBase::runImpl() {
  while (checkContinue()) {
    // Every wait of a stage lasts at most a second, so a stop is honoured within about a second.
    if (m_unpause && !m_unpause->wait(int64_t(1000))) continue;
    basq::P<CVolumeBackupPacket> packet = m_input->waitAndRemove(1000);
    if (!packet) continue;
    const int64_t n = packet->getSequenceNumber();
    // Packets may arrive out of order. If 5 is expected and 6, 7, 5 arrive, 6 and 7 are postponed;
    // 5 is handled at once and the two others follow from the list. A number below the expected
    // one was already handled, so it is an error.
    if (n == m_nextSequenceNumber) {
      handlePacket(*packet);
      // Lets go of this packet before the postponed ones are worked through, which can take a
      // while.
      packet = nullptr;
      tryHandlePostponedPackets();
    } else if (n < m_nextSequenceNumber) {
      throw basq::CError("Internal error in CVolumeBackupWriterBase. Received backwards sequence number (got: " +
                         toString(n) + ", expected: " + toString(m_nextSequenceNumber) + ")");
    } else {
      m_postponed.push_back(packet);
    }
    if (m_pace) m_pace->waitIfNecessary();
  }
}

void CVolumeBackupWriterBase::handlePacket(CVolumeBackupPacket& packet) {
  if (auto* block = dynamic_cast<CVolumeData*>(&packet)) {
    if (m_errorFaker) m_errorFaker->onBeforeWriteVolumeData(int32_t(int64_t(block->getGrainCount()) * m_grainSize));
    handleVolumeData(*block);
  } else if (auto* end = dynamic_cast<CVolumeBackupEndOfStream*>(&packet)) {
    handleEndOfStream(*end);
  }
  // Advanced only after the handler returns, so a packet whose handler throws is not counted as
  // done. A packet of neither type is counted without further action.
  m_nextSequenceNumber = packet.getSequenceNumber() + 1;
}

// Searches the whole list again after each packet, because the list is in order of arrival, not of
// number. It ends when the next number has not arrived yet. A duplicate of a handled packet shows
// up here as a number that is too low.
void CVolumeBackupWriterBase::tryHandlePostponedPackets() {
  for (;;) {
    if (m_postponed.empty()) return;
    auto match = m_postponed.end();
    for (auto it = m_postponed.begin(); it != m_postponed.end(); ++it) {
      const int64_t n = (*it)->getSequenceNumber();
      if (n == m_nextSequenceNumber) {
        match = it;
        break;
      }
      if (n < m_nextSequenceNumber)
        throw basq::CError(
            "Internal error in CVolumeBackupWriterBase: postponed packet has backwards sequence number (seqNum: " +
            toString(n) + ", nextSeqNum: " + toString(m_nextSequenceNumber) + ")");
    }
    if (match == m_postponed.end()) return;
    // Pause and stop are honoured between postponed packets too. The wait comes before the packet
    // is taken out, so a stop leaves it in the list.
    if (!doWaiting()) return;
    basq::P<CVolumeBackupPacket> packet = *match;
    m_postponed.erase(match);
    handlePacket(*packet);
  }
}

void CVolumeBackupWriterBase::handleEndOfStream(CVolumeBackupEndOfStream&) { m_finished->set(); }

// Returns true when work may go on and false on a stop. Without an unpause signal there is nothing
// to wait for.
bool CVolumeBackupWriterBase::doWaiting() {
  if (!checkContinue()) return false;
  if (!m_unpause) return true;
  while (checkContinue())
    if (m_unpause->wait(int64_t(1000))) return true;
  return false;
}

const basq::TBuffer<unsigned char>& CVolumeBackupWriterBase::grainDataToWrite(const CVolumeGrain& grain) {
  const basq::TBuffer<unsigned char>& aux = *grain.getPrepareAuxBuffer();
  // A filled auxiliary buffer holds the prepared form of the grain and is used as it is; otherwise
  // the valid bytes are copied to m_scratch. The next call may overwrite m_scratch, so the result
  // must be used up before then.
  if (!aux.isEmpty()) return aux;
  m_scratch.assign(grain.getGrainData(), size_t(grain.getValidGrainDataBytes()));
  return m_scratch;
}

// ---- initial pass

CVolumeBackupWriter_Full_InitialPass::CVolumeBackupWriter_Full_InitialPass(IVolumeBackupPacketQueue* input,
                                                                           basq::CSignal* unpause,
                                                                           basq::CSignal* finished,
                                                                           IVolumeBackupDestDataSink* sink,
                                                                           int64_t volumeSize, IPaceController* pace)
    : CVolumeBackupWriterBase(input, unpause, finished, sink->getGrainSizeBytes(), pace), m_sink(sink),
      m_volumeSize(volumeSize) {
  setThreadName(u"strx.volumeBackupWriter_full_initialPass");
  // The number of stored hashes tells where to go on: with 100 hashes and grains of 65536 bytes,
  // the next grain is expected at 6553600. This works because flush sends data out before hashes,
  // so a stored hash stands for data already flushed. Both sink positions are set here once, and
  // the writes then follow on without seeking.
  const int64_t stored = sink->getStoredHashCount();
  m_nextExpectedPosition = stored * m_grainSize;
  sink->setHashCachingEnabled(true);
  sink->seekToHash_CacheIsEmpty(stored);
  sink->seekData(m_nextExpectedPosition);
  m_flushedPosition = m_nextExpectedPosition;
}

int64_t CVolumeBackupWriter_Full_InitialPass::getNextExpectedGrainPosition() const {
  std::lock_guard<std::recursive_mutex> l(m_mutex);
  return m_nextExpectedPosition;
}

void CVolumeBackupWriter_Full_InitialPass::handleVolumeData(CVolumeData& block) {
  std::lock_guard<std::recursive_mutex> l(m_mutex);
  for (int32_t i = 0; i < block.getGrainCount(); ++i) {
    const CVolumeGrain& grain = *block.getGrain(i);
    const int64_t p = block.getPosition() + int64_t(i) * m_grainSize;
    const int64_t g = p / m_grainSize;
    // The writes below go to wherever the sink stands, so a gap or a repeated grain would shift
    // all later data and hashes.
    if (p != m_nextExpectedPosition)
      throw basq::CError(
          "Internal error in CVolumeBackupWriter_Full_InitialPass: received a grain with an unexpected position.",
          basq::String(), -1,
          {{"destStorageInfo", m_sink->getStorageInfo()},
           {"diskGrainIndex", toString(g)},
           {"expectedGrainPosition", toString(m_nextExpectedPosition)},
           {"grainPosition", toString(p)}});
    const bool skipped = grain.hasFlag(CVolumeGrain::flagSkipped);
    // Only the start of the grain counts. With grains of 65536 bytes and a volume of 100000, the
    // grain at 65536 is still written, while the one at 131072 must carry the skip flag. A skipped
    // grain past the end writes nothing but still moves the expected position.
    if (p < m_volumeSize) {
      if (skipped)
        throw basq::CError("Internal error in CVolumeBackupWriter_Full_InitialPass: grains with 'skipped' flag are not "
                           "supported by this writer.",
                           basq::String(), -1,
                           {{"destStorageInfo", m_sink->getStorageInfo()}, {"diskGrainIndex", toString(g)}});
      m_sink->writePreparedGrainData(grainDataToWrite(grain), grain.hasFlag(CVolumeGrain::flagZero));
      m_sink->writeHash(*grain.getHashBuffer());
    } else if (!skipped) {
      throw basq::CError(
          "Internal error in CVolumeBackupWriter_Full_InitialPass: got grain beyond volume size without skip flag.",
          basq::String(), -1,
          {{"destStorageInfo", m_sink->getStorageInfo()},
           {"diskGrainIndex", toString(g)},
           {"grainPos", toString(p)},
           {"volumeSize", toString(m_volumeSize)}});
    }
    m_nextExpectedPosition = p + m_grainSize;
  }
  stepReached(m_hooks, "block");
  if (m_nextExpectedPosition - m_flushedPosition >= kFlushIntervalBytes) flush();
}

void CVolumeBackupWriter_Full_InitialPass::flush() {
  std::lock_guard<std::recursive_mutex> l(m_mutex);
  // Data first: if the process stops between the two flushes, some hashes are missing and their
  // grains are written again on resume. The other way round, a hash could be stored for data that
  // never arrived.
  m_sink->flushData();
  stepReached(m_hooks, "data");
  m_sink->flushHashes();
  stepReached(m_hooks, "hashes");
  m_flushedPosition = m_nextExpectedPosition;
}

void CVolumeBackupWriter_Full_InitialPass::handleEndOfStream(CVolumeBackupEndOfStream& packet) {
  // The signal set by the base class tells others that the pass is done, so everything must be
  // flushed by then.
  flush();
  CVolumeBackupWriterBase::handleEndOfStream(packet);
}

// ---- diff passes

CVolumeBackupWriterDiffPassBase::CVolumeBackupWriterDiffPassBase(IVolumeBackupPacketQueue* input,
                                                                 basq::CSignal* unpause, basq::CSignal* finished,
                                                                 IVolumeBackupDestDataSink* sink, IPaceController* pace)
    : CVolumeBackupWriterBase(input, unpause, finished, sink->getGrainSizeBytes(), pace), m_sink(sink) {
  setThreadName(u"strx.volumeBackupWriterDiffPassBase");
  // The diff passes jump between hash positions with calls that require an empty cache, so hashes
  // may not be held back.
  sink->setHashCachingEnabled(false);
  m_batchLimit = input->getMaxItemCount();
}

void CVolumeBackupWriterDiffPassBase::handleVolumeData(CVolumeData& block) {
  std::lock_guard<std::recursive_mutex> l(m_mutex);
  m_batch.emplace_back(&block);
  // Blocks are held back only while the batch has room and the queue has more to offer. With a
  // limit of 8, three blocks are flushed at once if the queue is empty.
  if (int32_t(m_batch.size()) < m_batchLimit && m_input->getItemCount() != 0) return;
  flush();
}

void CVolumeBackupWriterDiffPassBase::handleEndOfStream(CVolumeBackupEndOfStream& packet) {
  flush();
  CVolumeBackupWriterBase::handleEndOfStream(packet);
}

template <class F>
void CVolumeBackupWriterDiffPassBase::forEachBatchGrain(F f) {
  for (const auto& block : m_batch)
    for (int32_t i = 0; i < block->getGrainCount(); ++i) {
      CVolumeGrain& grain = *block->getGrain(i);
      // Skipped grains are left out of every step of a flush, so their data and hashes stay as
      // they are.
      if (grain.hasFlag(CVolumeGrain::flagSkipped)) continue;
      const int64_t p = block->getPosition() + int64_t(i) * m_grainSize;
      f(grain, p / m_grainSize, p);
    }
}

void CVolumeBackupWriterDiffPassBase::markHashesInProgressForBatch() {
  int64_t first = -1, count = 0;
  forEachBatchGrain([&](CVolumeGrain&, int64_t g, int64_t) {
    // Joins neighbouring grains into one call: grains 4, 5, 6 and 9 give the ranges (4, 3) and (9,
    // 1). A skipped grain in between also ends a range.
    if (count > 0 && g == first + count) {
      ++count;
      return;
    }
    if (count > 0) m_sink->markHashRangeInProgress_CacheIsEmpty(first, count);
    first = g;
    count = 1;
  });
  // The last range has no successor to close it, so it is sent here; an empty batch sends none.
  if (count > 0) m_sink->markHashRangeInProgress_CacheIsEmpty(first, count);
}

void CVolumeBackupWriterDiffPassBase::writeGrainDataForBatch() {
  forEachBatchGrain([&](CVolumeGrain& grain, int64_t, int64_t p) {
    // A batch can have gaps, so each grain sets its own position.
    m_sink->seekData(p);
    m_sink->writePreparedGrainData(grainDataToWrite(grain), grain.hasFlag(CVolumeGrain::flagZero));
  });
}

void CVolumeBackupWriterDiffPassBase::writeRealHashesForBatch() {
  forEachBatchGrain([&](CVolumeGrain& grain, int64_t g, int64_t) {
    m_sink->seekToHash_CacheIsEmpty(g);
    m_sink->writeHash(*grain.getHashBuffer());
  });
}

CVolumeBackupWriter_Full_SecondaryPass::CVolumeBackupWriter_Full_SecondaryPass(IVolumeBackupPacketQueue* input,
                                                                               basq::CSignal* unpause,
                                                                               basq::CSignal* finished,
                                                                               IVolumeBackupDestDataSink* sink,
                                                                               IPaceController* pace)
    : CVolumeBackupWriterDiffPassBase(input, unpause, finished, sink, pace) {
  setThreadName(u"strx.volumeBackupWriter_full_secondaryPass");
}

void CVolumeBackupWriter_Full_SecondaryPass::flush() {
  std::lock_guard<std::recursive_mutex> l(m_mutex);
  // The marks must be stored before the data changes. If the pass stops halfway, the grains in
  // doubt carry the mark instead of an old hash that looks valid beside new data. The real hashes
  // replace the marks once the data is flushed, and the batch is emptied only after all steps have
  // succeeded.
  markHashesInProgressForBatch();
  m_sink->flushHashes();
  stepReached(m_hooks, "marked");
  writeGrainDataForBatch();
  m_sink->flushData();
  stepReached(m_hooks, "data");
  writeRealHashesForBatch();
  m_sink->flushHashes();
  stepReached(m_hooks, "hashes");
  m_batch.clear();
}

CVolumeBackupWriter_ReverseIncremental::CVolumeBackupWriter_ReverseIncremental(IVolumeBackupPacketQueue* input,
                                                                               basq::CSignal* unpause,
                                                                               basq::CSignal* finished,
                                                                               IVolumeBackupDestDataSink* sink,
                                                                               IPaceController* pace)
    : CVolumeBackupWriterDiffPassBase(input, unpause, finished, sink, pace) {
  setThreadName(u"strx.volumeBackupWriter_reverseIncremental");
  // Each flush saves old grains to the previous revision, so a sink without one is refused before
  // work starts.
  if (!sink->hasPrevRevision())
    throw basq::CError("Internal error: CVolumeBackupWriter_ReverseIncremental constructed with a dest sink that does "
                       "not have prev disk access.");
  sink->setContentIDUpdatesEnabled(false);
}

void CVolumeBackupWriter_ReverseIncremental::preparePrevRevisionGrainsForBatch() {
  forEachBatchGrain([&](CVolumeGrain&, int64_t g, int64_t) {
    m_sink->preparePrevRevisionGrainBeforeOverwritingCurrentRevisionGrain(g);
  });
}

void CVolumeBackupWriter_ReverseIncremental::flush() {
  std::lock_guard<std::recursive_mutex> l(m_mutex);
  markHashesInProgressForBatch();
  m_sink->flushHashes();
  stepReached(m_hooks, "marked");
  // The step that the secondary pass does not have: the previous revision gets its own copy of
  // each grain, and that copy is flushed before the current grain is overwritten. If the data were
  // written first, a stop in between could lose the old content for good.
  preparePrevRevisionGrainsForBatch();
  m_sink->flushPrevRevisionData();
  stepReached(m_hooks, "previous");
  writeGrainDataForBatch();
  m_sink->flushData();
  stepReached(m_hooks, "data");
  writeRealHashesForBatch();
  m_sink->flushHashes();
  stepReached(m_hooks, "hashes");
  m_batch.clear();
}

}  // namespace strx
