#pragma once
// The thread of one image run ("strx.imageBackuper"): stores the machine's
// storage layout in the run's revision (the newest of the backup folder),
// backs up each source object with one volume backuper per pass, verifies
// the revision when the plan asks, finalizes it, prunes old revisions,
// reports and mails. A lost volume restarts the run with fresh shadow
// copies, at most three times; what a revision holds already is resumed,
// not rewritten. The plan controller polls progress from its own thread.

#include <cstdint>
#include <mutex>

#include "basq/Array.h"
#include "basq/FileSystem.h"
#include "basq/Path.h"
#include "basq/Signal.h"
#include "basq/Thread.h"
#include "basq/URI.h"
#include "strx/BackupErrorFaker.h"
#include "strx/BackupPaceController.h"
#include "strx/BackupReportWriter.h"
#include "strx/BackupStatistics.h"
#include "strx/BackupStatus.h"
#include "strx/BackupTimeTracker.h"
#include "strx/BackupVerifierOp.h"
#include "strx/ImageBackupInfo.h"
#include "strx/ImageBackupOptions.h"
#include "strx/ImageBackupPreparer.h"
#include "strx/StorageSystemInfo.h"
#include "strx/VolumeBackuper.h"

namespace strx {

class CImageBackupPassStats : public basq::CBase {
 public:
  CImageBackupPassStats(int64_t total = 0, int64_t fullInitial = 0, int64_t fullSecondary = 0,
                        int64_t fullUnknown = 0, int64_t reverseIncremental = 0)
      : m_total(total),
        m_fullInitial(fullInitial),
        m_fullSecondary(fullSecondary),
        m_fullUnknown(fullUnknown),
        m_reverseIncremental(reverseIncremental) {}
  CImageBackupPassStats(const CImageBackupPassStats& o) : basq::CBase() { *this = o; }
  CImageBackupPassStats& operator=(const CImageBackupPassStats& o) {
    m_total = o.m_total;
    m_fullInitial = o.m_fullInitial;
    m_fullSecondary = o.m_fullSecondary;
    m_fullUnknown = o.m_fullUnknown;
    m_reverseIncremental = o.m_reverseIncremental;
    return *this;
  }
  bool operator==(const CImageBackupPassStats& o) const {
    return m_total == o.m_total && m_fullInitial == o.m_fullInitial && m_fullSecondary == o.m_fullSecondary &&
           m_fullUnknown == o.m_fullUnknown && m_reverseIncremental == o.m_reverseIncremental;
  }

  int64_t getTotalVolumePassCount() const { return m_total; }
  void setTotalVolumePassCount(int64_t v) { m_total = v; }
  int64_t getFullInitialVolumePassCount() const { return m_fullInitial; }
  void setFullInitialVolumePassCount(int64_t v) { m_fullInitial = v; }
  int64_t getFullSecondaryVolumePassCount() const { return m_fullSecondary; }
  void setFullSecondaryVolumePassCount(int64_t v) { m_fullSecondary = v; }
  int64_t getFullUnknownVolumePassCount() const { return m_fullUnknown; }
  void setFullUnknownVolumePassCount(int64_t v) { m_fullUnknown = v; }
  int64_t getReverseIncrementalVolumePassCount() const { return m_reverseIncremental; }
  void setReverseIncrementalVolumePassCount(int64_t v) { m_reverseIncremental = v; }

  void onVolumePassMade(CVolumeBackuper::PassType passType);

 private:
  int64_t m_total, m_fullInitial, m_fullSecondary, m_fullUnknown, m_reverseIncremental;
};

class CImageBackuper : public basq::CThread {
 public:
  using WindowsPath = basq::TPathImpl<basq::CWindowsPathTraits>;
  enum VolumeBackupResult : int32_t { volumeBackedUp = 0, volumeAborted = 1, volumeTooBig = 2 };

  CImageBackuper(IImageBackupPreparer* preparer, const WindowsPath& controlFolder, basq::IFileSystem* fileSystem,
                 const basq::CURI& backupFolder, basq::CSignal* unpause, const CImageBackupOptions& options,
                 CBackupReportWriter* reportWriter, IStorageSystem* storageSystem, IBackupTimeTracker* timeTracker,
                 basq::CTime startTime, CBackupVerifierOp* verifier, IPaceController* pace,
                 int64_t maxSourceObjectSize, const CVolumeBackuperTuning& tuning = {},
                 basq::P<IRunHooks> hooks = nullptr);
  ~CImageBackuper() override;

  void setErrorFaker(IBackupErrorFaker* faker) { m_errorFaker = faker; }
  // True once the thread ended (its error is then in getError()).
  bool waitFinished(int32_t timeoutMillis);

  virtual bool isVerifying() const;
  virtual bool hasVerifierStep() const;
  virtual bool getProgress(CBackupStatus& status);
  bool isFinalizing() const { return m_finalizing; }

  basq::P<CImageBackupPassStats> getStats() const { return new CImageBackupPassStats(m_passStats); }
  CBackupStatistics getStatistics() const;

