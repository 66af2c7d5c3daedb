/*
 * Classifies the grains of each block as zero or data, hashes them on several workers, and passes
 * the block on to the next queue. The differ adds a comparison with the hashes of an earlier
 * backup: it flags equal grains as skipped and drops blocks in which every grain was equal. As
 * dropped blocks leave gaps, it renumbers what it sends on. Its hash reader advances by one hash
 * per grain, so blocks must arrive in sequence and without holes.
 */
#include "strx/VolumeDataAnalyzer.h"

#include <algorithm>
#include <cstring>

#include "BlockWorkers.h"
#include "basq/Error.h"
#include "reliq/Digests.h"
#include "strx/CompressEncrypt.h"

namespace strx {

using basq::toString;

CVolumeDataAnalyzer::CVolumeDataAnalyzer(IVolumeBackupPacketQueue* input, IVolumeBackupPacketQueue* output,
                                         basq::CSignal* unpause, int32_t grainSize, int32_t threads)
    : m_grainSize(grainSize), m_input(input), m_output(output), m_unpause(unpause) {
  setThreadName(u"strx.volumeDataAnalyzer");
  // A digest holds running state, so each worker needs its own. A thread count of zero or less
  // still gives one.
  for (int32_t i = 0; i < std::max(1, threads); ++i) m_digests.push_back(reliq::CDigestType_MD5().createDigest());
  reliq::IDigest& digest = *m_digests[0];
  if (digest.getSize() != getGrainHashSize())
    throw basq::CError("Internal error: CVolumeDataAnalyzer actual hash size is not the same as the statically "
                       "predicted one (actual: " +
                       toString(digest.getSize()) + ", expected: " + toString(getGrainHashSize()) + ")");
  m_zeros.setUsed(size_t(grainSize > 0 ? grainSize : 0));
  digest.reset();
  digest.update(m_zeros.getData(), m_zeros.getUsed());
  // The hash of a full zero grain is computed once here, so zero grains need no hashing later.
  digest.finish();
  m_zeroGrainHash.assign(digest.getResult(), size_t(getGrainHashSize()));
  m_workers = std::make_unique<CBlockWorkers>(m_digests.size(), [this](size_t part, int32_t first, int32_t end) {
    analyzeGrains(*m_digests[part], *m_current, first, end);
  });
}

CVolumeDataAnalyzer::~CVolumeDataAnalyzer() { stop(true); }

// m_current hands the block to the workers and is set only while they run, so this must not be
// called from two threads at once.
void CVolumeDataAnalyzer::analyzeVolumeData(CVolumeData& block) {
  m_current = &block;
  m_workers->run(block.getGrainCount());
  m_current = nullptr;
}

// Handles the grains from first up to, but not including, end. The workers share m_zeros and
// m_zeroGrainHash, which are only read here.
void CVolumeDataAnalyzer::analyzeGrains(reliq::IDigest& digest, CVolumeData& block, int32_t first, int32_t end) {
  for (int32_t i = first; i < end; ++i) {
    CVolumeGrain& grain = *block.getGrain(i);
    uint32_t flags = grain.getFlags();
    // A skipped grain gets no hash; its hash buffer stays as it was.
    if (flags & CVolumeGrain::flagSkipped) continue;
    const int32_t valid = grain.getValidGrainDataBytes();
    // The data is scanned only if neither flag is set yet, so a source that knows the answer saves
    // the scan.
    if (!(flags & (CVolumeGrain::flagZero | CVolumeGrain::flagData)))
      flags |= isDataZero(grain.getGrainData(), valid) ? CVolumeGrain::flagZero : CVolumeGrain::flagData;
    basq::TBuffer<unsigned char>& hash = *grain.getHashBuffer();
    if (flags & CVolumeGrain::flagZero) {
      hash.assign(m_zeroGrainHash.getData(), m_zeroGrainHash.getUsed());
    } else {
      digest.reset();
      digest.update(grain.getGrainData(), size_t(valid));
      // A short grain is hashed as if padded with zeros to full size: 1000 valid bytes of 4096 are
      // followed by 3096 from m_zeros. This is also why a short zero grain can share the
      // precomputed hash.
      if (valid < m_grainSize) digest.update(m_zeros.getData(), size_t(m_grainSize - valid));
      digest.finish();
      hash.assign(digest.getResult(), size_t(getGrainHashSize()));
    }
    grain.setFlags(flags);
  }
}

bool CVolumeDataAnalyzer::handleVolumeData(CVolumeData& block) {
  analyzeVolumeData(block);
  return true;
}

bool CVolumeDataAnalyzer::handleNonVolumeDataPacket(CVolumeBackupPacket&) { return true; }

void CVolumeDataAnalyzer::runImpl() {
  while (checkContinue()) {
    // Every wait of a stage lasts at most a second, so a stop is honoured within about a second.
    if (m_unpause && !m_unpause->wait(int64_t(1000))) continue;
    basq::P<CVolumeBackupPacket> packet = m_input->waitAndRemove(1000);
    if (!packet) continue;
    auto* block = dynamic_cast<CVolumeData*>(packet.get());
    // A handler that returns false drops the packet, which then never reaches the output queue.
    if (!(block ? handleVolumeData(*block) : handleNonVolumeDataPacket(*packet))) continue;
    // A full output queue is retried until it has room. On a stop the packet is given up.
    while (checkContinue())
      if (m_output->waitAndAdd(packet, 1000)) break;
  }
}

CVolumeDataAnalyzerAndDiffer::CVolumeDataAnalyzerAndDiffer(IVolumeBackupPacketQueue* input,
                                                           IVolumeBackupPacketQueue* output, basq::CSignal* unpause,
                                                           int32_t grainSize, IVolumeGrainHashReader* hashReader,
                                                           int32_t threads)
    : CVolumeDataAnalyzer(input, output, unpause, grainSize, threads), m_hashReader(hashReader) {}

int64_t CVolumeDataAnalyzerAndDiffer::getThrownAwayStreakSkippedPackageStreakGrainCount() const {
  std::lock_guard<std::mutex> l(m_mutex);
  return m_streakGrainCount;
}

// Other packets take their number from the same counter as the blocks, so the output sequence
// stays without gaps. They don't advance m_expectedInput.
bool CVolumeDataAnalyzerAndDiffer::handleNonVolumeDataPacket(CVolumeBackupPacket& packet) {
  packet.setSequenceNumber(m_nextOutput++);
  return true;
}

bool CVolumeDataAnalyzerAndDiffer::handleVolumeData(CVolumeData& block) {
  if (block.getSequenceNumber() != m_expectedInput)
    throw basq::CError("Internal error in CVolumeDataAnalyzerAndDiffer. Input sequence number not the expected one "
                       "(got: " +
                       toString(block.getSequenceNumber()) + ", expected: " + toString(m_expectedInput) + ")");
  ++m_expectedInput;
  analyzeVolumeData(block);
  int32_t unchanged = 0;
  for (int32_t i = 0; i < block.getGrainCount(); ++i) {
    CVolumeGrain& grain = *block.getGrain(i);
    const int64_t position = block.getPosition() + int64_t(i) * m_grainSize;
    // The first grain sets the starting position; from there on each grain must follow directly on
    // the one before.
    if (m_expectedGrainPosition == -1)
      m_expectedGrainPosition = position;
    else if (position != m_expectedGrainPosition)
      throw basq::CError("Internal error in CVolumeDataAnalyzerAndDiffer. Grain positionist not the expected one "
                         "(got: " +
                         toString(position) + ", expected: " + toString(m_expectedGrainPosition) + ")");
    if (m_moreHashes) {
      // A hash is read for skipped grains too, since leaving one out would compare all later
      // grains with the wrong hash.
      if (m_hashReader->tryReadHash(m_previousHash)) {
        // Grains past the volume's end carry no hash and never count as
        // unchanged.
        const basq::TBuffer<unsigned char>& hash = *grain.getHashBuffer();
        if (!grain.hasFlag(CVolumeGrain::flagSkipped) && hash.getUsed() == m_previousHash.getUsed() &&
            std::memcmp(hash.getData(), m_previousHash.getData(), hash.getUsed()) == 0) {
          grain.setFlags(grain.getFlags() | CVolumeGrain::flagSkipped);
          ++unchanged;
        }
      } else {
        // A failed read may only mean that this grain has no stored hash, so the reader is asked
        // before comparing stops for good.
        m_moreHashes = m_hashReader->mightHaveMoreHashes();
      }
    }
    m_expectedGrainPosition += m_grainSize;
  }
  std::lock_guard<std::mutex> l(m_mutex);
  // Grains that arrived already skipped don't count as unchanged, so a block containing one is
  // still sent on.
  if (unchanged == block.getGrainCount()) {
    m_streakGrainCount += unchanged;
    return false;
  }
  m_streakGrainCount = 0;
  // Numbers are given only to blocks that go on: if 5, 6 and 7 arrive, 6 is dropped and the next
  // output number is 5, they leave as 5 and 6.
  block.setSequenceNumber(m_nextOutput++);
  return true;
}

}  // namespace strx
