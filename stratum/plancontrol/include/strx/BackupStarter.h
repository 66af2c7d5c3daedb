#pragma once
// The scheduler of the service: one controller per plan, at most one of
// them active. Each workNoIdleSleep call is one step of its state machine:
// resume an interrupted run, start a due plan, drive the active backup,
// shut the computer down after it, wait, or run the next plan of a batch.
// Activation is in two phases: the starter asks the controller whether it
// may run and runs the plan's "connect" command, then polls the
// controller's asynchronous ready check in later steps, 100 ms at a time.
//
// No thread of its own: every operation runs under the service core's
// mutex, except getBatchModeStatus and isInBatchMode, which read the to-do
// list and the batch flag under the starter's own mutex. No controller
// operation is called while that mutex is held.

#include <functional>
#include <list>
#include <mutex>

#include "basq/Array.h"
#include "basq/Base.h"
#include "basq/FileSystem.h"
#include "basq/Stealth.h"
#include "basq/Time.h"
#include "strx/AutoShutDown.h"
#include "strx/BackupPaceController.h"
#include "strx/BackupPlanController.h"
#include "strx/BackupUserCommandRunner.h"
#include "strx/EngineErrors.h"
#include "strx/PlanControlInterfaces.h"
#include "strx/RunOptions.h"

namespace strx {

class CBackupParams;
class CGen26Fixer;
class CRemoteClientSettings;
class IBackupChestFactory;
class IBackupPlanBase;
class IPowerManager;
class IStorageSystem;

enum BackupActivateResult : int32_t {
  ActivateOk = 0,
  ActivateFailPlanNotFound = 1,
  ActivateFailNotDue = 2,
  ActivateFailTemporaryProblem = 3,
  ActivateFailPlanDisabled = 4,
  ActivateFailStorageUnavailable = 5,
  ActivateFailNotEnoughFreeSpace = 6,
  ActivateFailUnexpectedErrorLogged = 7,
  ActivateFailUnexpetedError = 8,
  ActivateFailAllSourceVolumesInaccessible = 9,
  ActivateFailPlanBlocked = 10,
  ActivateFailUserCommandFailed = 11,
  ActivateFailStorageSpeedLimitExceeded = 12,
};

class CBackupStarter : public basq::CBase {
 public:
  enum State : int32_t {
    TryReactivateBackupInProgress = 0,
    TryActivateControllerNotInProgress = 1,
    Backup = 2,
    AutoShutDown = 3,
    Waiting = 4,
    TryActivateNextBackupInList = 5,
  };

  // The plan ID that abortBackup takes for the running batch of Backup &
  // Shutdown.
  static constexpr const char16_t* kBackupAndShutDownTaskID = u"BackupAndShutDownTask";

  // storageSystem, autoShutDownSys, powerManager, paceController and
  // planLocationFixer may be null; the delays are in seconds.
  CBackupStarter(const CBackupParams* params, IBackupChestFactory* chestFactory,
                 const CRemoteClientSettings* remoteSettings, basq::IFileSystem* fileSystem,
                 IActionWatchDog* watchDog, IStorageSystem* storageSystem, basq::CTimeSpan initialHoldOff,
                 int autoShutDownLogOffDelaySeconds, int autoShutDownGiveUpDelaySeconds,
                 CAutoShutDown::ISys* autoShutDownSys, IPowerManager* powerManager, int64_t maxObjectSize,
                 basq::CStealthOpController* stealthController, CBackupPaceController* paceController,
                 CGen26Fixer* planLocationFixer);
  ~CBackupStarter() override;

  // One step, then sleeps what it asks for.
  void work();
  // One step; sleepMillis is 100 while waiting, else 0.
  void workNoIdleSleep(int& sleepMillis);

  // Activates the plan now and waits for the ready check; an empty ID
  // deactivates. Runs on a control-connection thread.
  BackupActivateResult syncActivatePlan(const basq::String& planID, basq::P<basq::CError>* error = nullptr);
  void deactivateActivePlanIfNecessary();
  void abortBackup(const basq::String& planID);
  void onQuickPause();
  void onFullPause();
  void onUnpause();
  void stillPaused();
  void setPlanActivationPollInterval(basq::CTimeSpan interval);
  basq::P<IBackupPlanController> getActiveController() const { return m_activeController; }
  basq::String getActivePlanID() const { return m_activePlanID; }
  State getState() const { return m_state; }
  basq::CTimeSpan getPollInterval() const { return m_pollInterval; }
  static basq::String activateResultToString(BackupActivateResult result);
  void setWaitEndTimeForTesting(basq::CTime time) { m_waitEndTime = time; }
  // The result of the last finished activation attempt; -1 while one runs.
  int getTryActivateResult() const { return m_tryActivateResult; }

