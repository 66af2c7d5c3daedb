#pragma once
// CBackupPlanControllerBase: what every plan controller shares. It owns the
// live objects of one loaded plan: the chest of an activation, the report
// writer of a run, the sleep preventer, the block switch "blk_" + plan ID,
// the disabled-until time, the time tracker and the drive-connect detector.
//
// Threads: the scheduler's thread runs the ready check, activate,
// workBackup and the deactivations. Volume-removal queries come on the
// device manager's thread; they only request a self-deactivation (under
// m_mutex) and wait, bounded, for the work thread to carry it out.
//
// Control folder files: "structlog.txt" (the basic log of every run and of
// failed ready checks), "reports/current" (the report number, int32 LE),
// "reports/<n>/summary.txt" and "report.txt", "backupTimeState".

#include <exception>

#include "basq/Array.h"
#include "basq/IPC.h"
#include "basq/Mutex.h"
#include "basq/Path.h"
#include "basq/Signal.h"
#include "basq/Time.h"
#include "basq/Volume.h"
#include "strx/BackupDriveConnectDetector.h"
#include "strx/BackupOptionsBase.h"
#include "strx/BackupPlanController.h"
#include "strx/BackupPlanStatusChecker.h"
#include "strx/BackupReportWriter.h"
#include "strx/BackupTimeTracker.h"
#include "strx/PlanControlInterfaces.h"
#include "strx/PowerManager.h"
#include "strx/RemoteClientSettings.h"
#include "strx/StorageInterfaces.h"
#include "strx/VolumeInterfaces.h"

namespace strx {

class CBackupPlanControllerBase : public basq::CBase, public virtual IBackupPlanController {
 public:
  using WindowsPath = basq::TPathImpl<basq::CWindowsPathTraits>;
  class CCheckReadyWithLoggingOp;
  class CVolumeListener;

  // The watchdog, storage system, power manager and factory are kept; the
  // power manager may be null.
  CBackupPlanControllerBase(const basq::String& planID, IActionWatchDog* watchDog, IStorageSystem* storageSystem,
                            IPowerManager* powerManager, IBackupChestFactory* chestFactory);
  ~CBackupPlanControllerBase() override;

  // IBackupPlanController, the parts every controller shares.
  basq::CTime getLastStartTime() override;
  void activate() override;
  void deactivate() override;
  bool isActive() override;
  bool isActivationFinished() override;
  ActivateState getActivateState() override;
  void workBackup() override;
  void onPause() override;
  void onUnpause() override;
  bool isBackupInProgress() override;
  void disableUntil(const basq::CTime& time) override;
  basq::CTime getDisabledUntil() override;
  bool isDisabled() override;
  void reenable() override;
  bool isBlocked() override;
  bool shouldStart(basq::CTime now) override;
  bool isWatchingFileSystem() override { return false; }
  bool waitsForDriveConnect() override;
  bool getTimeToCheckForStart(basq::CTime& next, basq::CTime now) override;
  void setPendingBackupStartTrigger(BackupStartTrigger trigger) override;
  BackupStartTrigger getLastBackupStartTrigger() override;
  basq::P<basq::IBase> getSleepPreventer() override;

  virtual BackupStartTrigger getPendingBackupStartTrigger();
  // Requests a self-deactivation for 2 minutes and waits for the work
  // thread to carry it out, at most getVolumeRemovalWaitLimit(); past that
  // it logs and returns, the request staying for the next work step.
  virtual void threadSafeDeactivateBecauseOfVolumeRemoval(const basq::CVolumeID& volume);

  int getActivateCounter() const { return m_activateCounter; }
  int getWorkCounter() const { return m_workCounter; }
  void setErrorFaker(IBackupErrorFaker* faker) { m_errorFaker = faker; }
  basq::CTimeSpan getVolumeRemovalWaitLimit() const { return m_volumeRemovalWaitLimit; }
  // For tests; 60 s otherwise.
  void setVolumeRemovalWaitLimit(basq::CTimeSpan limit) { m_volumeRemovalWaitLimit = limit; }
  const basq::String& getPlanID() const { return m_planID; }

