#pragma once
// CBackuper: one file backup into the data-based format as a resumable step
// machine. Every work() call runs at most one bounded step; the whole
// backuper is stored with storeState() and rebuilt by the resume
// constructor, and it continues in the state it was stored in.
//
// Stored state: uint8 version 12, then the members listed in storeState().

#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <vector>

#include "basq/Base.h"
#include "basq/Enum.h"
#include "basq/Path.h"
#include "basq/Signal.h"
#include "basq/Time.h"
#include "strx/BackupParams.h"
#include "strx/BackupReportWriter.h"
#include "strx/BackupRunManager.h"
#include "strx/BackupStateDB.h"
#include "strx/BackupStateDBRebuilder.h"
#include "strx/StateStorageMark.h"
#include "strx/BackupStatistics.h"
#include "strx/BackupTimeTracker.h"
#include "strx/BackupVerifierOp.h"
#include "strx/BackuperInterfaces.h"
#include "strx/BeginRunFile.h"
#include "strx/FileSet.h"
#include "strx/FolderBackupManager.h"
#include "strx/FolderContentsPacker.h"
#include "strx/LegacyRunInfo.h"
#include "strx/NodeIDManager.h"
#include "strx/RunInfoBase.h"
#include "strx/StorageInterfaces.h"
#include "strx/VolumeIDManager.h"

namespace strx {

class CBackuper : public basq::CBase, public virtual IBackuper {
 public:
  using WindowsPath = basq::TPathImpl<basq::CWindowsPathTraits>;

  // Stored as one byte: the values are part of the stored format.
  enum State : int32_t {
    BeginRun = 1,
    NextFolder = 2,
    ProcessFolder = 3,
    PostBackupMaintenance = 4,
    Finished = 5,
    MailReport = 6,
    FlushStorageStagingCaches = 7,
    EndRun = 8,
    PreBackupWaitUploadsDone = 9,
    WaitUploadsDone = 10,
    MakeChangesCrashSafe = 11,
    RebuildStateDB = 12,
    AutoVerify = 13,
  };
  enum SpeedEmulation : int32_t { None = 0, PreGen6FolderBackup = 1 };

  // The state blob's version as its stored form gives it; versions 2 to 13 are read.
  static constexpr uint8_t kStateVersion = 13;

  // A fresh run over the plan's file sets. workers: the run's, handed to
  // every folder backup manager (null: all on the calling thread); the
  // storage is then the one that orders their writes.
  CBackuper(basq::ITEnum<basq::P<IFileSet>>* fileSets, IBackupFileSystem* fileSystem, const CBackupParams* params,
            IBackupStorage* storage, CBackupStateDB* stateDB, CVolumeIDManager* volumeIDManager,
            CNodeIDManager* nodeIDManager, WindowsPath legacyRunManagerStateFilePath,
            CBackupReportWriter* backupReportWriter, IBackupTimeTracker* timeTracker, CBackupVerifierOp* verifierOp,
            basq::CTimeSpan dataRetentionPeriod, bool forceFullFolderIndexes, bool skipUnchangedFolders,
            CPieceWorkers* workers = nullptr);
  // A stored run. CStreamFormatError for a version or state it does not read.
  CBackuper(IBackupFileSystem* fileSystem, const CBackupParams* params, IBackupStorage* storage,
            CBackupStateDB* stateDB, CVolumeIDManager* volumeIDManager, CNodeIDManager* nodeIDManager,
            WindowsPath legacyRunManagerStateFilePath, CBackupReportWriter* backupReportWriter,
            IBackupTimeTracker* timeTracker, basq::CDataInStream& state, CBackupVerifierOp* verifierOp,
            CPieceWorkers* workers = nullptr);
  ~CBackuper() override;

  // IBackuper
  void work() override;
  bool isFinished() override { return m_state == Finished; }
  int64_t getHandledFileMainDataSizeSum() const override;
  CBackupStatistics getStats() override { return m_stats; }
  bool isPreparing() const override;
  bool isBackupSourceFileOpen() const override;
  bool isFinalizing() const override;
  bool isVerifying() const override;
  bool hasVerifierStep() const override;
  bool getVerifyProgress(CBackupStatus& status) const override;
  bool shouldStoreState() const override;
  void storeState(basq::CDataOutStream& out) const override;
  int getStateInt() const override { return m_state; }
  CBackupPath getCurrFolderPath() override;