  int64_t getTotalBytesToProcess() const;
  int64_t getBytesProcessed() const;
  int64_t getTotalSourceDataSize() const;
  int64_t getTotalSourceFreeSpace() const;
  int64_t getFreeSpaceProcessed() const;
  void setBytesProcessed(int64_t bytes, int64_t freeBytes);

  static bool hasReasonableFreeSpace(basq::IFileSystem* fileSystem, const basq::CURI& folder);
  static basq::CURI getVerifyStateFileUri(const basq::CURI& folder);
  static void calcBytesToProcess(basq::IFileSystem* fileSystem, CImageBackupInfo& info, BackupFormat format,
                                 const basq::TArray<basq::P<IImageBackupSourceVolume>>& sourceVolumes,
                                 int64_t& totalBytesToProcess, int64_t& bytesProcessed, int64_t& totalSourceDataSize,
                                 int64_t& totalSourceFreeSpace, int64_t& freeSpaceProcessed);

 protected:
  void runImpl() override;
  void doImageBackup();
  VolumeBackupResult backupVolume(IImageBackupSourceVolume* volume, const basq::CURI& revisionFolder,
                                  CStorageSystemInfo* storageInfo);
  void initBackupState();
  void initBytesToProcess();
  bool reinitializePreparer();
  void getBackupAndRevisionInfo(basq::P<CImageBackupInfo>& info, basq::P<CImageBackupRevisionInfo>& revision,
                                int& index, const basq::CURI& revisionFolder);
  void finalizeBackupStats();
  bool isDestStorageLost(CStorageLostError::ErrorCode* code = nullptr);
  int64_t getDestStorageFreeSpace();
  static bool isRestartError(const std::exception& e);
  void tryThrowBetterError(const std::exception& e);

 private:
  void runGarbageCollection(int maxRevisions, int desiredFull, const basq::String* volumeID);
  basq::P<CStorageSystemInfo> storeStorageSystemInfo(const basq::CURI& revisionFolder);
  bool backUpSourceVolumes(const basq::CURI& revisionFolder, CStorageSystemInfo* storageInfo,
                           basq::TArray<basq::P<IImageBackupSourceVolume>>& backedUp);
  bool verifyRevision(const basq::CURI& verifyState);
  void reportLeftOutVolumes(CStorageSystemInfo* storageInfo);
  void mailReport();
  bool runVolumePasses(IImageBackupSourceVolume* volume, CImageBackupRevisionInfo* revision,
                       CImageBackupRevisionInfo* previous, VolumeBackupType& reportType, basq::CURI& diskURI,
                       CBadSectorInfo& badSectors);
  basq::P<diskform::CVMDKSpaceInfo> gatherVolumeSpaceInfo(BackupFormat format, const basq::CURI& diskURI,
                                                          int64_t size);

  basq::P<IImageBackupPreparer> m_preparer;
  WindowsPath m_controlFolder;
  basq::P<basq::IFileSystem> m_fileSystem;
  basq::CURI m_backupFolder;
  basq::P<basq::CSignal> m_unpause;
  CImageBackupOptions m_options;
  basq::P<CBackupReportWriter> m_reportWriter;
  basq::P<IStorageSystem> m_storageSystem;
  basq::P<IBackupTimeTracker> m_timeTracker;
  basq::P<CBackupVerifierOp> m_verifier;
  basq::P<IPaceController> m_pace;
  int64_t m_maxSourceObjectSize;
  // Of every volume pass: thread counts and compression level.
  CVolumeBackuperTuning m_tuning;
  // Told "run.restart" before a restarted run prepares its sources again,
  // and every step of the revision manager and the volume passes.
  basq::P<IRunHooks> m_hooks;
  int32_t m_maxReverseIncrementals = -1;
  bool m_compressNewFull = false;
  bool m_allowDeleteBeforeNext = false;
  CImageBackupOptions::CVersioningOptions m_versioning;
  basq::String m_password;
  basq::P<basq::CSignal> m_done;
  basq::TArray<basq::P<IImageBackupSourceVolume>> m_sourceVolumes;
  basq::TArray<basq::CVolumeID> m_leftOut;
  basq::TArray<basq::CVolumePointer> m_includedVolumes;
  basq::TArray<basq::String> m_planVolumeIDs;
  CImageBackupPassStats m_passStats;
  mutable std::mutex m_statsMutex;
  CBackupStatistics m_statistics;
  mutable std::mutex m_counterMutex;
  int64_t m_totalBytesToProcess = 0, m_bytesProcessed = 0, m_totalSourceDataSize = 0, m_totalSourceFreeSpace = 0,
          m_freeSpaceProcessed = 0;
  int64_t m_accumulatedBytes = 0, m_accumulatedFreeBytes = 0;
  bool m_verifyPhase = false;
  bool m_finalizing = false;
  basq::P<IBackupErrorFaker> m_errorFaker;
};

}  // namespace strx
