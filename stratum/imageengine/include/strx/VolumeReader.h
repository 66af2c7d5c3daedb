#pragma once
// The first stage of a volume backup: reads the volume's stream from its
// position to its end in blocks of grains, skips ranges the used-cluster
// map shows free and zeroes free clusters inside what it reads, falls back
// to sector-by-sector reading where a read error may come from bad sectors
// (counting them), and hands each block, numbered, to the next stage.

#include <cstdint>
#include <mutex>

#include "basq/Array.h"
#include "basq/Signal.h"
#include "basq/Stream.h"
#include "basq/Thread.h"
#include "strx/BackupPaceController.h"
#include "strx/BadSectorInfo.h"
#include "strx/RunOptions.h"
#include "strx/VolumeBackupPacket.h"
#include "strx/VolumeData.h"
#include "strx/VolumeInterfaces.h"

namespace strx {

class CVolumeReader : public basq::CThread {
 public:
  // Reading starts at the stream's position now. The analyzers, the
  // unpause signal and the pace controller may be null.
  CVolumeReader(basq::IInStream* stream, IVolumeFreeSpaceAnalyzer* freeSpace, IVolumeBadClusterAnalyzer* badClusters,
                IVolumeBackupPacketQueue* output, basq::CSignal* unpause, int32_t grainSize, int32_t grainCountPerBlock,
                int32_t maxIdleBlocks, IPaceController* pace);
  ~CVolumeReader() override;

  // Just past the last block read; with freeBytes, the free bytes before it.
  int64_t getCurrPosition(int64_t* freeBytes = nullptr) const;
  // The counts of the last run that ended normally.
  CBadSectorInfo getBadSectorInfo() const;

  // The run's test hooks, told "read" after each block of bytes read from
  // the volume; before the start. May be null.
  void setRunHooks(basq::P<IRunHooks> hooks) { m_hooks = std::move(hooks); }

  // False when the block's read error is to be passed on.
  bool readDataWithBadSectors(unsigned char* buffer, int64_t start, int64_t length, CBadSectorInfo& record);

 protected:
  void runImpl() override;

 private:
  bool offer(CVolumeBackupPacket* packet);

  basq::P<basq::IInStream> m_stream;
  basq::P<IVolumeFreeSpaceAnalyzer> m_freeSpace;
  basq::P<IVolumeBadClusterAnalyzer> m_badClusters;
  basq::P<IVolumeBackupPacketQueue> m_output;
  basq::P<basq::CSignal> m_unpause;
  basq::P<IPaceController> m_pace;
  basq::P<IRunHooks> m_hooks;
  int32_t m_grainSize, m_grainCount;
  int64_t m_blockSize;
  int64_t m_positionAlign = 1, m_bufferAlign = 1;
  basq::P<CVolumeDataPool> m_pool;
  int64_t m_nextSequenceNumber = 0;

  mutable std::mutex m_positionMutex;
  int64_t m_currPosition = 0;
  int64_t m_freeBytes = 0;

  basq::TArray<int64_t> m_badClusterPositions;

  mutable std::mutex m_badSectorMutex;
  CBadSectorInfo m_badSectorInfo;
};

}  // namespace strx