  State getState() const { return m_state; }
  void setStoreStateAfterEachFolder(bool on) { m_storeStateAfterEachFolder = on; }
  // A store is also due once the span has passed since the last one and a
  // folder step ran since, inside a folder or at its end, so that a killed
  // run resumes close to where it was (an invalid span, the default: only
  // every ten minutes).
  void setStoreStateAfterFolderEvery(basq::CTimeSpan span) { m_storeStateAfterFolderSpan = span; }
  void setSpeedEmulation(SpeedEmulation emulation) { m_speedEmulation = emulation; }
  // The run's source readers, handed to every folder backup manager; null
  // (the default): each file is read on the driving thread.
  void setReaders(CSourceReaders* readers);
  // Handed to the current folder backup manager and to every later one.
  void setFakeErrorWhileHandlingChange(const basq::CError* error);

  // Milliseconds that a folder of itemCount items took in older versions.
  static int calcPreGen6FolderBackupSpeedEmulationWaitTime(int itemCount);
  void doLegacyFolderBackupSpeedEmulation(int itemCount);

  int64_t getAdditionalRootFolderCount() const { return m_additionalRootFolderCount; }
  basq::P<CBackupVerifierOp> getAutoVerifierOp() const { return m_autoVerifierOp; }
  basq::PC<CBackupParams> getBackupParams() const { return m_params; }
  basq::P<CBackupReportWriter> getBackupReportWriter() const { return m_backupReportWriter; }
  basq::P<IBackupStorage> getBackupStorage() const { return m_storage; }
  basq::P<CFolderBackupManager> getCurrFolderBackupManager() const { return m_currFolderBackupManager; }
  basq::P<IBackupFileSystem> getFileSystem() const { return m_fileSystem; }
  basq::P<CBackupStateDB> getHistoryDatabase() const { return m_stateDB; }
  const WindowsPath& getLegacyRunManagerStateFilePath() const { return m_legacyRunManagerStateFilePath; }
  basq::P<CNodeIDManager> getNodeIDManager() const { return m_nodeIDManager; }
  int64_t getRunID() const { return m_runID; }
  basq::P<IBackupTimeTracker> getTimeTracker() const { return m_timeTracker; }
  basq::P<CVolumeIDManager> getVolumeIDManager() const { return m_volumeIDManager; }

 protected:
  void construct(IBackupFileSystem* fileSystem, const CBackupParams* params, IBackupStorage* storage,
                 CBackupStateDB* stateDB, CVolumeIDManager* volumeIDManager, CNodeIDManager* nodeIDManager,
                 const WindowsPath& legacyRunManagerStateFilePath, CBackupReportWriter* backupReportWriter,
                 IBackupTimeTracker* timeTracker, CBackupVerifierOp* verifierOp);
  void loadState(basq::CDataInStream& in);
  void finalizeStats();
  void collectEndedFolders();
  // The run's counts with those of the folders done since the last
  // collection.
  CBackupStatistics statsWithEndedFolders() const;
  // Takes the root folder candidates whose folders before them have ended,
  // in the order of their folders.
  void settleRootFolderCandidates();
  // The additional root folders of the candidates left, once every folder
  // before them has ended.
  std::vector<CBackupPath> unsettledAdditionalRootFolders() const;

  void workPreBackupWaitUploadsDone();
  void workRebuildStateDB();
  void workBeginRun();
  // Makes the run's begin-run file and keeps it as the state's pending
  // mark (CStateStorageMark), in the caller's transaction.
  void makePendingBeginFile();
  void workNextFolder();
  void workProcessFolder();
  // The readers get the files of the folders the walk has listed next, once
  // the current folder's own reads are handed out.
  void readFoldersAhead();
  std::unique_ptr<CFolderBackupManager::FolderReadsAhead> takeFolderReadsAhead(const basq::String& folderPath);
  void loadRevisionsOfEndedSessions();
  // The folder or one of its parents is in m_foldersGoneThisRun.
  bool isInFolderGoneThisRun(const CBackupPath& folder) const;
  void storeFolderGoneBeforeListed(const CBackupPath& folder);
  void workEndRun();
  void markFoldersOfLostSessionsGone();
  void workWaitUploadsDone();
  void workAutoVerify();
  void workPostBackupMaintenance();
  void workFlushStorageStagingCaches();
  void workMakeChangesCrashSafe();
  void workMailReport();

 private:
  void dispatch();
  // An entry the walk left out: logged, a failed line of the report, counted.
  void reportRefusedItem(const CBackupPath& folder, const CRefusedBackupItem& refused);
  basq::TBuffer<unsigned char> legacyRunFileBytes() const;
  // A step that starts one storage operation and waits for it.
  void workStorageOperation(basq::P<IOperation>& op, basq::P<IOperation> (IBackupStorage::*start)(),
                            const char* beginning, const char* finished, State next);
  // True once the operation has finished within the time-out.
  static bool poll(IOperation* op, int timeoutMillis) { return op->waitFinished(timeoutMillis); }