  // "blk_" + plan ID under the application ID for paths.
  // The least time between starts on drive connection while the plan
  // waits for its drive; invalid otherwise. The scheduler polls no slower.
  virtual basq::CTimeSpan getAutoStartMinTimeBeforeStart();
  static basq::CIPCAddress getBlockSwitchIPCAddress(const basq::String& planID);
  // The plan's next start by its schedule after now (not before the
  // schedule's enable time); invalid without one.
  static basq::CTime getNextScheduledStartTime(const IBackupPlanBase& plan, basq::CTime now);
  // The ready state of the last ready-check error in the log's last 16 KiB,
  // -1 when a later activation began or there is none; `time` (may be
  // null) receives that entry's time, invalid with -1.
  static int getLastLoggedReadyErrorStateFromLogFile(const WindowsPath& path, basq::CTime* time);
  // Gives the service access to the plan's control folder. A service
  // running as root needs none and changes nothing.
  static void fixPlanMetaPermissions(IBackupPlanBase* plan);
  static void fixPermissionsForFolder(const WindowsPath& folder, int depth, const basq::CTime& deadline);

 protected:
  friend class CCheckReadyWithLoggingOp;
  friend class CVolumeListener;

  // Each must advance m_activateState: 1, then 2, then 3.
  virtual void beginActivateAdditionalInit() = 0;
  virtual void workActivateAdditionalInit() = 0;
  virtual void workActivateFinalize() = 0;
  virtual void workActualBackup() = 0;
  virtual void setActive(bool active);
  virtual void prepareActivate() = 0;
  // Both end with setActive(false).
  virtual void deactivateBecauseOfError(const std::exception& error, const basq::String& context) = 0;
  virtual void deactivateBecauseWeWereStopped() = 0;
  virtual basq::P<IBackupPlanStatusChecker> getPlanStatusChecker() = 0;
  // True when the error was handled and work goes on.
  virtual bool handleWorkError(std::exception& error) = 0;
  virtual basq::String getAdditionalErrorContextString() = 0;
  virtual void getIDsOfAllReferencedVolumes(basq::TArray<basq::CVolumeID>& ids) = 0;
  virtual basq::PC<CBackupOptionsBase> getOptionsBase() = 0;
  virtual basq::P<CBackupReportWriter> createBackupReportWriter(bool startNew) = 0;
  virtual void checkPlanAllowed();
  virtual void initLocalTargetDriveDetectorIfNeeded();

  // A chest on the plan's location, wrapped so that it repairs its folder's
  // access rights first.
  basq::P<IBackupChest> createChest();
  // False when the step must not go on (inactive, or deactivated now).
  bool handleSelfDeactivateInWork();
  // Null when the plan's storage folder is named after the plan already.
  basq::P<IBackupChest> createGen26WorkaroundFallbackChestIfNecessary();
  static basq::P<IBackupLocation> createFallbackLocationForGen26WorkaroundIfNecessary(IBackupLocation* location,
                                                                                     const basq::String& planID);

  // Reports.
  WindowsPath getReportsDir();
  WindowsPath getCurrentReportNumberFilePath();
  int getValidReportIndex(int number);
  WindowsPath getCurrentReportFolderPath();
  WindowsPath getCurrentReportPath();
  WindowsPath getCurrentReportSummaryPath();
  void nextReport();
  basq::P<IStructuredLogWriter> createBasicReportLogWriter(bool truncate, bool waitAfterTruncate);
  basq::P<CBackupReportWriter> createStandardBackupReportWriter(bool startNew, ReportType reportType,
                                                                const CRemoteClientSettings* remoteSettings);
  basq::P<CBackupReportWriter> createTemporaryReportWriterForErrorLogging();
  void initBackupReportWriter();
  // Never throws; a failure is logged.
  void logTopLevelErrorInStructuredLog(const std::exception& error);
  void logFailedActivationReadyCheck(ReadyState state, bool force, const basq::CError* error);
  void fixLogContainingState(WindowsPath path);
  WindowsPath getStructuredLogPath();

  // Run times.
  void initTimeTracker(const WindowsPath& folder);
  void loadTimeState();
  void storeTimeState();
  void deleteTimeTrackerState();
  basq::CTimeSpan getBackupRunElapsedTime(basq::CTimeSpan* prepareTime) const;
  // CError when the controller holds no chest.
  basq::P<IBackupChest> getBackupRunChest();
  void installVolumeListener();
  void uninstallVolumeListener();

  // Fields the derived controllers work with (the scheduler's thread only).
  ActivateState m_activateState = activateInactive;
  basq::P<CBackupPlanStatusCheckerBase> m_planStatusChecker;
  basq::P<CBackupTimeTracker> m_timeTracker;
  basq::P<CBackupReportWriter> m_reportWriter;
  // Set while not paused; handed to code that runs outside the steps.
  const basq::P<basq::CSignal> m_unpausedSignal;
  BackupStartTrigger m_pendingStartTrigger = triggerNone;
  basq::P<CBackupDriveConnectDetector> m_driveConnectDetector;
  basq::P<IBackupErrorFaker> m_errorFaker;
  const basq::P<IActionWatchDog> m_actionWatchDog;

