#include "strx/VolumeReader.h"

#include <algorithm>
#include <cstring>

#include "basq/Error.h"
#include "basq/Log.h"
#include "strx/VolumeBackupWriter.h"

namespace strx {

using basq::toString;

CVolumeReader::CVolumeReader(basq::IInStream* stream, IVolumeFreeSpaceAnalyzer* freeSpace,
                             IVolumeBadClusterAnalyzer* badClusters, IVolumeBackupPacketQueue* output,
                             basq::CSignal* unpause, int32_t grainSize, int32_t grainCountPerBlock,
                             int32_t maxIdleBlocks, IPaceController* pace)
    : m_stream(stream), m_freeSpace(freeSpace), m_badClusters(badClusters), m_output(output), m_unpause(unpause),
      m_pace(pace), m_grainSize(grainSize), m_grainCount(grainCountPerBlock),
      m_blockSize(int64_t(grainSize) * grainCountPerBlock) {
  setThreadName(u"strx.volumeReader");
  int64_t best = 1;
  basq::IAlignedStreamBase::getAlignInfo(stream, m_positionAlign, m_bufferAlign, best);
  if (grainSize < 1)
    throw basq::CInvalidArgError("CVolumeReader constructor", "grainSize must be > 0",
                                 {{"grainSize", toString(grainSize)}});
  if (grainCountPerBlock < 1)
    throw basq::CInvalidArgError("CVolumeReader constructor", "grainCountPerBlock must be > 0",
                                 {{"grainCountPerBlock", toString(grainCountPerBlock)}});
  const int64_t start = stream->getPosition();
  m_currPosition = start;
  if (start > 0 && m_freeSpace) m_freeBytes = m_freeSpace->zeroOutFreeParts(0, start, nullptr);
  if (m_blockSize % m_positionAlign != 0)
    throw basq::CError(
        "Internal error: cannot read from volume because requested block size does not conform to the streams "
        "alignment requirements.",
        basq::String(), -1, {{"blockSize", toString(m_blockSize)}, {"positionAlign", toString(m_positionAlign)}});
  m_pool = new CVolumeDataPool(grainSize, grainCountPerBlock, m_bufferAlign, maxIdleBlocks);
}

CVolumeReader::~CVolumeReader() { stop(true); }

int64_t CVolumeReader::getCurrPosition(int64_t* freeBytes) const {
  std::lock_guard<std::mutex> l(m_positionMutex);
  if (freeBytes) *freeBytes = m_freeBytes;
  return m_currPosition;
}

CBadSectorInfo CVolumeReader::getBadSectorInfo() const {
  std::lock_guard<std::mutex> l(m_badSectorMutex);
  return m_badSectorInfo;
}

bool CVolumeReader::offer(CVolumeBackupPacket* packet) {
  // Every wait of a stage lasts at most a second, so a stop is honoured within about a second.
  while (checkContinue())
    if (m_output->waitAndAdd(packet, 1000)) return true;
  return false;
}

void CVolumeReader::runImpl() {
  CBadSectorInfo local;
  int64_t p = m_stream->getPosition();
  const int64_t length = m_stream->getLength();
  for (;;) {
    if (m_unpause) {
      bool go = true;
      while (!m_unpause->wait(int64_t(1000)))
        if (!checkContinue()) {
          go = false;
          break;
        }
      if (!go || !checkContinue()) break;
    }
    basq::P<CVolumeData> block = m_pool->checkOutItem();
    block->reset();
    block->setPosition(p);
    basq::TBuffer<unsigned char>& buffer = *block->getGrainDataBuffer();
    buffer.setUsed(size_t(m_blockSize));
    const int64_t valid = std::max<int64_t>(0, std::min(m_blockSize, length - p));
    int64_t blockFree = 0;
    if (m_freeSpace && valid > 0 && m_freeSpace->isRangeFree(p, valid)) {
      m_stream->seek(p + valid);
      std::memset(buffer.getData(), 0, size_t(valid));
      for (int32_t i = 0; i < m_grainCount; ++i)
        block->getGrain(i)->setFlags(CVolumeGrain::flagFree | CVolumeGrain::flagZero);
      blockFree = valid;
    } else if (valid > 0) {
      try {
        m_stream->read(buffer.getData(), valid);
      } catch (const basq::CError& e) {
        if (!basq::couldBeBadDiskSectorError(e)) throw;
        basq::logWarning(e, "CVolumeReader: got an error that might indicate bad sectors on the disk in interval " +
                                toString(p) + ":" + toString(p + valid) + ". Reading sector by sector.");
        if (!readDataWithBadSectors(buffer.getData(), p, valid, local)) throw;
      }
      stepReached(m_hooks, "read");
      if (m_freeSpace) blockFree = m_freeSpace->zeroOutFreeParts(p, valid, buffer.getData());
    }
    if (valid < m_blockSize) {
      std::memset(buffer.getData() + valid, 0, size_t(m_blockSize - valid));
      for (int64_t i = (valid + m_grainSize - 1) / m_grainSize; i < m_grainCount; ++i)
        block->getGrain(int32_t(i))->setFlags(CVolumeGrain::flagSkipped | CVolumeGrain::flagZero);
    }
    buffer.setUsed(size_t(valid));
    block->setSequenceNumber(m_nextSequenceNumber++);
    if (!offer(block)) break;
    block = nullptr;
    p += valid;
    {
      std::lock_guard<std::mutex> l(m_positionMutex);
      m_currPosition = p;
      m_freeBytes += blockFree;
    }
    if (!checkContinue()) break;
    if (m_pace) {
      m_pace->waitIfNecessary();
      if (!checkContinue()) break;
    }
    if (m_stream->isEndOfStream()) {
      basq::P<CVolumeBackupPacket> end = new CVolumeBackupEndOfStream(m_nextSequenceNumber++);
      offer(end);
      break;
    }
  }
  std::lock_guard<std::mutex> l(m_badSectorMutex);
  m_badSectorInfo = local;
}

bool CVolumeReader::readDataWithBadSectors(unsigned char* buffer, int64_t start, int64_t length,
                                           CBadSectorInfo& record) {
  m_badClusterPositions.clear();
  bool listExists = false;
  int64_t clusterSize = 0;
  if (m_badClusters) {
    listExists = m_badClusters->tryGetBadClusterPositions(start, start + length, m_badClusterPositions);
    clusterSize = m_badClusters->getClusterSize();
  }
  int64_t known = 0;
  for (int64_t x = start; x < start + length; x += m_positionAlign) {
    const int64_t step = std::min(m_positionAlign, start + length - x);
    try {
      m_stream->seek(x);
    } catch (const basq::CError& e) {
      basq::logError(e, "Seek to " + toString(x) + " failed. Assuming not a bad sector error and letting initial "
                                                   "error through.");
      return false;
    }
    try {
      m_stream->read(buffer + (x - start), step);
    } catch (const basq::CError& e) {
      if (!basq::couldBeBadDiskSectorError(e)) return false;
      std::memset(buffer + (x - start), 0, size_t(step));
      bool isKnown = false;
      for (const int64_t c : m_badClusterPositions)
        if (c <= x && x < c + clusterSize) {
          isKnown = true;
          break;
        }
      if (isKnown) {
        ++known;
        record.setKnownCount(record.getKnownCount() + 1);
      } else if (listExists) {
        basq::logError(e, "Probable unknown bad sector at " + toString(x) + ".");
        record.setUnknownCount(record.getUnknownCount() + 1);
      } else {
        basq::logError(e, "Probable bad sector (unknown or known) at " + toString(x) + ".");
        record.setUndeterminedCount(record.getUndeterminedCount() + 1);
      }
    }
  }
  basq::logWarning("Found " + toString(known) + " known bad sectors in this interval");
  m_stream->seek(start + length);
  return true;
}

}  // namespace strx
