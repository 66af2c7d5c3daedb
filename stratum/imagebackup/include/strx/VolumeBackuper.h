#pragma once
// Backs up one source volume into the volume folder of one revision, in one
// pass. From the format and what the storage holds it chooses the pass
// (initial, resumed initial, secondary, reverse incremental), wires the
// pipeline (reader, analyzer, optional preparer, writer: four threads and
// three bounded queues) and lets its caller start, watch, wait for and
// stop it. The caller makes a new backuper for each further pass that
// getNeedAnotherPass asks for; the next one finds other state on storage.
//
// Disks are opened with the backup folder (the revision folder's parent)
// as the folder their parents must lie in. All operations run on the
// caller's thread; releasing the backuper stops every stage.

#include <cstdint>
#include <vector>

#include "basq/Base.h"
#include "basq/FileSystem.h"
#include "basq/Signal.h"
#include "basq/URI.h"
#include "strx/BackupErrorFaker.h"
#include "strx/BackupPaceController.h"
#include "strx/BadSectorInfo.h"
#include "strx/EngineEnums.h"
#include "strx/ImageBackupRevisionInfo.h"
#include "strx/VolumeBackupPacket.h"
#include "strx/VolumeBackupWriter.h"
#include "strx/VolumeDataAnalyzer.h"
#include "strx/VolumeDataPreparer.h"
#include "strx/VolumeInterfaces.h"
#include "strx/VolumeBackupWriter_Grist.h"
#include "strx/VolumeReader.h"

namespace strx {

// The level of compressed grains and the number of threads that hash and
// that compress the grains of a block (the bytes stored are the same for
// any count). 0 threads: one per usable CPU, at most kMaxAutomaticThreads.
class CVolumeBackupState;

struct CVolumeBackuperTuning {
  // Chosen (not measured): caps a run's hashing and compressing threads on many-core machines.
  static constexpr int32_t kMaxAutomaticThreads = 8;
  // Level 1, the image formats' level for compressed grains: the fastest deflate.
  int32_t compressionLevel = 1;
  int32_t analyzerThreads = 0;
  int32_t preparerThreads = 0;

  static int32_t threadsFor(int32_t asked);
};

class CVolumeBackuper : public basq::CBase {
 public:
  enum PassType : int32_t {
    PassTypeFullInitial = 0,
    PassTypeFullSecondary = 1,
    PassTypeFullUnknown = 2,
    PassTypeReverseIncremental = 3,
  };

  using CTuning = CVolumeBackuperTuning;

  // grainCountPerBlock and queueSize -1: the defaults. The revision info
  // holds a record of the volume already; previousRevision is the newest
  // finished older revision that holds it, or null. hooks: the run's test
  // hooks, which the reader and the writer tell their steps; may be null.
  CVolumeBackuper(BackupFormat format, IImageBackupSourceVolume* sourceVolume, basq::IFileSystem* fileSystem,
                  CImageBackupRevisionInfo* revision, CImageBackupRevisionInfo* previousRevision,
                  const basq::String& password, basq::CSignal* unpause, int grainCountPerBlock, int queueSize,
                  IPaceController* pace, const CTuning& tuning = CTuning(), basq::P<IRunHooks> hooks = nullptr);
  ~CVolumeBackuper() override;

  void start();
  void stop();
  // True once the writer handled the end of the stream; an error that ended
  // a stage is thrown here (reader first, then analyzer, preparer, writer).
  bool waitFinished(int32_t timeoutMillis);
  int64_t getBytesProcessed(int64_t* freeBytes = nullptr);
  bool getNeedAnotherPass() const { return m_needAnotherPass; }
  PassType getPassType() const { return m_passType; }
  basq::CURI getDiskURIForSpaceInfo() const { return m_diskURIForSpaceInfo; }
  CBadSectorInfo getBadSectorInfo() const;
  void setErrorFaker(IBackupErrorFaker* faker);

  static int32_t getDefaultGrainCountPerBlock(BackupFormat format, int32_t grainSize);
  static int32_t getDefaultQueueSize(BackupFormat format, int32_t grainSize);
  static void calcBytesToProcess(basq::IFileSystem* fileSystem, BackupFormat format,
                                 CImageBackupRevisionVolumeInfo* volumeInfo,
                                 CImageBackupRevisionVolumeInfo* previousVolumeInfo,
                                 CImageBackupRevisionVolumeInfo* baseVolumeInfo, int64_t volumeSize,
                                 int64_t& bytesToProcess, int64_t& bytesAlreadyProcessed);