  basq::PC<CBackupParams> m_params;
  basq::P<IBackupStorage> m_storage;
  basq::P<CPieceWorkers> m_workers;
  basq::P<CSourceReaders> m_readers;
  // Folders that this run's indexes do not hold as folders (their parent's
  // item saw them gone or replaced, so their index of this run says they
  // are gone, or their item failed where the parent's index never named
  // them): the walk may have listed one, or a folder below it, before its
  // parent's item was handled. Noted as the item is handled, on this
  // thread: the parent's end, which writes the index, may come later. With
  // them the folders the walk found gone, which the run stored empty. Kept
  // in the run's state, for the walk a resumed session takes up.
  std::set<basq::String> m_foldersGoneThisRun;
  basq::P<CBackupStateDB> m_stateDB;
  basq::P<IBackupFileSystem> m_fileSystem;
  basq::P<CVolumeIDManager> m_volumeIDManager;
  basq::P<CNodeIDManager> m_nodeIDManager;
  WindowsPath m_legacyRunManagerStateFilePath;
  basq::P<IBackupTimeTracker> m_timeTracker;
  bool m_forceFullFolderIndexes = true;
  bool m_skipUnchangedFolders = true;
  State m_state = PreBackupWaitUploadsDone;
  basq::P<CFolderBackupManager> m_currFolderBackupManager;
  // Folders whose end waits behind their records in the workers' order;
  // their counts join the run's once they are done. Whatever waits on the
  // storage's order (a checkpoint, the run's end) finds them done.
  std::vector<basq::P<CFolderBackupManager>> m_endingFolders;
  basq::P<CThreadedFolderContentsPacker> m_folderContentsPacker;
  basq::P<CBackupRunManager> m_runManager;
  // A session that resumes a run learns, before its first folder, which of
  // the run's folder revisions the storage holds already.
  bool m_revisionsOfEndedSessionsToLoad = false;
  // Until the run's end has looked for folders of which only a killed
  // session stored an index.
  bool m_sessionResumesRun = false;
  basq::P<CBackupReportWriter> m_backupReportWriter;
  basq::P<IBackupStorageMaintenance> m_postBackupMaintenance;
  int64_t m_handledFileMainDataSizeSum = 0;
  CBackupStatistics m_stats;
  int64_t m_additionalRootFolderCount = 0;
  // A folder that no earlier run or folder of this run has named is an
  // additional root folder. Only the folders before it name it (or forget
  // it), and their records may still wait for the workers: a folder is
  // judged once the last folder ending before it has ended, so that the
  // run's root folders never depend on how fast the workers are.
  struct RootFolderCandidate {
    CBackupPath folder;
    int64_t pathID = -1;
    basq::P<CFolderBackupManager> lastEndingBefore;
  };
  std::deque<RootFolderCandidate> m_rootFolderCandidates;
  int64_t m_runID = -1;
  CLegacyRunInfo m_legacyRunInfo;
  basq::P<CBeginRunInfo> m_beginRunInfo;
  basq::P<CEndRunInfo> m_endRunInfo;
  basq::P<IOperation> m_beginRunOp, m_endRunOp;
  // The begin-run file this session's begin stores (CStateStorageMark).
  basq::TBuffer<unsigned char> m_beginFile;
  basq::P<CBackupVerifierOp> m_autoVerifierOp;
  basq::P<IOperation> m_mailReportOp, m_flushStagingCachesOp, m_makeChangesCrashSafeOp;
  // Blobs older than version 7 do not hold it: then no retention.
  basq::CTimeSpan m_dataRetentionPeriod = basq::CTimeSpan::fromMicros(0);
  mutable bool m_folderProcessedSinceStateStore = false;
  bool m_storeStateAfterEachFolder = false;
  // A zero span would store after every step of a folder.
  basq::CTimeSpan m_storeStateAfterFolderSpan = basq::CTimeSpan::invalid();
  mutable basq::CTime m_lastStateStoreTime;
  basq::P<CBackupStateDBRebuilder> m_stateDBRebuilder;
  basq::P<basq::CError> m_fakeErrorWhileHandlingChange;
  SpeedEmulation m_speedEmulation = None;
  basq::P<basq::CSignal> m_waitSignal;
  // Reads made ahead for the folders after the current one, in walk order.
  // Not stored; last, so that they go before what they read.
  std::deque<std::unique_ptr<CFolderBackupManager::FolderReadsAhead>> m_foldersAhead;
};

}  // namespace strx
