#pragma once
// CBackupPlanController: the controller of one file plan. The base drives
// the frame (activation, work dispatch, reports, disabling); this class
// resumes or begins the run through the format's bootstrapper, works it
// step by step, serves its status, stores its state when the backuper asks
// and deactivates when the run finished, was stopped, aborted or failed.
// It also starts plans whose source folders changed (a folder watcher).
//
// Control folder state: "backupWorkEstimationState", "backupTimeState" and
// the bootstrapper's own (see getControlFolderStateObjectNames).
//
// The data-based format ("standard") runs through CBackuperBootStrapper, the
// file-copy formats ("fileCopy", "fileZIP") through
// CFileCopyBackuperBootStrapper (ten item backupers at once).

#include <exception>
#include <memory>
#include <string>

#include "basq/FileSystem.h"
#include "strx/BackupFileSystemWatcher.h"
#include "strx/BackupParams.h"
#include "strx/BackupPlanControllerBase.h"
#include "strx/BackupStatistics.h"
#include "strx/BackuperInterfaces.h"
#include "strx/PathToURIMapper.h"
#include "strx/RunOptions.h"

namespace strx {

class CBackupPlanController : public CBackupPlanControllerBase {
 public:
  class CZaravoZedgress;

  // remoteSettings, watchDog, paceController and powerManager may be null.
  // runOptions: how the plan's runs work (threads of the data-based runs;
  // the test hooks of every run).
  CBackupPlanController(IBackupPlan* plan, const CBackupParams* params, IBackupChestFactory* chestFactory,
                        const CRemoteClientSettings* remoteSettings, IActionWatchDog* watchDog,
                        IPaceController* paceController, IPowerManager* powerManager,
                        const CRunOptions& runOptions = CRunOptions());
  ~CBackupPlanController() override;

  // IBackupPlanController
  basq::P<IBackupPlanBase> getPlanBase() override { return m_plan; }
  basq::P<IOperation> beginCheckReadyWithLogging(bool force) override;
  bool isBackupFinished() override;
  CBackupStatistics getLastFinishedBackupStats() override { return m_lastFinishedStats; }
  void abortBackup() override;
  bool getDeactivateInFullPause() override { return true; }
  bool shouldStart(basq::CTime now) override;
  bool isWatchingFileSystem() override;
  bool getTimeToCheckForStart(basq::CTime& next, basq::CTime now) override;
  void onPlanLocationFixed(IBackupPlanBase* plan) override;

  virtual void reinitBackupFileSystemWatcher(bool watchFolders);

  basq::P<IBackupPlan> getPlan() const { return m_plan; }
  basq::P<IBackuperBootStrapper> getBackuperBootStrapper() const { return m_bootStrapper; }
  basq::P<IBackuper> getCurrBackuper() const { return m_currentBackuper; }
  basq::P<IBackupWorkEstimator> getWorkEstimator() const { return m_workEstimator; }
  basq::P<CBackupFileSystemWatcher> getFileSystemWatcher() const { return m_folderWatcher; }
  CBackupPath getCurrFolderPath();
  bool isBackupSourceFileOpen();
  int getBackupWorkCounter() const { return m_workStepCounter; }
  int64_t getBeginCheckReadyCounter() const { return m_readyCheckCounter; }

  void getZaravoZedgress(CBackupStatus& status) const;
  double getZaravoZedgress() const;

  // Test hooks; each error is copied, a null one clears it.
  void setTestExceptionForWork(const std::exception* error);
  void setTestErrorForWork(const basq::CError* error);
  void setTestErrorForStoreState(const basq::CError* error);
  void setTestErrorForLoad(const basq::CError* error);
  void setTestErrorForActivate(const basq::CError* error);
  void setTestErrorAtBeginningOfCheckReady(const basq::CError* error);
  void setTestErrorForNodeIDManagerCommit(const basq::CError* error);

  // Appends the names of what file plan controllers keep in a control folder.
  static void getControlFolderStateObjectNames(basq::TArray<basq::String>& names);