  int32_t getGrainSize() const { return m_grainSize; }
  int32_t getGrainCountPerBlock() const { return m_grainCountPerBlock; }
  int32_t getQueueSize() const { return m_queueSize; }
  int32_t getMaxRecyclePoolSize() const { return m_maxRecyclePoolSize; }
  bool hasPreparer() const { return bool(m_preparer); }
  // Where the pass began reading the volume stream.
  int64_t getStreamStart() const { return m_streamStart; }
  // The volume's folder in the backup folder's "base" folder: the one that
  // holds the volume's ID, else the name a new one gets.
  static basq::CURI getGristBaseFolder(basq::IFileSystem* fileSystem, const basq::CURI& backupFolder,
                                       IImageBackupSourceVolume* sourceVolume, bool* exists = nullptr);

 protected:
  void initGrainAndQueueStuff(int32_t grainSize, int32_t grainCountPerBlock, int32_t queueSize);

 private:
  // What a pass's pipeline is built from, in either format.
  struct CPipelineSetup {
    // The volume's record in this revision.
    basq::P<CImageBackupRevisionVolumeInfo> volumeInfo;
    // The newest finished older revision that holds the volume, or null.
    basq::P<CImageBackupRevisionInfo> previousRevision;
    basq::String password;
    // -1: the defaults of the format and grain size.
    int grainCountPerBlock = -1;
    int queueSize = -1;
    CTuning tuning;
    // The source volume's stream and its length; the analyzers may be null.
    basq::P<basq::IInStream> stream;
    int64_t length = 0;
    basq::P<IVolumeFreeSpaceAnalyzer> freeSpace;
    basq::P<IVolumeBadClusterAnalyzer> badClusters;
    // -1 when not known.
    int64_t freeSpaceBytes = -1;
  };

  void initVMDKPipeline(const CPipelineSetup& setup);
  basq::P<CImageBackupRevisionVolumeInfo> reverseIncrementalPrevious(const CPipelineSetup& setup) const;
  // The preparer stage, left out when its workers would do nothing.
  void makeVMDKPreparer(const CPipelineSetup& setup, bool compressed);
  void initGristPipeline(const CPipelineSetup& setup);
  // Logs where the grist pass starts, sets its progress figures and stores
  // the state as planGristPassStart decides; returns the start.
  int64_t startGristPass(CVolumeBackupState& state, const CPipelineSetup& setup);
  void makeReader(const CPipelineSetup& setup);
  std::vector<basq::CThread*> stages() const;

  BackupFormat m_format;
  basq::P<basq::IFileSystem> m_fileSystem;
  basq::P<IImageBackupSourceVolume> m_sourceVolume;
  basq::P<basq::CSignal> m_unpause;
  basq::P<IPaceController> m_pace;
  PassType m_passType = PassTypeFullInitial;
  int32_t m_grainHashSize;
  int32_t m_grainSize = -2;
  int32_t m_grainCountPerBlock = -2;
  int32_t m_queueSize = -2;
  int32_t m_maxRecyclePoolSize = 0;
  basq::P<CVolumeReader> m_reader;
  basq::P<IVolumeBackupPacketQueue> m_queue1;
  basq::P<CVolumeDataAnalyzer> m_analyzer;
  basq::P<IVolumeBackupPacketQueue> m_queue2;
  basq::P<CVolumeDataPreparer> m_preparer;
  basq::P<IVolumeBackupPacketQueue> m_queue3;
  basq::P<CVolumeBackupWriterBase> m_writer;
  basq::P<basq::CSignal> m_finished;
  bool m_needAnotherPass = false;
  int64_t m_progressOffset = 0, m_freeProgressOffset = 0;
  basq::CURI m_diskURIForSpaceInfo;
  double m_progressFactor = 1.0;
  basq::P<CVolumeBackupWriter_Grist> m_gristWriter;        // the writer, hash-file format only
  basq::P<CVolumeDataAnalyzerAndDiffer> m_differ;          // the analyzer, hash-file format only
  int64_t m_usedEstimate = 0, m_freeEstimate = 0;
  int64_t m_streamStart = 0;
  bool m_started = false;
};

}  // namespace strx
