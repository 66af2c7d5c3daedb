#pragma once
// The last stage of a volume backup: takes packets strictly in sequence
// number order, writes grains and grain hashes through a destination sink
// and sets the pipeline's finished signal once it has handled the end of
// the stream (then waits for packets until stopped).
//
// The flush orders keep three promises on storage: no real hash of a grain
// whose new data is not flushed; the hashes of grains being rewritten are
// marked in progress before any of their data changes; (reverse
// incremental) the previous revision holds a grain's old content before
// the new disk's copy of it is overwritten.

#include <cstdint>
#include <list>
#include <mutex>
#include <vector>

#include "basq/Buffer.h"
#include "basq/Signal.h"
#include "basq/Thread.h"
#include "strx/BackupErrorFaker.h"
#include "strx/BackupPaceController.h"
#include "strx/RunOptions.h"
#include "strx/VolumeBackupDestDataSink.h"
#include "strx/VolumeBackupPacket.h"
#include "strx/VolumeData.h"

namespace strx {

class CVolumeBackupWriterBase : public basq::CThread {
 public:
  CVolumeBackupWriterBase(IVolumeBackupPacketQueue* input, basq::CSignal* unpause, basq::CSignal* finished,
                          int64_t grainSize, IPaceController* pace);
  ~CVolumeBackupWriterBase() override;

  void setErrorFaker(IBackupErrorFaker* faker) { m_errorFaker = faker; }
  int64_t getNextSequenceNumber() const { return m_nextSequenceNumber; }

  // The run's test hooks, which stop a process between the steps of the
  // flush orders: told on the writer's thread after each step ("block"
  // after a block of the initial pass; "marked", "previous", "data",
  // "hashes" after the flushes of those). Before the start; may be null.
  void setRunHooks(basq::P<IRunHooks> hooks) { m_hooks = std::move(hooks); }

 protected:
  void runImpl() override;
  virtual void handleVolumeData(CVolumeData& block) = 0;
  // Sets the finished signal.
  virtual void handleEndOfStream(CVolumeBackupEndOfStream& packet);

  // False when told to stop; else waits for the unpause signal.
  bool doWaiting();
  void handlePacket(CVolumeBackupPacket& packet);
  void tryHandlePostponedPackets();

  // The bytes to store for a grain: its prepared form, or its own bytes
  // (copied into scratch, as the disk takes whole buffers).
  const basq::TBuffer<unsigned char>& grainDataToWrite(const CVolumeGrain& grain);

  basq::P<IVolumeBackupPacketQueue> m_input;
  basq::P<basq::CSignal> m_unpause, m_finished;
  int64_t m_grainSize;
  basq::P<IPaceController> m_pace;
  int64_t m_nextSequenceNumber = 0;
  std::list<basq::P<CVolumeBackupPacket>> m_postponed;
  basq::P<IBackupErrorFaker> m_errorFaker;
  basq::P<IRunHooks> m_hooks;

 private:
  basq::TBuffer<unsigned char> m_scratch;
};

class CVolumeBackupWriter_Full_InitialPass : public CVolumeBackupWriterBase {
 public:
  // Data and hashes are written from where the stored hashes end.
  CVolumeBackupWriter_Full_InitialPass(IVolumeBackupPacketQueue* input, basq::CSignal* unpause,
                                       basq::CSignal* finished, IVolumeBackupDestDataSink* sink, int64_t volumeSize,
                                       IPaceController* pace);

  int64_t getNextExpectedGrainPosition() const;
  // Data, then the hashes that describe it.
  virtual void flush();

  // Bytes written between flushes.
  // 1 GiB for the initial pass, few flushes of a large volume (a diff pass flushes per batch).
  static constexpr int64_t kFlushIntervalBytes = 1073741824;

 protected:
  void handleVolumeData(CVolumeData& block) override;
  // Flushes, so that the last data and hashes reach storage (and their
  // errors the caller) before the pass counts as finished.
  void handleEndOfStream(CVolumeBackupEndOfStream& packet) override;

 private:
  mutable std::recursive_mutex m_mutex;
  basq::P<IVolumeBackupDestDataSink> m_sink;
  int64_t m_nextExpectedPosition = 0;
  int64_t m_flushedPosition = 0;
  int64_t m_volumeSize;
};

class CVolumeBackupWriterDiffPassBase : public CVolumeBackupWriterBase {
 public:
  CVolumeBackupWriterDiffPassBase(IVolumeBackupPacketQueue* input, basq::CSignal* unpause, basq::CSignal* finished,
                                  IVolumeBackupDestDataSink* sink, IPaceController* pace);
  virtual void flush() = 0;
  int32_t getBatchLimit() const { return m_batchLimit; }

 protected:
  void handleVolumeData(CVolumeData& block) override;
  void handleEndOfStream(CVolumeBackupEndOfStream& packet) override;

  void markHashesInProgressForBatch();
  void writeGrainDataForBatch();
  void writeRealHashesForBatch();
  // Calls f(grain, disk grain index, position) for the unskipped grains.
  template <class F>
  void forEachBatchGrain(F f);

  std::recursive_mutex m_mutex;
  basq::P<IVolumeBackupDestDataSink> m_sink;
  std::vector<basq::P<CVolumeData>> m_batch;
  int32_t m_batchLimit;
};

class CVolumeBackupWriter_Full_SecondaryPass : public CVolumeBackupWriterDiffPassBase {
 public:
  CVolumeBackupWriter_Full_SecondaryPass(IVolumeBackupPacketQueue* input, basq::CSignal* unpause,
                                         basq::CSignal* finished, IVolumeBackupDestDataSink* sink,
                                         IPaceController* pace);
  void flush() override;
};

class CVolumeBackupWriter_ReverseIncremental : public CVolumeBackupWriterDiffPassBase {
 public:
  // The sink must reach the previous revision's disk.
  CVolumeBackupWriter_ReverseIncremental(IVolumeBackupPacketQueue* input, basq::CSignal* unpause,
                                         basq::CSignal* finished, IVolumeBackupDestDataSink* sink,
                                         IPaceController* pace);
  void flush() override;

 protected:
  void preparePrevRevisionGrainsForBatch();
};

}  // namespace strx
