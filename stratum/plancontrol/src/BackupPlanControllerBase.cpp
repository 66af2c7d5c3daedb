#include "strx/BackupPlanControllerBase.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "basq/AccessControl.h"
#include "basq/Files.h"
#include "basq/Log.h"
#include "strx/AppConfig.h"
#include "strx/BackupPlan.h"
#include "strx/BackupPlanBase.h"
#include "strx/DefaultFolders.h"
#include "strx/FileSystemBackupLocation.h"
#include "strx/Gen26Fixer.h"
#include "strx/PermissionFixingBackupChest.h"
#include "strx/PlanControlErrors.h"
#include "strx/PlanEndpoints.h"
#include "strx/Schedule.h"
#include "strx/WindowsFileSystemAccessManager.h"

namespace strx {

namespace {

// An invalid span leaves the time as it is (basq's operator+ would not).
basq::CTime plus(basq::CTime t, basq::CTimeSpan d) { return d.isValid() ? t + d : t; }
basq::CTime minus(basq::CTime t, basq::CTimeSpan d) { return d.isValid() ? t - d : t; }

}  // namespace

CBackupPlanControllerBase::CBackupPlanControllerBase(const basq::String& planID, IActionWatchDog* watchDog,
                                                     IStorageSystem* storageSystem, IPowerManager* powerManager,
                                                     IBackupChestFactory* chestFactory)
    : m_unpausedSignal(new basq::CSignal(true)),
      m_actionWatchDog(watchDog),
      m_planID(planID),
      m_deactivatedSignal(new basq::CSignal(false)),
      m_storageSystem(storageSystem),
      m_chestFactory(chestFactory),
      m_blockSwitch(new basq::CIPCPressureSwitch(getBlockSwitchIPCAddress(planID), true, basq::CAccessControl::adminsAndProcessUser().get())),
      m_powerManager(powerManager) {}

CBackupPlanControllerBase::~CBackupPlanControllerBase() {
  try {
    if (m_driveConnectDetector) m_driveConnectDetector->stopWaitingForDrive();
  } catch (const std::exception& e) {
    (void)e;
    basq::onExceptionInDestructorIgnored("strx::CBackupPlanControllerBase");
  }
}

basq::CIPCAddress CBackupPlanControllerBase::getBlockSwitchIPCAddress(const basq::String& planID) {
  return strx::getBlockSwitchIPCAddress(planID);
}

// --- activation

void CBackupPlanControllerBase::activate() {
  if (isActive()) return;
  ++m_activateCounter;
  basq::P<IBackupPlanBase> plan = getPlanBase();
  basq::logInfo("Activating backup plan controller.\n  Plan ID: " + plan->getID() + "\n  Plan name: " +
                plan->getName() + "\n  Control folder: " + plan->getControlFolder() + "\n  Location: " +
                plan->getBackupLocationDescription() + ".");
  try {
    if (m_currentReadyCheck) {
      basq::logInfo("Reusing chest object from ready check.");
      m_chest = m_currentReadyCheck->getChest();
    } else {
      basq::logInfo("NOT reusing chest object from ready check - creating new one.");
      m_chest = createChest();
    }
    prepareActivate();
    setUpSleepManagement();
    basq::logInfo("Initializing report writer...");
    m_smtpWarningLogged = false;
    initBackupReportWriter();
    basq::logInfo("Report writer initialized.");
    m_reportWriter->logState(isBackupInProgress() ? CBackupStateLogEntry::ACTIVATING_RESUME
                                                  : CBackupStateLogEntry::ACTIVATING_START);
    basq::logInfo("Finished initializing report writer. Beginning additional initialization.");
    beginActivateAdditionalInit();
    setActive(true);
    basq::logInfo("Backup plan controller activated successfully.");
  } catch (const std::exception& e) {
    setActive(true);  // so that the deactivation does its work
    deactivateBecauseOfError(e, "during CBackupPlanControllerBase::activate");
    throw;
  }
}

void CBackupPlanControllerBase::setUpSleepManagement() {
  m_sleepPreventer = nullptr;
  try {
    const SleepManagement mode = getOptionsBase()->getSleepManagement();
    if (!m_powerManager) return;
    basq::logInfo("Initializing computer sleep management: " + sleepManagementToString(mode));
    if (mode == sleepPrevent)
      m_sleepPreventer = m_powerManager->beginPreventSleep(true);
    else if (mode == sleepAllowInBatteryMode)
      m_sleepPreventer = m_powerManager->beginPreventSleep(false);
  } catch (const basq::CError& e) {
    basq::logError(e, "Error setting up computer sleep management. Computer may go to sleep during backup.");
  }
}

void CBackupPlanControllerBase::setActive(bool active) {
  basq::CMutexLock lock(m_mutex);
  m_active = active;
  if (active) {
    m_lastLoggedReadyErrorState = -1;
    m_lastLoggedReadyErrorTime = basq::CTime::invalid();
    m_lastLoggedReadyErrorKnown = true;
    return;
  }
  m_selfDeactivateRequested = false;
  if (m_timeTracker) m_timeTracker->onActivate(false, basq::CTime::now());
  m_sleepPreventer = nullptr;
  m_chest = nullptr;
  m_activateState = activateInactive;
  m_deactivatedSignal->set();
}

void CBackupPlanControllerBase::deactivate() {
  if (isActive()) deactivateBecauseWeWereStopped();
}

bool CBackupPlanControllerBase::isActive() {
  basq::CMutexLock lock(m_mutex);
  return m_active;
}

bool CBackupPlanControllerBase::isActivationFinished() {
  return m_activateState == activateInactive || m_activateState == activateActualBackup;
}

IBackupPlanController::ActivateState CBackupPlanControllerBase::getActivateState() { return m_activateState; }

bool CBackupPlanControllerBase::isBackupInProgress() { return getPlanStatusChecker()->isBackupInProgress(); }

bool CBackupPlanControllerBase::isBlocked() { return m_blockSwitch->isOn(); }

basq::P<basq::IBase> CBackupPlanControllerBase::getSleepPreventer() {
  basq::CMutexLock lock(m_mutex);
  return m_sleepPreventer;
}

void CBackupPlanControllerBase::workBackup() {
  ++m_workCounter;
  if (!handleSelfDeactivateInWork()) return;
  const ActivateState state = m_activateState;
  try {
    switch (state) {
      case activateAdditionalInit: workActivateAdditionalInit(); break;
      case activateFinalize: workActivateFinalize(); break;
      case activateActualBackup: workActualBackup(); break;
      default:
        throw basq::CError("Internal error: invalid activate state value in CBackupPlanControllerBase: " +
                           basq::toString(static_cast<int64_t>(state)));
    }
  } catch (std::exception& e) {
    const basq::String context = "CBackupPlanControllerBase::workBackup[activateState=" +
                                 basq::toString(static_cast<int64_t>(state)) + getAdditionalErrorContextString() + "]";
    if (handleWorkError(e)) return;
    deactivateBecauseOfError(e, context);
    throw;
  }
}

bool CBackupPlanControllerBase::handleSelfDeactivateInWork() {
  bool requested, active;
  basq::CTimeSpan disableTime;
  {
    basq::CMutexLock lock(m_mutex);
    requested = m_selfDeactivateRequested;
    disableTime = m_selfDeactivateDisableTime;
    active = m_active;
  }
  if (!active) return false;
  if (!requested) return true;
  const basq::CTime until = plus(basq::CTime::now(), disableTime);
  basq::P<IBackupPlanBase> plan = getPlanBase();
  basq::logInfo("Self-deactivate of backup plan controller (plan ID: " + m_planID + ", plan name: " +
                plan->getName() + ", disable until " + basq::CTimeFields::fromTimeUTC(until).toISODateTime() + ")");
  deactivate();
  disableUntil(until);
  return false;
}

void CBackupPlanControllerBase::onPause() {
  if (m_timeTracker) m_timeTracker->onPause(true, basq::CTime::now());
  m_unpausedSignal->reset();
}

void CBackupPlanControllerBase::onUnpause() {
  if (m_timeTracker) m_timeTracker->onPause(false, basq::CTime::now());
  m_unpausedSignal->set();
}

void CBackupPlanControllerBase::checkPlanAllowed() {
  basq::P<CAppConfig> config = CAppConfig::get();
  getPlanBase()->verifySupported(*config, true);
}

basq::P<IBackupChest> CBackupPlanControllerBase::createChest() {
  basq::P<IBackupPlanBase> plan = getPlanBase();
  basq::P<IBackupChest> chest = m_chestFactory->createChestObject(
      plan->getLocation().get(), CNativePath(plan->getControlFolder()), static_cast<BackupFormat>(-1));
  return new CPermissionFixingBackupChest(chest.get());
}

basq::P<IBackupChest> CBackupPlanControllerBase::createGen26WorkaroundFallbackChestIfNecessary() {
  basq::P<IBackupPlanBase> plan = getPlanBase();
  basq::P<IBackupLocation> fallback =
      createFallbackLocationForGen26WorkaroundIfNecessary(plan->getLocation().get(), plan->getID());
  if (!fallback) return nullptr;
  basq::P<IBackupChest> chest = m_chestFactory->createChestObject(
      fallback.get(), CNativePath(plan->getControlFolder()), static_cast<BackupFormat>(-1));
  return new CPermissionFixingBackupChest(chest.get());
}

basq::P<IBackupLocation> CBackupPlanControllerBase::createFallbackLocationForGen26WorkaroundIfNecessary(
    IBackupLocation* location, const basq::String& planID) {
  return CGen26Fixer::getFallbackLocationIfNecessary(location, planID);
}

// --- start timing and disabling

basq::CTime CBackupPlanControllerBase::getLastStartTime() { return getPlanStatusChecker()->getLastStartTime(); }

IBackupPlanController::BackupStartTrigger CBackupPlanControllerBase::getLastBackupStartTrigger() {
  return getPlanStatusChecker()->getLastBackupStartType();
}

IBackupPlanController::BackupStartTrigger CBackupPlanControllerBase::getPendingBackupStartTrigger() {
  return m_pendingStartTrigger;
}

void CBackupPlanControllerBase::setPendingBackupStartTrigger(BackupStartTrigger trigger) {
  m_pendingStartTrigger =
      trigger == triggerContinuation ? getPlanStatusChecker()->getLastBackupStartType() : trigger;
}

bool CBackupPlanControllerBase::waitsForDriveConnect() {
  return m_driveConnectDetector && m_driveConnectDetector->isWaitingForDrive();
}

basq::CTimeSpan CBackupPlanControllerBase::getAutoStartMinTimeBeforeStart() {
  basq::PC<CBackupOptionsBase> options = getOptionsBase();
  if (options && waitsForDriveConnect()) return options->getStartOnDriveConnectMinTimeBeforeStart();
  return basq::CTimeSpan::invalid();
}

bool CBackupPlanControllerBase::shouldStart(basq::CTime now) {
  const basq::CTime last = getLastStartTime();
  basq::P<IBackupPlanBase> plan = getPlanBase();
  basq::PC<CBackupOptionsBase> options = getOptionsBase();
  if (waitsForDriveConnect()) {
    const basq::CTimeSpan d = options->getStartOnDriveConnectMinTimeBeforeStart();
    basq::CTime earliest = plus(last, d);
    if (!now.isValid()) {
      m_driveConnectDetector->cleanUpOldEvent(earliest);
    } else {
      basq::CTime latest = minus(now, d);
      if (earliest.isValid() && latest.isValid() && earliest >= latest) {
        if (last < latest)
          earliest = last;
        else
          latest = basq::CTime::invalid();
      }
      if (m_driveConnectDetector->hasDriveArrived(earliest, latest)) {
        m_pendingStartTrigger = triggerDriveConnect;
        return true;
      }
    }
  }
  basq::PC<CSchedule> schedule = static_cast<const IBackupPlanBase&>(*plan).getSchedule();
  if (!schedule) return false;
  // A missed start is still made up within 30 minutes; later ones are skipped when asked.
  const basq::CTimeSpan maxDelay =
      options->getSkipMissedBackups() ? basq::CTimeSpan::fromMinutes(30) : basq::CTimeSpan::invalid();
  if (!schedule->shouldStart(last, now, maxDelay)) return false;
  m_pendingStartTrigger = triggerSchedule;
  return true;
}

basq::CTime CBackupPlanControllerBase::getNextScheduledStartTime(const IBackupPlanBase& plan, basq::CTime now) {
  basq::PC<CSchedule> schedule = plan.getSchedule();
  if (!schedule) return basq::CTime::invalid();
  const basq::CTime from = now.isValid() && now > schedule->getEnableTime() ? now : schedule->getEnableTime();
  basq::CTime start;
  return schedule->getNextStartTime(start, from) ? start : basq::CTime::invalid();
}

bool CBackupPlanControllerBase::getTimeToCheckForStart(basq::CTime& next, basq::CTime now) {
  basq::P<IBackupPlanBase> plan = getPlanBase();
  if (static_cast<const IBackupPlanBase&>(*plan).getSchedule()) next = getNextScheduledStartTime(*plan, now);
  if (!isBackupInProgress() && waitsForDriveConnect()) {
    const basq::CTimeSpan d = getOptionsBase()->getStartOnDriveConnectMinTimeBeforeStart();
    m_driveConnectDetector->cleanUpOldEvent(plus(getLastStartTime(), d));
    const basq::CTime arrival = m_driveConnectDetector->getLastArrivalEventTime();
    basq::CTime candidate;
    if (!arrival.isValid())
      candidate = plus(now.isValid() ? now : basq::CTime::now(), d);
    else
      candidate = plus(arrival, d);
    if (candidate.isValid() && (!next.isValid() || next > candidate)) next = candidate;
  }
  return next.isValid();
}

void CBackupPlanControllerBase::disableUntil(const basq::CTime& time) {
  basq::CMutexLock lock(m_mutex);
  if (m_disabledUntil.isValid() && time.isValid() && time <= m_disabledUntil) return;
  m_disabledUntil = time;
}

void CBackupPlanControllerBase::reenable() {
  basq::CMutexLock lock(m_mutex);
  m_disabledUntil = basq::CTime::invalid();
}

bool CBackupPlanControllerBase::isDisabled() {
  basq::CMutexLock lock(m_mutex);
  return m_disabledUntil.isValid() && basq::CTime::now() < m_disabledUntil;
}

basq::CTime CBackupPlanControllerBase::getDisabledUntil() {
  basq::CMutexLock lock(m_mutex);
  return m_disabledUntil;
}

// --- run times

void CBackupPlanControllerBase::initTimeTracker(const WindowsPath& folder) {
  m_timeStatePath = folder << "backupTimeState";
  m_timeTracker = new CBackupTimeTracker(m_timeStatePath);
}

void CBackupPlanControllerBase::loadTimeState() { m_timeTracker->loadState(); }

void CBackupPlanControllerBase::storeTimeState() { m_timeTracker->storeState(basq::CTime::now()); }

void CBackupPlanControllerBase::deleteTimeTrackerState() {
  basq::deleteFile(m_timeStatePath, basq::kIgnoreNotFound, basq::kStateFileRetries, basq::kClearReadOnly);
}

basq::CTimeSpan CBackupPlanControllerBase::getBackupRunElapsedTime(basq::CTimeSpan* prepareTime) const {
  return m_timeTracker->getBackupRunElapsedTime(prepareTime);
}

basq::P<IBackupChest> CBackupPlanControllerBase::getBackupRunChest() {
  basq::CMutexLock lock(m_mutex);
  if (!m_chest)
    throw basq::CError(
        "Internal error: CBackupPlanControllerBase::getBackupRunChest called but controller is not active.");
  return m_chest;
}

// --- volume removal

basq::String CBackupPlanControllerBase::CVolumeListener::getUserFriendlyAppName() {
  return CAppConfig::get()->getAppName();
}

bool CBackupPlanControllerBase::CVolumeListener::queryVolumeRemove(const basq::CVolumeID& volume) {
  basq::P<CBackupPlanControllerBase> controller = getController();
  if (controller) controller->threadSafeDeactivateBecauseOfVolumeRemoval(volume);
  return true;
}

basq::P<CBackupPlanControllerBase> CBackupPlanControllerBase::CVolumeListener::getController() {
  basq::CMutexLock lock(m_mutex);
  return m_controller;
}

void CBackupPlanControllerBase::CVolumeListener::setController(CBackupPlanControllerBase* controller) {
  basq::CMutexLock lock(m_mutex);
  m_controller = controller;
}

void CBackupPlanControllerBase::installVolumeListener() {
  if (m_volumeListener) uninstallVolumeListener();
  m_volumeListener = new CVolumeListener(this);
  basq::TArray<basq::CVolumeID> ids;
  getIDsOfAllReferencedVolumes(ids);
  std::set<basq::String> seen;
  for (const basq::CVolumeID& id : ids) {
    const basq::String text = id.toString();
    if (!seen.insert(text).second) continue;
    basq::logInfo("Installing volume removal listener for volume '" + text + "'");
    try {
      m_storageSystem->registerVolumeRemovalListener(id, m_volumeListener.get());
      m_listenedVolumes.add(id);
    } catch (const std::exception& e) {
      basq::logError(e, "Error registering volume removal notification for volume '" + text + "'. Ignoring.");
    }
  }
  basq::logInfo("Done installing volume removal listeners");
}

void CBackupPlanControllerBase::uninstallVolumeListener() {
  if (!m_volumeListener) return;
  m_volumeListener->setController(nullptr);
  for (const basq::CVolumeID& id : m_listenedVolumes) {
    try {
      m_storageSystem->unregisterVolumeRemovalListener(id, m_volumeListener.get());
    } catch (const std::exception& e) {
      basq::logError(e, "Error during unregistration of volume removal listener for volume '" + id.toString() +
                            "'. Ignoring.");
    }
  }
  m_listenedVolumes.clear();
  m_volumeListener = nullptr;
}

void CBackupPlanControllerBase::threadSafeDeactivateBecauseOfVolumeRemoval(const basq::CVolumeID& volume) {
  basq::CMutexLock lock(m_mutex);
  if (!m_active) return;
  basq::logInfo("Scheduling plan self-deactivate because of volume removal (volumeID: " + volume.toString() + ")");
  m_selfDeactivateRequested = true;
  // The plan rests two minutes after its volume went, so a drive being replugged is not backed up half-mounted.
  m_selfDeactivateDisableTime = basq::CTimeSpan::fromMinutes(2);
  m_deactivatedSignal->reset();
  const basq::P<basq::CSignal> deactivated = m_deactivatedSignal;
  const basq::CTimeSpan limit = m_volumeRemovalWaitLimit;
  basq::CMutexUnlock unlock(lock);
  basq::logInfo("Waiting for plan to finish deactivating.");
  // While the service is paused no work step comes; the device
  // notification thread must not hang on it.
  if (deactivated->wait(limit))
    basq::logInfo("Finished plan deactivation because of volume removal.");
  else
    basq::logWarning("Plan did not deactivate within " + limit.toStringHMS() +
                     " after a volume removal query; the removal goes on and the plan deactivates at its next step.");
}

void CBackupPlanControllerBase::initLocalTargetDriveDetectorIfNeeded() {
  if (m_driveConnectDetector) {
    m_driveConnectDetector->stopWaitingForDrive();
    m_driveConnectDetector = nullptr;
  }
  if (!CAppConfig::get()->startBackupOnDriveConnectEnabled()) return;
  try {
    basq::P<IBackupPlanBase> plan = getPlanBase();
    basq::PC<CBackupOptionsBase> options = getOptionsBase();
    basq::PC<IBackupLocation> location = static_cast<const IBackupPlanBase&>(*plan).getLocation();
    const auto* fsLocation = dynamic_cast<const CFileSystemBackupLocation*>(location.get());
    if (options && options->getStartOnDriveConnect() && fsLocation) {
      const basq::CURI folder = fsLocation->getBackupFolderURI();
      const basq::String& path = folder.getPath();
      const bool absolute = (!path.isEmpty() && path[0] == u'/') || WindowsPath(path).isAbsolute();
      if (folder.isFileURI() && folder.getHost().isEmpty() && absolute)
        m_driveConnectDetector = new CBackupDriveConnectDetector(folder);
    }
  } catch (const std::exception& e) {
    basq::logWarning(e, "Cannot start backup drive connection detector for plan ID: " + m_planID);
  }
}

// --- permissions

void CBackupPlanControllerBase::fixPlanMetaPermissions(IBackupPlanBase* plan) {
  // The permission walk stops at 10 s: a huge
  // folder cannot stall activation.
  fixPermissionsForFolder(WindowsPath(plan->getControlFolder()), -1,
                          basq::CTime::now() + basq::CTimeSpan::fromSeconds(10));
}

void CBackupPlanControllerBase::fixPermissionsForFolder(const WindowsPath& folder, int depth,
                                                        const basq::CTime& deadline) {
  // Root reads everything already; granting would take files from their
  // owners.
  if (::geteuid() == 0) return;
  try {
    CWindowsFileSystemAccessManager(CWindowsFileSystemAccessManager::getDefaultRegKeyPath())
        .forceGrantFolderAccess(folder, depth, deadline);
  } catch (const basq::CError& e) {
    basq::logWarning(e, "Cannot fix access rights of folder '" + folder.toString() + "'");
  }
}

}  // namespace strx
