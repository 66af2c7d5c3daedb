#include "strx/BackupStarter.h"

#include <algorithm>

#include "basq/Files.h"
#include "basq/IPC.h"
#include "basq/Log.h"
#include "basq/Thread.h"
#include "strx/AppConfig.h"
#include "strx/BackupOptionsBase.h"
#include "strx/BackupPlan.h"
#include "strx/BackupPlanControllerBase.h"
#include "strx/BackupStatistics.h"
#include "strx/DeviceManagerStorageSystem.h"
#include "strx/EngineEnums.h"
#include "strx/FileBackupPlanController.h"
#include "strx/Gen26Fixer.h"
#include "strx/ImageBackupErrors.h"
#include "strx/ImageBackupPlanController.h"
#include "strx/StorageSystem.h"
#include "strx/PlanControlErrors.h"
#include "strx/PowerManager.h"
#include "strx/RunDriverErrors.h"
#include "strx/Schedule.h"
#include "strx/UserCommandFailedError.h"

namespace strx {

using basq::CTime;
using basq::CTimeSpan;
using basq::P;
using basq::String;

namespace {

CTime plus(CTime t, CTimeSpan d) { return t.isValid() && d.isValid() ? t + d : t; }

basq::P<basq::CError> copyOf(const std::exception& e) { return basq::CStdExceptionError::exceptionToError(e)->clone(); }

String controllerPlanID(IBackupPlanController& c) { return c.getPlanBase()->getID(); }


}  // namespace

class CBackupStarter::CWatchedAction {
 public:
  CWatchedAction(IActionWatchDog* watchDog, const String& name) : m_watchDog(watchDog) {
    if (m_watchDog) m_watchDog->onActionBegin(name, CTime::now());
  }
  ~CWatchedAction() {
    if (m_watchDog) m_watchDog->onActionEnd(CTime::now());
  }

