#pragma once
// The controller of one image plan. The base drives the frame (activation,
// work dispatch, reports, disabling); this class serves the plan's status,
// has the preparer choose the volumes and take their shadow copies, resumes
// the newest unfinished revision or creates a new one, runs the image
// backuper thread until it ends and then cleans its control-folder state.
//
// Control folder state: "inProgress" (while the newest revision is
// unfinished), "preparerState" (the run's persistent shadow-copy set) and
// "backupTimeState".

#include <cstdint>

#include "basq/FileSystem.h"
#include "strx/BackupPlanControllerBase.h"
#include "strx/BackupStatistics.h"
#include "strx/BackupStatus.h"
#include "strx/ImageBackupPlan.h"
#include "strx/ImageBackupPreparer.h"
#include "strx/ImageBackuper.h"

namespace strx {

// "inProgress" in the control folder is the state: present while the
// newest revision of the backup folder is unfinished.
class CImageBackupPlanStatusChecker : public CBackupPlanStatusCheckerBase {
 public:
  CImageBackupPlanStatusChecker(const basq::String& planID, const Path& controlFolder);
  bool isBackupInProgress() const override;
  void setBackupInProgress(bool inProgress);

 private:
  Path m_markerPath;
};

class CImageBackupPlanController : public CBackupPlanControllerBase {
 public:
  class CZaravoZedgress;
  class CImageCheckReadyWithLoggingOp;

  // remoteSettings, watchDog, paceController and powerManager may be null;
  // each run's volume passes go with tuning; hooks, the runs' test hooks,
  // may be null too.
  CImageBackupPlanController(CImageBackupPlan* plan, IActionWatchDog* watchDog, IStorageSystem* storageSystem,
                             IBackupChestFactory* chestFactory, const CRemoteClientSettings* remoteSettings,
                             IPaceController* paceController, IPowerManager* powerManager,
                             int64_t maxSourceObjectSize, const CVolumeBackuperTuning& tuning = {},
                             basq::P<IRunHooks> hooks = nullptr);
  ~CImageBackupPlanController() override;

  // IBackupPlanController
  basq::P<IBackupPlanBase> getPlanBase() override { return m_plan; }
  basq::P<IOperation> beginCheckReadyWithLogging(bool force) override;
  bool isBackupFinished() override;
  CBackupStatistics getLastFinishedBackupStats() override { return m_lastFinishedStats; }
  void abortBackup() override;
  bool getDeactivateInFullPause() override { return false; }
  void onPlanLocationFixed(IBackupPlanBase* plan) override;

  basq::P<CImageBackupPlan> getPlan() const { return m_plan; }
  // The largest source a run backs up, in bytes; -1: no bound.
  int64_t getMaxSourceObjectSize() const { return m_maxSourceObjectSize; }
  basq::P<CImageBackuper> getBackuper() const { return m_backuper; }
  basq::P<CImageBackupPreparer> getPreparer() const { return m_preparer; }
  void getZaravoZedgress(CBackupStatus& status) const;
  double getZaravoZedgress() const;

  // "backupTimeState", "inProgress".
  static void getControlFolderStateObjectNames(basq::TArray<basq::String>& names);
  // Backup folders on the local file system get the service's access.
  static void fixBackupFolderPermissions(basq::IFileSystem* fileSystem, const basq::CURI& uri);

 protected:
  void beginActivateAdditionalInit() override;
  // Before the run writes: a folder that holds another plan's revisions
  // (CStorageOfAnotherPlanError).
  void refuseAnotherPlansFolder();
  void workActivateAdditionalInit() override;
  void workActivateFinalize() override;
  void workActualBackup() override;
  void prepareActivate() override;
  void deactivateBecauseOfError(const std::exception& error, const basq::String& context) override;
  void deactivateBecauseWeWereStopped() override;
  basq::P<IBackupPlanStatusChecker> getPlanStatusChecker() override { return m_statusChecker; }
  bool handleWorkError(std::exception&) override { return false; }
  basq::String getAdditionalErrorContextString() override;
  void getIDsOfAllReferencedVolumes(basq::TArray<basq::CVolumeID>& ids) override;
  basq::PC<CBackupOptionsBase> getOptionsBase() override;
  basq::P<CBackupReportWriter> createBackupReportWriter(bool startNew) override;
  void checkPlanAllowed() override;

  void deactivateBase();
  void deactivateBecauseWeAreFinished();
  void deinitBackuper();
  void deleteAdditionalStateFiles();
  void handleStatusConnections();
  void onBackupFinished();
  void updateCachedInProgress();

 private:
  void openBackupFolder(basq::P<basq::IFileSystem>& fileSystem, basq::CURI& backupFolder);
  void recordStoppedEvent(const std::exception& error);
  basq::String formatText() const;

  basq::P<CImageBackupPlan> m_plan;
  basq::PC<CRemoteClientSettings> m_remoteSettings;
  basq::P<IPaceController> m_paceController;
  int64_t m_maxSourceObjectSize;
  CVolumeBackuperTuning m_tuning;
  basq::P<IRunHooks> m_hooks;
  basq::P<IStorageSystem> m_storageSystem;
  basq::P<CImageBackupPlanStatusChecker> m_statusChecker;
  basq::P<CImageBackupPreparer> m_preparer;
  basq::P<CImageBackuper> m_backuper;
  basq::P<IBackupStatusServer> m_statusServer;
  basq::CTime m_lastStatusServerWork;
  CBackupStatistics m_lastFinishedStats;
  WindowsPath m_controlFolder;
  WindowsPath m_preparerStatePath;
};

class CImageBackupPlanController::CZaravoZedgress : public basq::CBase, public virtual IZaravoZedgress {
 public:
  explicit CZaravoZedgress(CImageBackupPlanController* controller) : m_controller(controller) {}
  void getZaravoZedgress(CBackupStatus& status) const override { m_controller->getZaravoZedgress(status); }

 private:
  CImageBackupPlanController* m_controller;  // not owning
};

// The ready check, whose source step asks whether any source volume can
// be reached (ready state 6 when none can).
class CImageBackupPlanController::CImageCheckReadyWithLoggingOp
    : public CBackupPlanControllerBase::CCheckReadyWithLoggingOp {
 public:
  CImageCheckReadyWithLoggingOp(IBackupChest* chest, IBackupChest* fallbackChest,
                                CImageBackupPlanController* controller, bool forceLogging);
  void onReady() override;

 private:
  basq::TArray<basq::CVolumeID> m_sourceVolumeIDs;
  basq::P<IStorageSystem> m_storageSystem;
};

}  // namespace strx
