/*
 * Runs one image backup plan as a small state machine whose work steps are called repeatedly.
 * Additional init starts the preparer, finalize picks or creates the revision folder and starts
 * the backuper, and the actual-backup step polls until the backuper ends. Whether a revision is
 * unfinished is read from the backup folder, while a marker file in the control folder caches that
 * answer. Each way of ending a run, whether finished, stopped or failed, goes through
 * deinitBackuper and then deactivateBase, which releases the shared status server, report writer
 * and listeners.
 */
#include "strx/ImageBackupPlanController.h"

#include "basq/Files.h"
#include "basq/Log.h"
#include "strx/AppAnalytics.h"
#include "strx/AppConfig.h"
#include "strx/BackupPlanUnsupportedError.h"
#include "strx/BackupVerifierOp.h"
#include "strx/DefaultFolders.h"
#include "strx/FileSystemBackupLocation.h"
#include "strx/ImageBackupAccessor.h"
#include "strx/ImageBackupErrors.h"
#include "strx/ImageBackupInfo.h"
#include "strx/ImageBackupManager.h"
#include "strx/PlanDocument.h"
#include "strx/SecretFiles.h"
#include "strx/StoragePlanOwner.h"

namespace strx {

using basq::CURI;
using basq::P;
using basq::String;

// ---- status checker ----

CImageBackupPlanStatusChecker::CImageBackupPlanStatusChecker(const String& planID, const Path& controlFolder)
    : CBackupPlanStatusCheckerBase(planID, controlFolder), m_markerPath(controlFolder << "inProgress") {}

// The existence of the marker file is the whole state, so it outlives the process and needs no
// parsing.
bool CImageBackupPlanStatusChecker::isBackupInProgress() const { return basq::fileExists(m_markerPath); }

// Both directions can be repeated: setting accepts a marker that already exists, and clearing
// ignores one that is already gone. Callers therefore don't need to check the current state first.
void CImageBackupPlanStatusChecker::setBackupInProgress(bool inProgress) {
  if (inProgress)
    basq::ensureFileExists(m_markerPath, basq::kStateFileRetries);
  else
    basq::deleteFile(m_markerPath, basq::kIgnoreNotFound, basq::kStateFileRetries, basq::kClearReadOnly);
}

// ---- ready check ----

CImageBackupPlanController::CImageCheckReadyWithLoggingOp::CImageCheckReadyWithLoggingOp(
    IBackupChest* chest, IBackupChest* fallbackChest, CImageBackupPlanController* controller, bool forceLogging)
    : CCheckReadyWithLoggingOp(chest, fallbackChest, controller, forceLogging, nullptr),
      m_sourceVolumeIDs(controller->m_plan->copySourceVolumeIDs()),
      m_storageSystem(controller->m_storageSystem) {}

// One reachable source volume is enough to be ready. With three volumes where one check throws,
// one returns false and one returns true, the count is 1 and the plan is ready. An empty volume
// list counts 0 and ends as inaccessible.
void CImageBackupPlanController::CImageCheckReadyWithLoggingOp::onReady() {
  int accessible = 0;
  for (const auto& id : m_sourceVolumeIDs) {
    try {
      if (m_storageSystem->isVolumeAccessible(basq::CVolumePointer(id))) ++accessible;
    } catch (const basq::CError& e) {
      // The catch sits inside the loop so that a failing check counts as inaccessible for that
      // volume alone and the remaining volumes are still tried.
      basq::logError(e, "Error checking if image backup source volume is available (volumeID: '" + id.toString() +
                            "')");
    }
  }
  if (accessible > 0) {
    finish(IBackupPlanController::readyReady, nullptr);
    return;
  }
  // The error is a local object, so the pointer handed to finish() is valid only until this method
  // returns.
  const CImageBackupAllSourceVolumesInaccessibleError error;
  finish(IBackupPlanController::readyAllSourceVolumesInaccessible, &error);
}

// ---- controller ----

CImageBackupPlanController::CImageBackupPlanController(CImageBackupPlan* plan, IActionWatchDog* watchDog,
                                                       IStorageSystem* storageSystem,
                                                       IBackupChestFactory* chestFactory,
                                                       const CRemoteClientSettings* remoteSettings,
                                                       IPaceController* paceController, IPowerManager* powerManager,
                                                       int64_t maxSourceObjectSize,
                                                       const CVolumeBackuperTuning& tuning,
                                                       basq::P<IRunHooks> hooks)
    : CBackupPlanControllerBase(plan->getID(), watchDog, storageSystem, powerManager, chestFactory),
      m_plan(plan),
      m_remoteSettings(remoteSettings),
      m_paceController(paceController),
      m_maxSourceObjectSize(maxSourceObjectSize),
      m_tuning(tuning),
      m_hooks(std::move(hooks)),
      m_storageSystem(storageSystem) {
  fixPlanMetaPermissions(plan);
  // The preparer path, the status checker, the time tracker and the marker path are all built from
  // this absolute folder, so it has to be set before them.
  m_controlFolder = WindowsPath(plan->getControlFolder()).toAbsolute();
  m_preparerStatePath = m_controlFolder << "preparerState";
  m_statusChecker = new CImageBackupPlanStatusChecker(plan->getID(), m_controlFolder);
  // Both members point to the same checker: this one through the base class's member, the other
  // with the image-specific type used in this class. Replacing one means replacing both.
  m_planStatusChecker = m_statusChecker;
  initTimeTracker(m_controlFolder);
  fixLogContainingState(getDefaultStructuredLogPath(plan));
  initLocalTargetDriveDetectorIfNeeded();
}

// Destroying an active controller counts as a stop, not as a finish, so the report gets PAUSED. An
// exception leaving a destructor would end the process, hence the catch-all.
CImageBackupPlanController::~CImageBackupPlanController() {
  try {
    if (isActive()) deactivateBecauseWeWereStopped();
  } catch (...) {
    basq::onExceptionInDestructorIgnored("strx::CImageBackupPlanController");
  }
}

void CImageBackupPlanController::getControlFolderStateObjectNames(basq::TArray<String>& names) {
  names.add("backupTimeState");
  // Must stay equal to the file name the status checker appends to the control folder for its
  // marker.
  names.add("inProgress");
}

basq::PC<CBackupOptionsBase> CImageBackupPlanController::getOptionsBase() {
  return static_cast<const CImageBackupPlan&>(*m_plan).getOptions();
}

String CImageBackupPlanController::formatText() const { return backupFormatToString(m_plan->getBackupFormat()); }

basq::P<CBackupReportWriter> CImageBackupPlanController::createBackupReportWriter(bool startNew) {
  // A report limit of 0 or less turns the report off; 1 or more gives the full type.
  const ReportType type =
      static_cast<const CImageBackupPlan&>(*m_plan).getOptions()->getMaxReports() < 1 ? reportTypeNone : reportTypeFull;
  return createStandardBackupReportWriter(startNew, type, m_remoteSettings.get());
}

// Throws on the first option that the app configuration disables. The two mail checks apply only
// when reports are kept: with a report limit of 0, a plan set to SMTP mail passes even if SMTP
// mail is disabled.
void CImageBackupPlanController::checkPlanAllowed() {
  CBackupPlanControllerBase::checkPlanAllowed();
  basq::PC<CImageBackupOptions> options = static_cast<const CImageBackupPlan&>(*m_plan).getOptions();
  basq::P<CAppConfig> config = CAppConfig::get();
  if (!config->getInfiniteIncrementalImageBackupEnabled() &&
      options->getActiveVersioningOptions().getMode() == CImageBackupOptions::infiniteIncremental)
    throw CBackupPlanUnsupportedError(u"infinite incremental image backup", basq::CProps());
  if (!config->getBackupReportEmailsViaSMTPEnabled() && options->getMaxReports() > 0 &&
      options->getReportMailType() == backupReportMailSMTP)
    throw CBackupPlanUnsupportedError(u"backup report mail via SMTP", basq::CProps());
  if (!config->getBackupReportEmailsViaAccountEnabled() && options->getMaxReports() > 0 &&
      options->getReportMailType() == backupReportMailWebAccount)
    throw CBackupPlanUnsupportedError(u"backup report mail via account", basq::CProps());
}

void CImageBackupPlanController::prepareActivate() {
  // Checked first, so a plan that is not allowed throws before the signal is touched. Setting the
  // signal then keeps a pause left from earlier from holding up the new run.
  checkPlanAllowed();
  m_unpausedSignal->set();
}

basq::P<IOperation> CImageBackupPlanController::beginCheckReadyWithLogging(bool force) {
  if (m_errorFaker) m_errorFaker->onCheckReadyBegin();
  P<IBackupChest> fallback = createGen26WorkaroundFallbackChestIfNecessary();
  P<IBackupChest> chest = createChest();
  return new CImageCheckReadyWithLoggingOp(chest.get(), fallback.get(), this, force);
}

// One image backup folder holds one plan's revisions: a run's retention
// counts every revision of the folder, so another plan's runs there delete
// this plan's. The folder's plan file names its plan. Asked before the run
// writes anything.
void CImageBackupPlanController::refuseAnotherPlansFolder() {
  P<CImageBackupPlan> holder;
  try {
    P<basq::IFileSystem> fileSystem;
    CURI backupFolder;
    openBackupFolder(fileSystem, backupFolder);
    constexpr bool kNoWarnings = false, kMayBeMissing = false;
    holder = loadBackupPlanFromImageBackupFolder(fileSystem.get(), backupFolder, kNoWarnings, kMayBeMissing);
  } catch (const basq::CError& e) {
    // Failing to read the folder's plan does not block the run: it is logged and the ownership
    // check is skipped.
    basq::logWarning(e, "Could not read which plan the image backup folder holds before the run.");
    return;
  }
  const CStoragePlanOwner owner = ownerNamedBy(holder.get(), m_plan->getID());
  // Thrown outside the try block above; inside it, a refusal derived from CError would be logged
  // as a read problem and the run would go on.
  if (!owner.mayWrite()) throw CStorageOfAnotherPlanError(storageOfAnotherPlanMessage(owner, shownStorageOf(*m_plan)));
}

void CImageBackupPlanController::beginActivateAdditionalInit() {
  // Has to come before the chest repair and everything after it, so that a folder owned by another
  // plan is refused before this run changes anything.
  refuseAnotherPlansFolder();
  getBackupRunChest()->detectAndFixChestProblems(m_plan.get());
  try {
    installVolumeListener();
  } catch (const std::exception& e) {
    basq::logError(e, "Error installing volume listeners for backup plan. Ignoring.");
  }
  // Drops the old server before the new one is created. A plain assignment would build the new
  // server while the old one still existed, and both would use the same IPC address.
  m_statusServer = nullptr;
  P<CZaravoZedgress> progress = new CZaravoZedgress(this);
  m_statusServer =
      getPlanRunServicesFactory()->createStatusServer(progress.get(), m_statusChecker->getStatusIPCAddress());
  m_preparer = new CImageBackupPreparer(m_storageSystem, m_plan->copySourceVolumeIDs(),
                                        m_plan->getBackupFormat() == backupFormatImageGrist, m_preparerStatePath);
  m_preparer->beginInit();
  // Set last: if a step above throws, the state machine does not advance to waiting for a preparer
  // that was never started.
  m_activateState = activateAdditionalInit;
}

void CImageBackupPlanController::workActivateAdditionalInit() {
  handleStatusConnections();
  // Each work step waits at most 500 ms, so the service's loop stays responsive.
  if (m_preparer->waitInitialized(500)) m_activateState = activateFinalize;
}

// Takes both outputs from the same accessor, so the folder URI always belongs to the file system
// returned with it. The accessor depends on the plan's format.
void CImageBackupPlanController::openBackupFolder(P<basq::IFileSystem>& fileSystem, CURI& backupFolder) {
  P<CImageBackupAccessor> accessor = getBackupRunChest()->createImageBackupAccessor(m_plan->getBackupFormat());
  backupFolder = accessor->getBackupFolderURI();
  fileSystem = accessor->getFileSystem();
}

// Decides between resuming and starting anew, then builds and starts the backuper. The state
// changes on the last line, so an exception anywhere before it leaves the state at finalize.
void CImageBackupPlanController::workActivateFinalize() {
  CWatchDogAction action(m_actionWatchDog.get(), "CImageBackupPlanController::workActivateFinalize");
  const BackupFormat format = m_plan->getBackupFormat();
  P<basq::IFileSystem> fileSystem;
  CURI backupFolder;
  openBackupFolder(fileSystem, backupFolder);
  fixBackupFolderPermissions(fileSystem, backupFolder);
  getBackupRunChest()->detectAndFixChestProblems(m_plan.get());
  String password;
  if (format == backupFormatImageGrist || format == backupFormatImageVDKE) {
    basq::TCryptBuffer<char> bytes;
    loadEncryptPasswordFromFileSystemLocation(bytes, m_controlFolder);
    // The buffer is converted with its explicit size, so it needs no terminating zero. Only
    // createNewRevision takes the password in this method; a resumed revision does not use it
    // here.
    password = String::fromUTF8(std::string(bytes.data(), bytes.size()));
  }
  CURI revisionFolder;
  basq::CTime startTime;
  {
    // The extra block ends the lifetime of this info object and of the revision info before the
    // backuper is created.
    CImageBackupInfo info(fileSystem, backupFolder, true);
    P<CImageBackupRevisionInfo> newest = info.getNewestRevisionInfo();
    // Only the newest revision decides. If it is unfinished, it is continued; if it is finished, a
    // new one is started even when an older one was left unfinished. An empty folder gives null
    // and also starts a new one.
    if (newest && !newest->isFinished()) {
      basq::logInfo("Resuming unfinished image backup revision.");
      revisionFolder = newest->getFolderURI();
      // A resumed run keeps the revision's original start time and reloads its stored time state,
      // so the figures cover the whole revision and not just the part since the resume.
      startTime = newest->getStartTime();
      m_statusChecker->setBackupInProgress(true);
      if (m_reportWriter) m_reportWriter->logState(CBackupStateLogEntry::RESUMED);
      loadTimeState();
    } else {
      basq::logInfo("Starting a new image backup revision.");
      m_timeTracker->reset();
      revisionFolder = CImageBackupManager(fileSystem, backupFolder, format, password, m_hooks).createNewRevision();
      // Set after createNewRevision has returned, so a failed creation does not leave a marker for
      // a revision that does not exist.
      m_statusChecker->setBackupInProgress(true);
      startTime = basq::CTime::now();
      // A run that nobody announced a trigger for counts as manual. The pending trigger is cleared
      // below once recorded, so that it is not credited to a later run as well.
      const BackupStartTrigger trigger = m_pendingStartTrigger == triggerNone ? triggerManual : m_pendingStartTrigger;
      m_statusChecker->setLastStartTime(startTime, trigger);
      m_pendingStartTrigger = triggerNone;
      if (waitsForDriveConnect()) m_driveConnectDetector->cleanUpOldEvent(startTime);
      if (m_reportWriter) {
        m_reportWriter->logMetaInfo(m_plan->getName(), basq::CTimeFields::getLocalDeltaMinutesToUTC(startTime));
        m_reportWriter->logState(CBackupStateLogEntry::STARTED);
      }
      // Stored right at the start, because a later resume of this revision calls loadTimeState.
      storeTimeState();
    }
  }
  basq::logInfo("Image backup revision folder is: '" + revisionFolder.toString(false) + "'.");
  if (m_errorFaker) m_errorFaker->onActivateFinalize();
  const CImageBackupOptions options = *static_cast<const CImageBackupPlan&>(*m_plan).getOptions();
  P<CBackupVerifierOp> verifier = new CBackupVerifierOp(m_plan.get(), getBackupRunChest().get(), m_reportWriter.get(),
                                                        nullptr);
  // The verifier and the backuper get the same signal, so one pause or unpause reaches both.
  verifier->setUnpauseSignal(m_unpausedSignal.get());
  m_backuper = new CImageBackuper(m_preparer, m_controlFolder, fileSystem, backupFolder, m_unpausedSignal.get(),
                                  options, m_reportWriter.get(), m_storageSystem, m_timeTracker.get(), startTime,
                                  verifier, m_paceController, m_maxSourceObjectSize, m_tuning, m_hooks);
  // Has to be set before start(), after which the backuper is already at work.
  m_backuper->setErrorFaker(m_errorFaker);
  basq::logInfo("Starting image backuper.");
  m_backuper->start();
  basq::logInfo("Image backup is running.");
  m_timeTracker->onActivate(true, basq::CTime::now());
  // A resumed revision may have completed its prepare phase in an earlier run; the loaded state
  // then says so, and the phase is not closed a second time.
  if (!m_timeTracker->isPrepareFinished()) m_timeTracker->onPrepareFinished(basq::CTime::now());
  // An invalid time switches off the throttle once, so the next work step serves status clients at
  // once.
  m_lastStatusServerWork = basq::CTime::invalid();
  m_activateState = activateActualBackup;
}

void CImageBackupPlanController::workActualBackup() {
  handleStatusConnections();
  // Each work step waits at most 500 ms, so the service's loop stays responsive.
  if (m_backuper->waitFinished(500)) onBackupFinished();
}

void CImageBackupPlanController::handleStatusConnections() {
  if (!m_statusServer) return;
  const basq::CTime now = basq::CTime::now();
  // Status clients are served at most every 500 ms, from the controller's own thread.
  if (m_lastStatusServerWork.isValid() && now - m_lastStatusServerWork < basq::CTimeSpan::fromMicros(500000)) return;
  m_statusServer->work();
  // Stores the time taken before work(), so the time spent serving clients counts towards the
  // interval.
  m_lastStatusServerWork = now;
}

void CImageBackupPlanController::deleteAdditionalStateFiles() {
  // The persistent shadow-copy set the state names goes with it.
  CImageBackupPreparer::deleteState(m_preparerStatePath);
}

void CImageBackupPlanController::onBackupFinished() {
  // The statistics are copied now because deinitBackuper releases the backuper, and
  // recordStoppedEvent still needs them afterwards.
  if (m_backuper) m_lastFinishedStats = m_backuper->getStatistics();
  deleteTimeTrackerState();
  deleteAdditionalStateFiles();
  updateCachedInProgress();
  deactivateBecauseWeAreFinished();
}

// Brings the marker in line with the newest revision in the backup folder: unfinished sets it,
// finished or no revision clears it. If the folder can't be read, for example because the drive is
// gone, the marker keeps its previous value.
void CImageBackupPlanController::updateCachedInProgress() {
  try {
    P<basq::IFileSystem> fileSystem;
    CURI backupFolder;
    openBackupFolder(fileSystem, backupFolder);
    fixBackupFolderPermissions(fileSystem, backupFolder);
    CImageBackupInfo info(fileSystem, backupFolder, true);
    P<CImageBackupRevisionInfo> newest = info.getNewestRevisionInfo();
    m_statusChecker->setBackupInProgress(newest && !newest->isFinished());
  } catch (const basq::CError& e) {
    basq::logError(e, "Error updating image backup cached 'in progress' file. Ignoring.");
  }
}

// Also works when the run ended during preparation: without a backuper it refreshes the marker and
// drops the preparer. May throw the backuper's own error, so callers wrap it in a try block.
void CImageBackupPlanController::deinitBackuper() {
  updateCachedInProgress();
  basq::PC<basq::CError> threadError;
  if (m_backuper) {
    m_backuper->stop(false);
    m_backuper->join(false);
    // Read after join(), when the backuper can no longer change it, and before the pointer is
    // released.
    threadError = m_backuper->getError();
    m_backuper = nullptr;
    try {
      storeTimeState();
    } catch (const std::exception& e) {
      // Logged and not rethrown, so that a failure to store the times does not hide the backuper's
      // error or skip the cleanup below.
      basq::logError(e, "Error while storing time tracker state during deactivation of image backup plan (ID: " +
                            getPlanID() + ", name: " + m_plan->getName() + ")");
    }
  }
  m_preparer = nullptr;
  // Rethrown only after everything is released, so the caller can go on to deactivateBase without
  // leaving a backuper behind.
  if (threadError) threadError->throwClone();
}

void CImageBackupPlanController::recordStoppedEvent(const std::exception& error) {
  basq::CProps segmentation = m_lastFinishedStats.toAnalyticsValueMapElement(false);
  P<basq::CError> e = basq::CStdExceptionError::exceptionToError(error);
  // The prefix keeps the error's keys apart from the statistics already in the same map.
  for (const auto& [key, value] : basq::createErrorValueMap(*e)) segmentation.set(u"error." + key, value);
  CAppAnalytics::tryRecordEvent(u"backupPlan.stopped." + formatText(), segmentation, CAppAnalytics::kOneEvent,
                                CAppAnalytics::kNoSum);
}

void CImageBackupPlanController::deactivateBecauseWeAreFinished() {
  if (!isActive()) return;
  basq::logInfo("Deactivating image backup plan controller because it has finished (plan ID: " + getPlanID() +
                ", plan name: " + m_plan->getName() + ")");
  try {
    // A backuper that ended with an error makes this throw, which skips the finished event; the
    // catch block records a stopped event instead.
    deinitBackuper();
    CAppAnalytics::tryRecordEvent(u"backupPlan.finished." + formatText(), CAppAnalytics::kOneEvent,
                                  CAppAnalytics::kNoSum);
  } catch (const std::exception& e) {
    basq::logError(e, "Error deactivating backuper.");
    logTopLevelErrorInStructuredLog(e);
    recordStoppedEvent(e);
  }
  if (m_reportWriter) m_reportWriter->logState(CBackupStateLogEntry::FINISHED);
  deactivateBase();
}

void CImageBackupPlanController::deactivateBecauseWeWereStopped() {
  if (!isActive()) return;
  basq::logInfo("Deactivating image backup plan controller because it was stopped (plan ID: " + getPlanID() +
                ", plan name: " + m_plan->getName() + ")");
  try {
    deinitBackuper();
  } catch (const std::exception& e) {
    basq::logError(e, "Error deactivating backuper.");
    logTopLevelErrorInStructuredLog(e);
  }
  // Logged as PAUSED because an unfinished revision is picked up again by the next activation. It
  // has to happen before deactivateBase, which releases the writer.
  if (m_reportWriter) m_reportWriter->logState(CBackupStateLogEntry::PAUSED);
  deactivateBase();
}

void CImageBackupPlanController::deactivateBecauseOfError(const std::exception& error, const String& context) {
  if (!isActive()) return;
  basq::logError(error, "Deactivating image backup plan controller because of an error (context: " + context +
                            ", plan ID: " + getPlanID() + ", plan name: " + m_plan->getName() + ")");
  try {
    deinitBackuper();
  } catch (const std::exception& e) {
    // A second error during cleanup goes to the plain log only; the structured log and the event
    // below report the error that caused the deactivation.
    basq::logError(e, "Error deactivating backuper.");
  }
  logTopLevelErrorInStructuredLog(error);
  recordStoppedEvent(error);
  deactivateBase();
}

// Last step shared by the three ways of ending a run. The writer is flushed before it is released,
// so entries must be logged before this call. The active flag is cleared last, since the callers
// return early once it is false.
void CImageBackupPlanController::deactivateBase() {
  m_statusServer = nullptr;
  if (m_reportWriter) m_reportWriter->flush();
  m_reportWriter = nullptr;
  // Leaves the signal set, so that nothing waiting on a paused run stays blocked after the run is
  // gone.
  m_unpausedSignal->set();
  uninstallVolumeListener();
  if (waitsForDriveConnect()) m_driveConnectDetector->cleanUpOldEvent(basq::CTime::now());
  setActive(false);
  basq::logInfo("Backup plan controller deactivated");
}

void CImageBackupPlanController::abortBackup() {
  // Comes first because winding down the backuper stores the time state and may set the marker
  // again for an unfinished revision. Deleting the files and clearing the marker earlier would be
  // undone by it.
  deactivate();
  deleteAdditionalStateFiles();
  deleteTimeTrackerState();
  m_statusChecker->setBackupInProgress(false);
  // Deactivation has released the run's writer, so a separate one is created to add the ABORTED
  // entry; false asks it not to start a new report.
  P<CBackupReportWriter> writer = createBackupReportWriter(false);
  writer->logState(CBackupStateLogEntry::ABORTED);
  writer->flush();
}

bool CImageBackupPlanController::isBackupFinished() {
  // A null backuper alone proves little, as it is also null before the start and after a stop. A
  // run stopped halfway still counts as in progress and so is not finished.
  return !m_backuper && isActivationFinished() && !isBackupInProgress();
}

String CImageBackupPlanController::getAdditionalErrorContextString() {
  return m_backuper ? "; backuper: not null" : "; backuper: null";
}

void CImageBackupPlanController::getZaravoZedgress(CBackupStatus& status) const {
  status = CBackupStatus();
  // While a backuper exists, it fills in the status. Between activation and its creation the
  // action is reported as preparing, and an inactive controller leaves the status at its defaults
  // apart from the times.
  if (m_backuper)
    m_backuper->getProgress(status);
  else if (m_activateState != activateInactive)
    status.setAction(CBackupStatus::preparing);
  basq::CTimeSpan prepare;
  status.setBackupRunElapsedTime(getBackupRunElapsedTime(&prepare));
  status.setBackupRunPrepareTime(prepare);
}

double CImageBackupPlanController::getZaravoZedgress() const {
  CBackupStatus status;
  getZaravoZedgress(status);
  return status.getProgress();
}

// Adds the source volumes and, for a file system destination, the volumes found there. With
// sources A and B and a destination on C, the result is A, B, C. No check is made against the
// source volumes, so an ID can appear twice.
void CImageBackupPlanController::getIDsOfAllReferencedVolumes(basq::TArray<basq::CVolumeID>& ids) {
  for (const auto& id : m_plan->copySourceVolumeIDs()) ids.add(id);
  P<CFileSystemBackupLocation> location = m_plan->getFileSystemLocation();
  if (!location) return;
  // Called before the parent folder is read, so that the volume ID below comes from the refreshed
  // location.
  location->tryUpdateParentFolder();
  basq::CVolumeID parentVolume = location->getDynamicParentFolderURI().getVolumeID();
  if (parentVolume.isValid()) ids.add(parentVolume);
  const CURI folder = location->getBackupFolderURI();
  // An empty host means a path on this machine; a network share names a host and is not looked up.
  if (folder.isFileURI() && folder.getHost().isEmpty()) {
    try {
      const basq::CVolumeID id = m_storageSystem->getVolumeIDFromPathOnVolume(folder.toFilePath());
      // The folder's own volume is usually the parent's too, and is added only if it differs.
      if (id.isValid() && !(id == parentVolume)) ids.add(id);
    } catch (const basq::CError& e) {
      basq::logWarning(e, "Unable to get volume ID of destination folder '" + folder.toString() +
                              "'. Probably a network volume. Ignoring this error.");
    }
  }
}

void CImageBackupPlanController::fixBackupFolderPermissions(basq::IFileSystem*, const CURI& uri) {
  // Other destinations have no local path whose permissions could be changed.
  if (!uri.isFileURI()) return;
  // The permission walk stops at 10 s: a huge folder cannot stall activation.
  fixPermissionsForFolder(uri.toFilePath(), -1, basq::CTime::now() + basq::CTimeSpan::fromSeconds(10));
}

void CImageBackupPlanController::onPlanLocationFixed(IBackupPlanBase* plan) {
  P<CImageBackupPlan> imagePlan;
  if (plan) {
    imagePlan = dynamic_cast<CImageBackupPlan*>(plan);
    // Thrown before m_plan is assigned, so a plan of the wrong type leaves the current one in
    // place. A null plan is accepted and clears m_plan.
    if (!imagePlan) throw basq::CCastError("IBackupPlanBase", "CImageBackupPlan");
  }
  m_plan = imagePlan;
}

}  // namespace strx