 private:
  IActionWatchDog* const m_watchDog;
};

bool CBackupStarter::CControllerIsLess::operator()(const P<IBackupPlanController>& a,
                                                   const P<IBackupPlanController>& b) const {
  return controllerPlanID(*a).u16() < controllerPlanID(*b).u16();
}

// --- construction

CBackupStarter::CBackupStarter(const CBackupParams* params, IBackupChestFactory* chestFactory,
                               const CRemoteClientSettings* remoteSettings, basq::IFileSystem* fileSystem,
                               IActionWatchDog* watchDog, IStorageSystem* storageSystem, CTimeSpan initialHoldOff,
                               int autoShutDownLogOffDelaySeconds, int autoShutDownGiveUpDelaySeconds,
                               CAutoShutDown::ISys* autoShutDownSys, IPowerManager* powerManager,
                               int64_t maxObjectSize, basq::CStealthOpController* stealthController,
                               CBackupPaceController* paceController, CGen26Fixer* planLocationFixer)
    : m_params(params),
      m_chestFactory(chestFactory),
      m_remoteSettings(remoteSettings),
      m_fileSystem(fileSystem),
      m_watchDog(watchDog),
      m_storageSystem(storageSystem),
      m_initialHoldOff(initialHoldOff),
      m_autoShutDownLogOffDelay(autoShutDownLogOffDelaySeconds),
      m_autoShutDownGiveUpDelay(autoShutDownGiveUpDelaySeconds),
      m_autoShutDownSys(autoShutDownSys),
      m_powerManager(powerManager),
      m_maxObjectSize(maxObjectSize),
      m_stealthController(stealthController),
      m_paceController(paceController),
      m_planLocationFixer(planLocationFixer) {
  // Only the volume-removal part of the storage system exists here.
  if (!m_storageSystem) m_storageSystem = new CDeviceManagerStorageSystem();
  if (!m_paceController) m_paceController = new CBackupPaceController(m_stealthController.get());
  if (!m_autoShutDownSys) m_autoShutDownSys = new CAutoShutDown::CDefaultSys();
  m_holdOffEnd = plus(CTime::now(), initialHoldOff);
  {
    std::lock_guard lock(m_mutex);
    m_toDo.clear();
  }
  resetState();
}

CBackupStarter::~CBackupStarter() = default;

// --- one step

void CBackupStarter::work() {
  int sleepMillis = 0;
  workNoIdleSleep(sleepMillis);
  if (sleepMillis > 0) basq::CThread::sleep(sleepMillis);
}

void CBackupStarter::workNoIdleSleep(int& sleepMillis) {
  sleepMillis = 0;
  if (m_state != AutoShutDown) {
    if (m_autoShutDown) {
      basq::logWarning(u"Aborting auto-shutdown. Backup starter switched to a new state.");
      m_autoShutDown = nullptr;
    }
    m_sleepPreventer = nullptr;
  }
  if (m_nextBackupStartTime.isValid() && m_nextBackupStartTime < CTime::now()) m_nextStartTimeDirty = true;
  if (m_nextStartTimeDirty) updateNextBackupStartTime();
  switch (m_state) {
    case TryReactivateBackupInProgress: workTryReactivateBackupInProgress(); break;
    case TryActivateControllerNotInProgress: workTryActivateControllerNotInProgress(); break;
    case Backup: workBackup(); break;
    case AutoShutDown: workAutoShutDown(); break;
    case Waiting: workWaiting(sleepMillis); break;
    case TryActivateNextBackupInList: workTryActivateNextBackupInList(); break;
    default:
      throw basq::CError("Internal error: invalid state for CBackupStarter: " +
                         basq::toString(static_cast<int>(m_state)));
  }
}

void CBackupStarter::resetState() {
  if (isInBatchMode()) {
    m_state = TryActivateNextBackupInList;
    return;
  }
  if (CTime::now() < m_holdOffEnd) {
    m_waitEndTime = m_holdOffEnd;
    m_state = Waiting;
  } else {
    m_state = TryReactivateBackupInProgress;
  }
  m_sleepPreventer = nullptr;
}

void CBackupStarter::workTryReactivateBackupInProgress() {
  if (!m_tryActivateInProgress) {
    if (m_sortNeeded) sortControllers();
    if (m_reactivateScanPosition == -1) m_reactivateScanPosition = 0;
    if (m_reactivateScanPosition < getPlanCount()) {
      const int position = m_reactivateScanPosition++;
      if (m_controllers[position]->isBackupInProgress()) beginTryActivateController(position, false);
    } else {
      m_reactivateScanPosition = 0;
      m_state = TryActivateControllerNotInProgress;
    }
  }
  if (m_tryActivateInProgress) waitTryActivateControllerFinished(100);
}

void CBackupStarter::workTryActivateControllerNotInProgress() {
  if (!m_tryActivateInProgress) {
    if (m_sortNeeded) sortControllers();
    if (m_activateScanPosition == -1) m_activateScanPosition = 0;
    if (m_activateScanPosition < getPlanCount()) {
      const int position = m_activateScanPosition++;
      if (!m_controllers[position]->isBackupInProgress()) beginTryActivateController(position, false);
    } else {
      m_activateScanPosition = 0;
      m_waitEndTime = plus(CTime::now(), m_pollInterval);
      m_state = Waiting;
    }
  }
  if (m_tryActivateInProgress) waitTryActivateControllerFinished(100);
}

void CBackupStarter::workWaiting(int& sleepMillis) {
  if (isInBatchMode()) {
    // The starter sleeps 100 ms between steps while it waits, so a batch or start request is taken soon.
    m_state = TryActivateNextBackupInList;
    sleepMillis = 100;
    return;
  }
  if (m_waitEndTime.isValid()) {
    if (m_nextBackupStartTime.isValid() && m_nextBackupStartTime < m_waitEndTime) m_waitEndTime = m_nextBackupStartTime;
    if (CTime::now() < m_waitEndTime)
      sleepMillis = 100;
    else
      m_waitEndTime = CTime::invalid();
  }
  if (!m_waitEndTime.isValid()) m_state = TryReactivateBackupInProgress;
}

void CBackupStarter::workBackup() {
  bool shutDownWanted = false;
  if (!m_activeController) {
    if (!m_activePlanID.isEmpty()) {
      if (!m_tryActivateInProgress) {
        const int position = findControllerByPlanID(m_activePlanID);
        if (position >= 0)
          beginTryActivateController(position, false);
        else
          m_activePlanID.clear();
        return;
      }
      if (!waitTryActivateControllerFinished(100) || m_tryActivateResult == ActivateOk) return;
      m_activePlanID.clear();
      return;
    }
  } else {
    P<IBackupPlanController> controller = m_activeController;
    try {
      if (!m_sleepPreventer) m_sleepPreventer = controller->getSleepPreventer();
      controller->workBackup();
      const bool finished = controller->isBackupFinished();
      const bool active = controller->isActive();
      if (finished || !active) {
        P<IBackupPlanBase> plan = controller->getPlanBase();
        if (finished && plan->getOptionsBase()->getAutoShutDownAfterBackup()) {
          const P<CAppConfig>& config = CAppConfig::get();
          bool batchShutDown;
          {
            std::lock_guard lock(m_mutex);
            batchShutDown = m_backupAndShutDownMode;
          }
          const IBackupPlanController::BackupStartTrigger trigger = controller->getLastBackupStartTrigger();
          if (config->backupAndShutDownEnabled() && batchShutDown) {
            basq::logInfo(u"Skipping plan based auto-shutdown. Backup was triggered by Backup & Shutdown function.");
          } else if (trigger == IBackupPlanController::triggerFolderChange) {
            basq::logInfo(u"Skipping auto-shutdown. Backup was triggered by file change.");
          } else if (config->startBackupOnDriveConnectEnabled()) {
            if (trigger == IBackupPlanController::triggerDriveConnect &&
                !plan->getOptionsBase()->getAutoShutDownAfterDriveConnectedBackup())
              basq::logInfo(u"Skipping auto-shutdown. Backup was triggered by target drive connect event.");
            else
              shutDownWanted = true;
          } else {
            shutDownWanted = true;
          }
        }
        setActiveController(nullptr, -1, nullptr);
      }
    } catch (const CInterruptingError& e) {
      basq::logWarning(e, u"Received interrupting error during backup. Deactivating backup.");
      handleInterruptingError(e);
      setActiveController(nullptr, -1, &e);
    } catch (const std::exception& e) {
      handleFatalBackupError(e, controller.get());
      setActiveController(nullptr, -1, &e);
    }
  }
  if (m_activeController) return;
  if (shutDownWanted)
    m_state = AutoShutDown;
  else
    resetState();
}

// --- activation

void CBackupStarter::beginTryActivateController(int position, bool force) {
  CWatchedAction action(m_watchDog.get(), u"CBackupStarter::beginTryActivateController");
  cancelTryActivateController();
  m_controllerBeingActivated = m_controllers[position];
  m_positionBeingActivated = position;
  m_tryActivateInProgress = true;
  P<IBackupPlanController> c = m_controllerBeingActivated;
  try {
    if (force && c->isDisabled()) c->reenable();
    if (c->isDisabled()) {
      onTryActivateControllerFinished(ActivateFailPlanDisabled, nullptr, kNoFallbackUsed);
    } else if (c->isBlocked()) {
      onTryActivateControllerFinished(ActivateFailPlanBlocked, nullptr, kNoFallbackUsed);
    } else if (c->isBackupInProgress()) {
      if (!tryRunConnectUserCommand()) {
        onTryActivateControllerFinished(ActivateFailUserCommandFailed, nullptr, kNoFallbackUsed);
      } else {
        c->setPendingBackupStartTrigger(IBackupPlanController::triggerContinuation);
        m_readyCheck = c->beginCheckReadyWithLogging(force);
      }
    } else if (force || c->shouldStart(CTime::now())) {
      if (!tryRunConnectUserCommand()) {
        onTryActivateControllerFinished(ActivateFailUserCommandFailed, nullptr, kNoFallbackUsed);
      } else {
        if (force) {
          bool batchShutDown;
          {
            std::lock_guard lock(m_mutex);
            batchShutDown = m_backupAndShutDownMode;
          }
          c->setPendingBackupStartTrigger(batchShutDown ? IBackupPlanController::triggerBackupAndShutdown
                                                        : IBackupPlanController::triggerManual);
        }
        m_readyCheck = c->beginCheckReadyWithLogging(force);
      }
    } else {
      onTryActivateControllerFinished(ActivateFailNotDue, nullptr, kNoFallbackUsed);
    }
  } catch (const std::exception& e) {
    P<IBackupPlanBase> plan = c->getPlanBase();
    basq::logError(e, "Error trying to determine if backup controller for plan (ID: '" + plan->getID() + "', name='" +
                          plan->getName() + "') can be activated. Disabling for 12 hours.");
    // A plan whose check fails unexpectedly rests 12 hours, so a lasting fault is not retried all day.
    c->disableUntil(CTime::now() + CTimeSpan::fromHours(12));
    P<basq::CError> error = basq::CStdExceptionError::exceptionToError(e);
    onTryActivateControllerFinished(ActivateFailUnexpetedError, error.get(), false);
  }
}

bool CBackupStarter::waitTryActivateControllerFinished(int timeoutMillis) {
  CWatchedAction action(m_watchDog.get(),
                        "CBackupStarter::waitTryActivateControllerFinished(" + basq::toString(timeoutMillis) + ")");
  if (m_tryActivateFinished || !m_readyCheck) {
    m_tryActivateInProgress = false;
    return true;
  }
  try {
    if (!m_readyCheck->waitFinished(timeoutMillis)) return false;
    P<IBackupPlanController::CCheckReadyResult> result =
        basq::castTo<IBackupPlanController::CCheckReadyResult>(m_readyCheck->getResult());
    const int state = result->getReadyState();
    const int activateResult =
        state == IBackupPlanController::readyReady ? ActivateOk : getActivateFailReasonFromReadyState(state);
    basq::PC<basq::CError> error = result->getError();
    onTryActivateControllerFinished(activateResult, error.get(), result->getFallbackUsed());
  } catch (const std::exception& e) {
    if (m_readyCheckExceptionCount < 10) {
      basq::logError(e, u"Exception waiting for ready check to finish. Ignoring.");
      if (++m_readyCheckExceptionCount == 10)
        basq::logError(u"Too many readycheck exceptions. Not logging future readycheck exceptions.");
    }
    P<basq::CError> error = basq::CStdExceptionError::exceptionToError(e);
    onTryActivateControllerFinished(ActivateFailUnexpetedError, error.get(), false);
  }
  m_tryActivateInProgress = false;
  return true;
}

void CBackupStarter::cancelTryActivateController() {
  CWatchedAction action(m_watchDog.get(), u"CBackupStarter::cancelTryActivateController");
  m_userCommandRunner = nullptr;
  m_controllerBeingActivated = nullptr;
  m_positionBeingActivated = -1;
  m_readyCheck = nullptr;
  m_tryActivateFinished = false;
  m_tryActivateResult = -1;
  m_tryActivateError = nullptr;
  m_tryActivateInProgress = false;
}

void CBackupStarter::onTryActivateControllerFinished(int result, const basq::CError* error, bool fallbackUsed) {
  m_tryActivateFinished = true;
  m_tryActivateResult = result;
  m_tryActivateError = error ? error->clone() : nullptr;
  if (result == ActivateOk) {
    try {
      if (fallbackUsed && m_planLocationFixer) {
        P<IBackupPlanBase> fixed = m_planLocationFixer->permanentlyFixPlanForWhichFallbackWasSuccessful(
            controllerPlanID(*m_controllerBeingActivated));
        if (fixed) m_controllerBeingActivated->onPlanLocationFixed(fixed.get());
      }
      setActiveController(m_controllerBeingActivated.get(), m_positionBeingActivated, nullptr);
    } catch (const CUserCommandFailedError& e) {
      basq::logError(e, u"Backup could not activate because a user command failed.");
      m_tryActivateResult = ActivateFailUserCommandFailed;
      m_tryActivateError = copyOf(e);
    } catch (const CInterruptingError& e) {
      basq::logWarning(e, u"Interrupting error while starting backup. Continuing with next plan.");
      handleInterruptingError(e);
      int code;
      if (dynamic_cast<const CRetryBackupLaterError*>(&e))
        code = ActivateFailTemporaryProblem;
      else if (dynamic_cast<const CSpaceExceededError*>(&e))
        code = ActivateFailNotEnoughFreeSpace;
      else if (auto* lost = dynamic_cast<const CStorageLostError*>(&e))
        code = lost->getCode() == CStorageLostError::storageSpeedLimitExceeded ? ActivateFailStorageSpeedLimitExceeded
                                                                               : ActivateFailStorageUnavailable;
      else if (dynamic_cast<const CBackupPlanBlockedError*>(&e))
        code = ActivateFailPlanBlocked;
      else if (dynamic_cast<const CImageBackupAllSourceVolumesInaccessibleError*>(&e))
        code = ActivateFailAllSourceVolumesInaccessible;
      else {
        basq::logError(u"Unknown interrupting error received while trying to activate plan. Returning "
                       u"ActivateFailUnexpetedError.");
        code = ActivateFailUnexpetedError;
      }
      m_tryActivateResult = code;
      m_tryActivateError = copyOf(e);
    } catch (const std::exception& e) {
      handleFatalBackupError(e, m_controllerBeingActivated.get());
      m_tryActivateResult = ActivateFailUnexpetedError;
      m_tryActivateError = copyOf(e);
    }
  }
  if (m_tryActivateResult != ActivateOk) m_userCommandRunner = nullptr;
  m_controllerBeingActivated = nullptr;
  m_positionBeingActivated = -1;
}

void CBackupStarter::setActiveController(IBackupPlanController* controller, int position,
                                         const std::exception* exception) {
  if (controller != m_activeController.get()) {
    CWatchedAction action(m_watchDog.get(), basq::String(u"CBackupStarter::setActiveController(") +
                                                (controller ? u"nonNull" : u"null") + u")");
    if (m_activeController) {
      P<IBackupPlanController> old = m_activeController;
      if (old->isBackupInProgress()) {
        m_reactivateScanPosition = m_activePosition;
        std::lock_guard lock(m_mutex);
        if (!m_toDo.empty() || m_backupAndShutDownMode) m_toDo.push_front(m_activePlanID);
      }
      if (m_activeUserCommandRunner) {
        CBackupUserCommandRunner::BackupResult result;
        if (old->isBackupFinished()) {
          result = old->getLastFinishedBackupStats().getErrorCount() > 0
                       ? CBackupUserCommandRunner::ResultCompletedWithErrors
                       : CBackupUserCommandRunner::ResultSucceeded;
        } else {
          const bool benign = !exception || dynamic_cast<const CStorageLostError*>(exception) ||
                              dynamic_cast<const CBackupPlanBlockedError*>(exception);
          result = benign ? CBackupUserCommandRunner::ResultNotCompleted : CBackupUserCommandRunner::ResultFailed;
        }
        m_activeUserCommandRunner->setBackupResult(result);
      }
      m_activeController = nullptr;
      m_activePosition = -1;
      m_activePlanID.clear();
      P<CBackupUserCommandRunner> runner = std::move(m_activeUserCommandRunner);
      old->deactivate();
      runner = nullptr;  // after-stop and disconnect commands
    }
    // What the ready check holds (the chest) stays alive while the new
    // controller activates.
    P<IOperation> readyCheck = std::move(m_readyCheck);
    if (controller) {
      // The attempt's runner goes with the activation; should it fail, its
      // release runs the commands that match those that ran.
      P<CBackupUserCommandRunner> runner = std::move(m_userCommandRunner);
      if (runner) runner->beforeStart();
      controller->activate();
      m_activeUserCommandRunner = std::move(runner);
    }
  }
  m_activeController = controller;
  m_activePosition = controller ? position : -1;
  if (controller) {
    m_activePlanID = controllerPlanID(*controller);
    if (!m_sleepPreventer) {
      m_sleepPreventer = controller->getSleepPreventer();
      bool batchShutDown;
      {
        std::lock_guard lock(m_mutex);
        batchShutDown = m_backupAndShutDownMode;
      }
      if (!m_sleepPreventer && m_powerManager && batchShutDown) m_sleepPreventer = m_powerManager->beginPreventSleep(false);
    }
    m_state = Backup;
  }
}

int CBackupStarter::getActivateFailReasonFromReadyState(int readyState) {
  switch (readyState) {
    case IBackupPlanController::readyReady: return ActivateOk;
    case IBackupPlanController::readyDisabled: return ActivateFailPlanDisabled;
    case IBackupPlanController::readyStorageUnavailable: return ActivateFailStorageUnavailable;
    case IBackupPlanController::readyNotEnoughFreeSpace: return ActivateFailNotEnoughFreeSpace;
    case IBackupPlanController::readyUnexpectedError: return ActivateFailUnexpectedErrorLogged;
    case IBackupPlanController::readyAllSourceVolumesInaccessible: return ActivateFailAllSourceVolumesInaccessible;
    case IBackupPlanController::readyBlocked: return ActivateFailPlanBlocked;
    case IBackupPlanController::readyStorageSpeedLimitExceeded: return ActivateFailStorageSpeedLimitExceeded;
    default:
      basq::logError("Unexpected ready state value " + basq::toString(readyState) +
                     " in CBackupStarter::getActivateFailReasonFromReadyState. Treating as unexpected error.");
      return ActivateFailUnexpetedError;
  }
}

String CBackupStarter::activateResultToString(BackupActivateResult result) {
  switch (result) {
    case ActivateOk: return u"ok";
    case ActivateFailPlanNotFound: return u"backup plan not found";
    case ActivateFailNotDue: return u"scheduled time not yet reached";
    case ActivateFailTemporaryProblem: return u"temporary problem";
    case ActivateFailPlanDisabled: return u"backup plan is disabled";
    case ActivateFailStorageUnavailable: return u"storage is unavailable";
    case ActivateFailNotEnoughFreeSpace: return u"not enough free space";
    case ActivateFailUnexpectedErrorLogged: return u"unexpected error (logged)";
    case ActivateFailUnexpetedError: return u"unexpected error (unlogged)";
    case ActivateFailAllSourceVolumesInaccessible: return u"all image backup source volumes are inaccessible";
    case ActivateFailPlanBlocked: return u"backup plan is currently blocked";
    case ActivateFailUserCommandFailed: return u"user command failed";
    case ActivateFailStorageSpeedLimitExceeded: return u"storage speed limit exceeded";
  }
  return "backup activation failed, but result code is unknown: " + basq::toString(static_cast<int>(result));
}

BackupActivateResult CBackupStarter::syncActivatePlan(const String& planID, P<basq::CError>* error) {
  basq::logInfo("Sync-Activating backup plan '" + planID + "'");
  int result = ActivateOk;
  if (planID.isEmpty()) {
    cancelTryActivateController();
    setActiveController(nullptr, -1, nullptr);
  } else {
    const int position = findControllerByPlanID(planID);
    if (position < 0) {
      basq::logError("CBackupStarter::setActivePlanID cannot find plan with ID '" + planID + "'.");
      result = ActivateFailPlanNotFound;
    } else {
      beginTryActivateController(position, true);
      while (!waitTryActivateControllerFinished(-1)) {
      }
      result = m_tryActivateResult;
      if (error && m_tryActivateError) *error = m_tryActivateError->clone();
    }
  }
  basq::logInfo("Finished sync-activating backup plan. Result: " + basq::toString(result));
  return static_cast<BackupActivateResult>(result);
}

void CBackupStarter::handleFatalBackupError(const std::exception& e, IBackupPlanController* controller) {
  basq::logError(e, u"Fatal error during backup. Disabling backup controller for 12 hours.");
  if (controller) controller->disableUntil(CTime::now() + CTimeSpan::fromHours(12));
}

void CBackupStarter::handleInterruptingError(const CInterruptingError& e) {
  auto* retry = dynamic_cast<const CRetryBackupLaterError*>(&e);
  if (!retry || !m_activeController) return;
  const CTime until = plus(CTime::now(), retry->getWaitTime());
  basq::logInfo(u"Disabling backup controller until " + basq::CTimeFields(until, 1).toInternetTimestamp());
  m_activeController->disableUntil(until);
}

void CBackupStarter::doSetPlanActivationPollInterval(CTimeSpan interval) {
  CTimeSpan result = interval.isValid() ? interval : m_defaultPollInterval;
  for (const P<IBackupPlanController>& c : m_controllers) {
    auto* fileController = dynamic_cast<CBackupPlanController*>(c.get());
    if (!fileController) continue;
    if (!c->isWatchingFileSystem() && !c->waitsForDriveConnect()) continue;
    const CTimeSpan min = fileController->getAutoStartMinTimeBeforeStart();
    if (min.isValid() && (!result.isValid() || min < result)) result = min;
  }
  m_pollInterval = result;
}

void CBackupStarter::setPlanActivationPollInterval(CTimeSpan interval) {
  m_defaultPollInterval = interval;
  doSetPlanActivationPollInterval(interval);
}

// --- pauses, aborts, blocks

void CBackupStarter::onQuickPause() {
  if (m_activeController) m_activeController->onPause();
}

void CBackupStarter::onUnpause() {
  if (m_activeController) m_activeController->onUnpause();
}

void CBackupStarter::onFullPause() {
  if (!m_activeController || !m_activeController->getDeactivateInFullPause()) return;
  const String kept = m_activePlanID;
  setActiveController(nullptr, -1, nullptr);
  m_activePlanID = kept;
}

void CBackupStarter::stillPaused() {
  if (m_state == AutoShutDown) workAutoShutDown();
}

void CBackupStarter::abortBackup(const String& planIDGiven) {
  String planID = planIDGiven;
  if (planID == kBackupAndShutDownTaskID) {
    std::unique_lock lock(m_mutex);
    if (!m_backupAndShutDownMode) {
      lock.unlock();
      basq::logWarning(u"abortBackup: Not in Backup & Shutdown mode. Ignoring request.");
      return;
    }
    basq::logInfo("Exit Backup and Shutdown mode. Aborting running plan '" + m_activePlanID + "' and skipping " +
                  basq::toString(static_cast<int64_t>(m_toDo.size())) + " queued.");
    m_backupAndShutDownMode = false;
    m_toDo.clear();
    planID = m_activePlanID;
  }
  basq::logInfo(u"Got abortBackup request for plan " + planID);
  if (!planID.isEmpty()) {
    if (planID == m_activePlanID) {
      basq::logInfo(u"Plan is currently active. Deactivating it.");
      syncActivatePlan(String());
    }
    const int position = findControllerByPlanID(planID);
    if (position < 0)
      basq::logWarning("abortBackup: No backup controller found for plan '" + planID + "'. Ignoring request.");
    else
      m_controllers[position]->abortBackup();
  }
  if (m_state == AutoShutDown) {
    basq::logInfo(u"Aborting auto-shutdown.");
    if (m_autoShutDown) m_autoShutDown->abort();
    m_autoShutDown = nullptr;
    // The scheduler's hold-off after an aborted shutdown: a minute.
    m_holdOffEnd = CTime::now() + CTimeSpan::fromMinutes(1);
    resetState();
  }
  basq::logInfo(u"Done handling abortBackup request.");
}

void CBackupStarter::deactivateActivePlanIfNecessary() {
  basq::logInfo(u"Checking if current plan is blocked...");
  if (m_activePlanID.isEmpty()) {
    basq::logInfo(u"No plan is active.");
    return;
  }
  P<IBackupPlanController> c = m_activeController;
  if (!c) {
    const int position = findControllerByPlanID(m_activePlanID);
    if (position >= 0) c = m_controllers[position];
  }
  if (!c) {
    basq::logInfo("No controller exists for the active plan ('" + m_activePlanID + "').");
    return;
  }
  if (c->isBlocked()) {
    basq::logInfo("Active plan ('" + m_activePlanID + "') is blocked. Deactivating...");
    syncActivatePlan(String());
  } else {
    basq::logInfo("Active plan ('" + m_activePlanID + "') is not blocked.");
  }
}

// --- the plan list

int CBackupStarter::findControllerByPlanID(const String& planID) const {
  for (size_t i = 0; i < m_controllers.size(); ++i)
    if (controllerPlanID(*m_controllers[i]) == planID) return static_cast<int>(i);
  return -1;
}

void CBackupStarter::addPlan(IBackupPlanBase* plan) {
  const String folder = plan->getControlFolder();
  if (!basq::folderExists(basq::TPathImpl<basq::CWindowsPathTraits>(folder))) {
    basq::logError("Refusing to add plan '" + plan->getID() + "' because control folder '" + folder +
                   "' does not exist.");
    throw basq::CError("Cannot add plan - control folder '" + folder + "' does not exist.");
  }
  try {
    plan->verifySupported(*CAppConfig::get(), true);
  } catch (const basq::CError& e) {
    basq::logError(e, "Error fixing plan features of '" + plan->getID() +
                          "'. Still adding it (although we cannot start it.");
  }
  P<IBackupPlanController> controller;
  if (auto* filePlan = dynamic_cast<IBackupPlan*>(plan)) {
    controller = new CBackupPlanController(filePlan, m_params.get(), m_chestFactory.get(), m_remoteSettings.get(),
                                           m_watchDog.get(), m_paceController.get(), m_powerManager.get(),
                                           m_runOptionsOf ? m_runOptionsOf(*plan) : CRunOptions());
  } else if (auto* imagePlan = dynamic_cast<CImageBackupPlan*>(plan)) {
    // The service's bound of a source's size (-1: none, as the
    // configuration's switch for image sources over 2 TiB gives it).
    controller = new CImageBackupPlanController(imagePlan, m_watchDog.get(), P<IStorageSystem>(new CStorageSystem()).get(),
                                                m_chestFactory.get(), m_remoteSettings.get(), m_paceController.get(),
                                                m_powerManager.get(), m_maxObjectSize);
  } else {
    throw basq::CInvalidArgError(u"CBackupStarter::addPlan", u"The backup plan has an unknown type.");
  }
  addController(controller.get());
}

void CBackupStarter::addController(IBackupPlanController* controller) {
  m_controllers.add(controller);
  if (controller->isWatchingFileSystem() || controller->waitsForDriveConnect())
    doSetPlanActivationPollInterval(CTimeSpan::invalid());
  m_sortNeeded = true;
  m_nextStartTimeDirty = true;
}

void CBackupStarter::sortControllers() {
  auto at = [&](int p) -> P<IBackupPlanController> {
    return p >= 0 && p < getPlanCount() ? m_controllers[p] : nullptr;
  };
  P<IBackupPlanController> reactivate = at(m_reactivateScanPosition), activate = at(m_activateScanPosition),
                           beingActivated = at(m_positionBeingActivated), active = at(m_activePosition);
  m_controllers.sort(CControllerIsLess());
  auto positionOf = [&](const P<IBackupPlanController>& c) {
    return c ? static_cast<int>(m_controllers.indexOf(c)) : -1;
  };
  m_reactivateScanPosition = positionOf(reactivate);
  m_activateScanPosition = positionOf(activate);
  m_positionBeingActivated = positionOf(beingActivated);
  m_activePosition = positionOf(active);
  m_sortNeeded = false;
}

void CBackupStarter::updatePlan(const String& planID, bool autoShutDownAfterBackup) {
  basq::logInfo("CBackupStarter: updating plan with ID " + planID + " .");
  for (size_t i = m_controllers.size(); i-- > 0;) {
    P<IBackupPlanBase> plan = m_controllers[i]->getPlanBase();
    if (plan->getID() != planID) continue;
    basq::logInfo(u"Found plan to update.");
    basq::logInfo(basq::String(u"CBackupStarter: updating plan with bShutdownAfterBackup ") +
                  (autoShutDownAfterBackup ? u"true" : u"false") + u" .");
    plan->getOptionsBase()->setAutoShutDownAfterBackup(autoShutDownAfterBackup);
  }
  basq::logInfo(u"Finished updating plan.");
}

void CBackupStarter::removePlan(const String& planID) {
  basq::logInfo("CBackupStarter: removing plan with ID '" + planID + "'.");
  for (int p = getPlanCount(); p-- > 0;) {
    if (controllerPlanID(*m_controllers[p]) != planID) continue;
    basq::logInfo(u"Found plan to remove.");
    if (m_controllers[p] == m_activeController) {
      basq::logInfo(u"Plan controller is active. Deactivating it.");
      setActiveController(nullptr, -1, nullptr);
    }
    if (m_controllers[p] == m_controllerBeingActivated) {
      basq::logInfo(u"Plan controller is in 'try activate' mode. Cancelling that.");
      m_tryActivateInProgress = false;
      m_tryActivateFinished = true;
      m_controllerBeingActivated = nullptr;
      m_positionBeingActivated = -1;
      m_userCommandRunner = nullptr;
    }
    for (int* scan : {&m_reactivateScanPosition, &m_activateScanPosition}) {
      if (*scan == p)
        *scan = -1;
      else if (*scan > p)
        --*scan;
    }
    // Positions of the others move up with the list.
    if (m_activePosition > p) --m_activePosition;
    if (m_positionBeingActivated > p) --m_positionBeingActivated;
    basq::logInfo(u"Removing plan controller.");
    m_controllers.removeAt(static_cast<size_t>(p));
    doSetPlanActivationPollInterval(CTimeSpan::invalid());
    {
      std::lock_guard lock(m_mutex);
      auto it = std::find(m_toDo.begin(), m_toDo.end(), planID);
      if (it != m_toDo.end()) m_toDo.erase(it);
    }
    m_nextStartTimeDirty = true;
  }
  basq::logInfo(u"Finished removing plan.");
}

void CBackupStarter::removeAllPlans() {
  setActiveController(nullptr, -1, nullptr);
  m_activeUserCommandRunner = nullptr;
  m_controllers.clear();
  doSetPlanActivationPollInterval(CTimeSpan::invalid());
  m_readyCheck = nullptr;
  m_userCommandRunner = nullptr;
  m_tryActivateInProgress = false;
  m_tryActivateFinished = true;
  m_controllerBeingActivated = nullptr;
  m_positionBeingActivated = m_activePosition = m_reactivateScanPosition = m_activateScanPosition = -1;
  m_sortNeeded = false;
  m_nextStartTimeDirty = true;
  {
    std::lock_guard lock(m_mutex);
    m_toDo.clear();
    m_backupAndShutDownMode = false;
  }
  resetState();
}

bool CBackupStarter::planShouldStart(const String& planID, CTime time) {
  if (CAppConfig::isInVerboseLogMode()) basq::logInfo(u"Got shouldStartBackup message for plan " + planID);
  const int position = findControllerByPlanID(planID);
  if (position < 0) {
    basq::logWarning("shouldStartBackup: No backup controller found for plan '" + planID +
                     "'. Handle as should NOT start.");
    return false;
  }
  {
    std::lock_guard lock(m_mutex);
    if (std::find(m_toDo.begin(), m_toDo.end(), planID) != m_toDo.end()) return true;
  }
  return m_controllers[position]->shouldStart(time);
}

bool CBackupStarter::isInBatchMode() {
  std::lock_guard lock(m_mutex);
  return !m_toDo.empty() || m_backupAndShutDownMode;
}

BackupActivateResult CBackupStarter::startBackupBatchMode(const basq::TArray<String>& planIDs,
                                                          bool shutDownAfterAll) {
  if (shutDownAfterAll && !CAppConfig::get()->backupAndShutDownEnabled()) return ActivateFailPlanBlocked;
  bool stopAndQueue = false;
  {
    std::lock_guard lock(m_mutex);
    if (!m_toDo.empty() || m_backupAndShutDownMode) {
      basq::logWarning(u"Already in batch mode. Appending new plan ids to to-do list...");
      for (const String& id : planIDs)
        if (std::find(m_toDo.begin(), m_toDo.end(), id) == m_toDo.end()) m_toDo.push_back(id);
      if (shutDownAfterAll) m_backupAndShutDownMode = true;
    } else {
      m_backupAndShutDownMode = shutDownAfterAll;
      m_toDo.assign(planIDs.begin(), planIDs.end());
    }
    m_toDo.remove_if([&](const String& id) { return id.isEmpty() || findControllerByPlanID(id) < 0; });
    if (m_toDo.empty()) {
      m_backupAndShutDownMode = false;
      return ActivateFailPlanNotFound;
    }
    P<IBackupPlanController> current = m_activeController ? m_activeController : m_controllerBeingActivated;
    auto running = current ? std::find(m_toDo.begin(), m_toDo.end(), m_activePlanID) : m_toDo.end();
    if (current && running != m_toDo.end()) {
      m_toDo.erase(running);
    } else if ((m_backupAndShutDownMode && m_state == AutoShutDown) || current) {
      m_state = TryActivateNextBackupInList;
    } else {
      stopAndQueue = true;
    }
  }
  if (stopAndQueue) {
    // Outside the mutex: these call into controllers.
    cancelTryActivateController();
    setActiveController(nullptr, -1, nullptr);
    if (m_state == Waiting) m_waitEndTime = CTime::invalid();
    m_state = TryActivateNextBackupInList;
  }
  return ActivateOk;
}

void CBackupStarter::getBatchModeStatus(basq::TArray<String>& planIDs, bool& shutDownAfterAll) {
  std::lock_guard lock(m_mutex);
  shutDownAfterAll = m_backupAndShutDownMode;
  planIDs.clear();
  for (const String& id : m_toDo) planIDs.add(id);
  if (m_backupAndShutDownMode && m_state != AutoShutDown) planIDs.add(u"--autoShutDownPending--");
}

void CBackupStarter::workTryActivateNextBackupInList() {
  if (!m_tryActivateInProgress) {
    int found = -1;
    bool batchShutDown;
    {
      std::lock_guard lock(m_mutex);
      basq::logInfo("Continue backup to-do list with " + basq::toString(static_cast<int64_t>(m_toDo.size())) +
                    " pending entries...");
      while (!m_toDo.empty() && found < 0) {
        const String id = m_toDo.front();
        m_toDo.pop_front();
        if (id.isEmpty()) continue;
        found = findControllerByPlanID(id);
        if (found < 0) basq::logError("Cannot find next plan in the to-do list with ID '" + id + "'. Continue...");
      }
      batchShutDown = m_backupAndShutDownMode;
    }
    if (found >= 0) {
      beginTryActivateController(found, true);
    } else if (batchShutDown) {
      basq::logInfo(u"No more backups in the to-do list. Starting Shutdown process...");
      m_state = AutoShutDown;
    } else {
      basq::logInfo(u"No more backups in the to-do list. Back to normal behaviour...");
      m_reactivateScanPosition = m_activateScanPosition = -1;
      m_nextStartTimeDirty = true;
      m_sleepPreventer = nullptr;
      resetState();
    }
  }
  if (m_tryActivateInProgress) waitTryActivateControllerFinished(100);
}

// --- shutdown, wake timer, connect command

void CBackupStarter::dropAutoShutDown() { m_autoShutDown = nullptr; }

void CBackupStarter::workAutoShutDown() {
  try {
    if (!m_autoShutDown) {
      const P<CAppConfig>& config = CAppConfig::get();
      m_autoShutDown = new CAutoShutDown(
          config->getAppName() +
              u": Shutting down the computer (the option for automatic shutdown after backup has been selected)",
          basq::CIPCAddress(config->getIPCAppID(), u"abortAutoShutDown", true), m_autoShutDownLogOffDelay,
          m_autoShutDownGiveUpDelay, m_autoShutDownSys.get());
    }
    if (!m_autoShutDown->workPrepare()) return;
    m_autoShutDown->finalize();
    {
      std::lock_guard lock(m_mutex);
      m_backupAndShutDownMode = false;
    }
    // The scheduler's hold-off: 5 minutes after a scheduled shutdown, else 1.
    m_holdOffEnd = CTime::now() + (m_autoShutDown->getState() == CAutoShutDown::ShutDownScheduled
                                       ? CTimeSpan::fromMinutes(5)
                                       : CTimeSpan::fromMinutes(1));
    resetState();
    m_sleepPreventer = nullptr;
    dropAutoShutDown();
  } catch (const std::exception& e) {
    basq::logError(e, u"Error while handling auto shutdown. Aborting the shutdown.");
    dropAutoShutDown();
    {
      std::lock_guard lock(m_mutex);
      m_backupAndShutDownMode = false;
    }
    resetState();
  }
}

basq::P<CAutoShutDownInfo> CBackupStarter::getAutoShutDownInfo() const {
  return m_autoShutDown ? m_autoShutDown->getInfo() : nullptr;
}

void CBackupStarter::updateNextBackupStartTime() {
  m_nextBackupStartTime = CTime::invalid();
  if (isInBatchMode()) return;
  const CTime now = CTime::now();
  // The wake timer follows the schedules only: the polling times of plans
  // that wait for their drive lie a minute or so ahead, always.
  CTime scheduled;
  for (const P<IBackupPlanController>& c : m_controllers) {
    CTime next;
    if (c->getTimeToCheckForStart(next, now) && next.isValid() &&
        (!m_nextBackupStartTime.isValid() || next < m_nextBackupStartTime))
      m_nextBackupStartTime = next;
    const CTime fromSchedule = CBackupPlanControllerBase::getNextScheduledStartTime(*c->getPlanBase(), now);
    if (fromSchedule.isValid() && (!scheduled.isValid() || fromSchedule < scheduled)) scheduled = fromSchedule;
  }
  const CTime later = CTime::now();
  if (m_nextBackupStartTime == now || !(m_nextBackupStartTime > later)) m_nextBackupStartTime = CTime::invalid();
  if (scheduled == now || !(scheduled > later)) scheduled = CTime::invalid();
  if (m_powerManager) {
    if (scheduled.isValid()) {
      basq::logInfo(u"Updating system wake timer to " + basq::CTimeFields(scheduled, 0).toISODateTime(3));
      try {
        P<basq::IBase> timer = m_powerManager->createSystemWakeTimer(scheduled);
        m_wakeTimer = timer;
      } catch (const basq::CError& e) {
        basq::logWarning(e, u"Error setting system wake timer for next backup start. Wakeup probably not supported. "
                            u"Ignoring.");
        m_wakeTimer = nullptr;
      }
    } else if (m_wakeTimer) {
      basq::logInfo(u"Clearing system wake timer.");
      m_wakeTimer = nullptr;
    }
  }
  m_nextStartTimeDirty = false;
}

bool CBackupStarter::tryRunConnectUserCommand() {
  P<IBackupPlanBase> plan = m_controllerBeingActivated->getPlanBase();
  P<CBackupUserCommands> commands = plan->getUserCommands();
  m_userCommandRunner = new CBackupUserCommandRunner(commands.get(), plan->getID(), plan->getName());
  try {
    m_userCommandRunner->connect();
  } catch (const CUserCommandFailedError&) {
    return false;
  }
  return true;
}

}  // namespace strx
