#pragma once
// One file-copy run as a step machine: the source folders come from a
// threaded folder-contents packer, each becomes a folder backuper that the
// director runs; once the director is done the storage changes are made
// crash safe, the statistics go to the report and the report is mailed.
// The state record holds the run statistics and the director's record, so
// a resumed run skips finished folders and resumes the others.

#include <mutex>

#include "strx/BackupPaceController.h"
#include "strx/BackupReportWriter.h"
#include "strx/BackupTimeTracker.h"
#include "strx/BackuperInterfaces.h"
#include "strx/FileCopyBackupDirector.h"
#include "strx/FolderContentsPacker.h"
#include "strx/InterruptManager.h"
#include "strx/StorageInterfaces.h"

namespace strx {

class CFileCopyBackuper : public basq::CBase, public virtual IBackuper {
 public:
  enum State : int32_t { AddNextFolder = 1, WaitBackupersDone = 2, MakeChangesCrashSafe = 3, MailReport = 4, Finished = 5 };

  // timeTracker and paceController may be null; state is null for a new run.
  CFileCopyBackuper(basq::ITEnum<basq::P<IFileSet>>* fileSets, IBackupFileSystem* fileSystem, IFileCopyStorage* storage,
                    CBackupReportWriter* reportWriter, IBackupTimeTracker* timeTracker,
                    IPaceController* paceController, basq::CSignal* unpauseSignal, basq::CTimeSpan retentionPeriod,
                    int32_t maxRunningItemBackups, basq::CDataInStream* state, basq::P<IRunHooks> hooks = nullptr);
  ~CFileCopyBackuper() override;

  static int32_t getDefaultMaxConcurrentItemBackups() { return 10; }

  // IBackuper
  void work() override;
  bool isFinished() override { return m_state == Finished; }
  int64_t getHandledFileMainDataSizeSum() const override { return m_director->getHandledMainDataSizeSum(); }
  CBackupStatistics getStats() override;
  bool isPreparing() const override;
  bool isBackupSourceFileOpen() const override;
  bool isFinalizing() const override;
  bool isVerifying() const override { return false; }
  bool hasVerifierStep() const override { return false; }
  bool getVerifyProgress(CBackupStatus&) const override { return false; }
  bool shouldStoreState() const override { return false; }
  void storeState(basq::CDataOutStream& out) const override;
  int getStateInt() const override { return m_state; }
  CBackupPath getCurrFolderPath() override { return CBackupPath(); }

  State getState() const { return m_state; }
  // Interrupts every item backuper and waits until none runs.
  void abortBackupSession();
  void releaseState() { m_director->releaseState(); }
  void setDelayMillisBeforeStartingItem(int32_t millis) { m_director->setDelayMillisBeforeStartingItem(millis); }
  basq::P<CBackupReportWriter> getBackupReportWriter() const { return m_reportWriter; }
  basq::P<IBackupFileSystem> getFileSystem() const { return m_fileSystem; }
  basq::P<IBackupTimeTracker> getTimeTracker() const { return m_timeTracker; }
  basq::P<CFileCopyBackupDirector> getDirector() const { return m_director; }
  basq::P<CInterruptManager> getInterruptManager() const { return m_interruptManager; }

 private:
  void workAddNextFolder();
  void countError();
  void workMakeChangesCrashSafe();
  void workMailReport();
  void updateCombinedStats();

  basq::P<IFileCopyStorage> m_storage;
  basq::P<IBackupFileSystem> m_fileSystem;
  basq::P<IBackupTimeTracker> m_timeTracker;
  State m_state = AddNextFolder;
  basq::P<CThreadedFolderContentsPacker> m_packer;
  basq::P<CBackupReportWriter> m_reportWriter;
  basq::P<IPaceController> m_paceController;
  mutable std::mutex m_mutex;  // guards the two statistics
  CBackupStatistics m_runStatistics;
  CBackupStatistics m_combinedStatistics;
  basq::P<IOperation> m_mailOperation;
  basq::P<IOperation> m_crashSafeOperation;
  basq::CTimeSpan m_retentionPeriod;
  basq::P<CInterruptManager> m_interruptManager;
  basq::P<CFileCopyBackupDirector> m_director;
};

}  // namespace strx