  basq::CTimeSpan getAutoStartMinTimeBeforeStart() override;

 protected:
  void beginActivateAdditionalInit() override;
  // Before the run writes: a storage that holds another plan's backups
  // (CStorageOfAnotherPlanError).
  virtual void refuseAnotherPlansStorage();
  void workActivateAdditionalInit() override;
  void workActivateFinalize() override;
  void workActualBackup() override;
  void prepareActivate() override;
  void deactivateBecauseOfError(const std::exception& error, const basq::String& context) override;
  void deactivateBecauseWeWereStopped() override;
  basq::P<IBackupPlanStatusChecker> getPlanStatusChecker() override { return m_planStatusChecker; }
  bool handleWorkError(std::exception& error) override;
  basq::String getAdditionalErrorContextString() override;
  void getIDsOfAllReferencedVolumes(basq::TArray<basq::CVolumeID>& ids) override;
  basq::PC<CBackupOptionsBase> getOptionsBase() override;
  basq::P<CBackupReportWriter> createBackupReportWriter(bool startNew) override;

  void createWorkEstimator(bool resume);
  // The usage event of a run that ended with the error.
  void recordStoppedEvent(const std::exception& error);
  bool handlePermanentStateError(basq::CError& error);
  void handleStatusConnections();
  void onBackupFinished();
  void deactivateBecauseWeAreFinished();
  void deactivateControlledBackuper(basq::P<basq::CError>& storeError);
  void deactivateBackupObjects(basq::P<basq::CError>& storeError);
  void deactivateBase();
  void storeBackupState();
  void storeBackupState_NonBackuperStuff();
  void deletePermanentState();
  void deleteRunState();
  void fixPlanStoragePermissions(IBackupPlan* plan);

 private:
  // Runs `specific` when active, swallowing its errors, and deactivateBase
  // in every case.
  template <class F>
  void deactivateFrame(F specific);
  void ensureSourceFileSystem();
  void deleteWorkEstimationState();
  basq::P<IBackupFileSystem> createEstimatorFileSystem();
  static void throwCopy(const basq::CError& error);

  basq::P<IBackupPlan> m_plan;
  const basq::P<IPaceController> m_paceController;
  WindowsPath m_controlFolderPath;
  WindowsPath m_workEstimationStatePath;
  const basq::PC<CBackupParams> m_params;
  const basq::PC<CRemoteClientSettings> m_remoteSettings;
  basq::P<IBackuperBootStrapper> m_bootStrapper;
  basq::P<IBackuper> m_currentBackuper;
  basq::P<basq::IFileSystem> m_sourceFileSystem;
  std::unique_ptr<CPathToURIMapper> m_pathToURIMapper;
  basq::P<IBackupWorkEstimator> m_workEstimator;
  basq::P<CBackupFileSystemWatcher> m_folderWatcher;
  basq::P<IBackupStatusServer> m_statusServer;
  basq::CTime m_lastStatusService;
  CBackupStatistics m_lastFinishedStats;
  int32_t m_workStepCounter = 0;
  int64_t m_readyCheckCounter = 0;
  basq::P<basq::CError> m_testErrorForWork, m_testErrorForStoreState, m_testErrorForLoad, m_testErrorForActivate,
      m_testErrorAtBeginningOfCheckReady, m_testErrorForNodeIDManagerCommit;
  bool m_hasTestException = false;
  std::string m_testExceptionText;
};

// The status server's view of the controller's progress; the controller
// releases the status server, and with it this object, before it goes.
class CBackupPlanController::CZaravoZedgress : public basq::CBase, public virtual IZaravoZedgress {
 public:
  explicit CZaravoZedgress(CBackupPlanController* controller) : m_controller(controller) {}
  void getZaravoZedgress(CBackupStatus& status) const override { m_controller->getZaravoZedgress(status); }

 private:
  CBackupPlanController* m_controller;  // not owning
};

}  // namespace strx