 private:
  void setUpSleepManagement();

  CCheckReadyWithLoggingOp* m_currentReadyCheck = nullptr;  // not owning; the op clears it
  const basq::String m_planID;
  basq::CMutex m_mutex;
  // guarded by m_mutex
  bool m_active = false;
  bool m_selfDeactivateRequested = false;
  basq::CTimeSpan m_selfDeactivateDisableTime;
  // Reset by a thread that requests a self-deactivation; set by setActive(false).
  const basq::P<basq::CSignal> m_deactivatedSignal;
  basq::CTime m_disabledUntil;
  int m_workCounter = 0;
  int m_activateCounter = 0;
  int m_lastLoggedReadyErrorState = -1;
  basq::CTime m_lastLoggedReadyErrorTime;
  bool m_lastLoggedReadyErrorKnown = false;
  const basq::P<IStorageSystem> m_storageSystem;
  const basq::P<IBackupChestFactory> m_chestFactory;
  basq::P<CVolumeListener> m_volumeListener;
  basq::TArray<basq::CVolumeID> m_listenedVolumes;
  WindowsPath m_timeStatePath;
  const basq::P<basq::CIPCPressureSwitch> m_blockSwitch;
  const basq::P<IPowerManager> m_powerManager;
  basq::P<basq::IBase> m_sleepPreventer;
  basq::P<IBackupChest> m_chest;
  // Chosen: how long a volume removal waits for the plan to deactivate; the device
  // notification thread must not hang on a paused service (tests shorten it).
  basq::CTimeSpan m_volumeRemovalWaitLimit = basq::CTimeSpan::fromSeconds(60);
  // One warning per activation for a mail type that mails nothing.
  bool m_smtpWarningLogged = false;
};

// Listens for the removal of a volume the active plan uses; detached from
// its controller when the controller uninstalls it.
class CBackupPlanControllerBase::CVolumeListener : public basq::CBase, public virtual basq::IVolumeRemovalListener {
 public:
  explicit CVolumeListener(CBackupPlanControllerBase* controller) : m_controller(controller) {}
  basq::String getUserFriendlyAppName() override;
  // Always true: the removal may go on.
  bool queryVolumeRemove(const basq::CVolumeID& volume) override;
  void onVolumeRemoved(const basq::CVolumeID&) override {}
  void onVolumeRemovalFailed(const basq::CVolumeID&) override {}
  basq::P<CBackupPlanControllerBase> getController();
  void setController(CBackupPlanControllerBase* controller);

 private:
  basq::CMutex m_mutex;
  CBackupPlanControllerBase* m_controller;  // guarded by m_mutex; not owning
};

// One ready check: disabled, blocked, the chest's resources, availability
// and free space, with one switch to the fallback chest of a relocated
// storage folder. Used by the thread that made it only.
class CBackupPlanControllerBase::CCheckReadyWithLoggingOp : public basq::CBase, public virtual IOperation {
 public:
  // fallbackChest and testError may be null.
  CCheckReadyWithLoggingOp(IBackupChest* chest, IBackupChest* fallbackChest, CBackupPlanControllerBase* controller,
                           bool forceLogging, const basq::CError* testError);
  ~CCheckReadyWithLoggingOp() override;

  bool waitFinished(int timeoutMillis) override;
  // A CCheckReadyResult once finished, null before.
  basq::P<basq::IBase> getResult() override;
  virtual void onReady();

  basq::P<IBackupChest> getChest() const { return m_chest; }

 protected:
  void finish(ReadyState state, const basq::CError* error);

 private:
  // Once the fallback was tried too, the registered chest's reason and
  // error are what the check reports: the fallback's would name a storage
  // the user never gave.
  void finishUnavailable(CStorageLostError::ErrorCode code, const basq::CError* error);
  // True when it switched to the fallback chest; code and error (may be
  // null) are why the registered chest is unavailable.
  bool switchToFallback(CStorageLostError::ErrorCode code, const basq::CError* error);

  basq::P<CBackupPlanControllerBase> m_controller;
  bool m_forceLogging;
  uint64_t m_creatingThread;
  bool m_finished = false;
  basq::P<IBackupChest> m_chest;
  basq::P<IBackupChest> m_fallbackChest;
  basq::P<IChestResources> m_reservation;
  ReadyState m_result = static_cast<ReadyState>(0);
  bool m_fallbackUsed = false;
  CStorageLostError::ErrorCode m_primaryCode = CStorageLostError::storageUnavailable;
  basq::P<basq::CError> m_primaryError;
  basq::P<basq::CError> m_error;
};

}  // namespace strx