  // The plan list. addPlan throws for a missing control folder and for a
  // plan type no controller exists for.
  void addPlan(IBackupPlanBase* plan);
  // The run options of a file plan's runs, asked when addPlan makes its
  // controller; without, every plan runs with the default options.
  using RunOptionsOfPlan = std::function<CRunOptions(const IBackupPlanBase& plan)>;
  void setRunOptionsOfPlan(RunOptionsOfPlan optionsOf) { m_runOptionsOf = std::move(optionsOf); }
  void updatePlan(const basq::String& planID, bool autoShutDownAfterBackup);
  void removePlan(const basq::String& planID);
  void removeAllPlans();
  bool hasPlan(const basq::String& planID) const { return findControllerByPlanID(planID) >= 0; }
  const basq::TArray<basq::P<IBackupPlanController>>& getControllers() const { return m_controllers; }
  int getPlanCount() const { return static_cast<int>(m_controllers.size()); }
  virtual bool planShouldStart(const basq::String& planID, basq::CTime time);
  BackupActivateResult startBackupBatchMode(const basq::TArray<basq::String>& planIDs, bool shutDownAfterAll);
  void getBatchModeStatus(basq::TArray<basq::String>& planIDs, bool& shutDownAfterAll);

  // Null while no automatic shutdown is in progress.
  basq::P<CAutoShutDownInfo> getAutoShutDownInfo() const;
  basq::CTime getNextBackupStartTime() const { return m_nextBackupStartTime; }

  // Orders controllers by their plans' IDs, ordinally.
  struct CControllerIsLess {
    bool operator()(const basq::P<IBackupPlanController>& a, const basq::P<IBackupPlanController>& b) const;
  };

 protected:
  void resetState();
  void workTryReactivateBackupInProgress();
  void workTryActivateControllerNotInProgress();
  void workBackup();
  void workAutoShutDown();
  void workWaiting(int& sleepMillis);
  void workTryActivateNextBackupInList();
  void beginTryActivateController(int position, bool force);
  bool waitTryActivateControllerFinished(int timeoutMillis);
  void cancelTryActivateController();
  void onTryActivateControllerFinished(int result, const basq::CError* error, bool fallbackUsed);
  static constexpr bool kNoFallbackUsed = false;
  void setActiveController(IBackupPlanController* controller, int position, const std::exception* exception);
  int getActivateFailReasonFromReadyState(int readyState);
  void handleFatalBackupError(const std::exception& e, IBackupPlanController* controller);
  void handleInterruptingError(const CInterruptingError& e);
  void doSetPlanActivationPollInterval(basq::CTimeSpan interval);
  int findControllerByPlanID(const basq::String& planID) const;
  void sortControllers();
  bool isInBatchMode();
  void updateNextBackupStartTime();
  bool tryRunConnectUserCommand();
  // Appends a made controller as addPlan does.
  void addController(IBackupPlanController* controller);

 private:
  // Reports an action to the watchdog for the life of the object.
  class CWatchedAction;
  basq::String planIDAt(int position) const;
  void dropAutoShutDown();

  basq::PC<CBackupParams> m_params;
  RunOptionsOfPlan m_runOptionsOf;
  basq::TArray<basq::P<IBackupPlanController>> m_controllers;
  bool m_sortNeeded = false;
  State m_state = TryReactivateBackupInProgress;
  basq::String m_activePlanID;
  basq::P<basq::IBase> m_sleepPreventer;
  basq::P<IBackupPlanController> m_activeController;
  int m_activePosition = -1;
  int m_reactivateScanPosition = -1;
  int m_activateScanPosition = -1;
  bool m_tryActivateInProgress = false;
  int m_tryActivateResult = -1;
  basq::P<basq::CError> m_tryActivateError;
  bool m_tryActivateFinished = true;
  basq::P<IBackupPlanController> m_controllerBeingActivated;
  int m_positionBeingActivated = -1;
  basq::P<IOperation> m_readyCheck;
  basq::CTime m_waitEndTime;
  basq::P<IBackupChestFactory> m_chestFactory;
  basq::PC<CRemoteClientSettings> m_remoteSettings;
  basq::P<basq::IFileSystem> m_fileSystem;
  basq::P<IActionWatchDog> m_watchDog;
  basq::P<IStorageSystem> m_storageSystem;
  int m_readyCheckExceptionCount = 0;
  // The scheduler rescans the plans every 5 minutes until the configuration says otherwise.
  basq::CTimeSpan m_pollInterval = basq::CTimeSpan::fromMinutes(5);
  basq::CTimeSpan m_defaultPollInterval = basq::CTimeSpan::fromMinutes(5);
  basq::CTimeSpan m_initialHoldOff;
  basq::CTime m_holdOffEnd;
  int m_autoShutDownLogOffDelay;
  int m_autoShutDownGiveUpDelay;
  basq::P<CAutoShutDown::ISys> m_autoShutDownSys;
  basq::P<CAutoShutDown> m_autoShutDown;
  basq::P<IPowerManager> m_powerManager;
  int64_t m_maxObjectSize;
  // The runner of the plan being activated; the active plan's own is kept
  // apart, so that starting another plan never runs the commands of the
  // one still active, nor gives that one's result to the other's.
  basq::P<CBackupUserCommandRunner> m_userCommandRunner;
  basq::P<CBackupUserCommandRunner> m_activeUserCommandRunner;
  basq::P<basq::CStealthOpController> m_stealthController;
  basq::P<CBackupPaceController> m_paceController;
  bool m_nextStartTimeDirty = false;
  basq::CTime m_nextBackupStartTime;
  bool m_backupAndShutDownMode = false;  // guarded by m_mutex
  mutable std::mutex m_mutex;
  std::list<basq::String> m_toDo;        // guarded by m_mutex
  basq::P<basq::IBase> m_wakeTimer;
  basq::P<CGen26Fixer> m_planLocationFixer;
};

}  // namespace strx
