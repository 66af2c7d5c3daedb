/*
 * Runs one backup plan: activation resumes a stored run or begins a new one, each work step moves
 * the backuper on and serves status clients, and deactivation stores what a later resume needs.
 * The bootstrapper makes, stores and deletes the backuper's state, while the controller keeps the
 * work estimate and the run times beside it in the control folder. A stopped run keeps its state
 * for the next activation, and an aborted one loses it. Errors whose property permanentState is
 * "1" cause the state kept between runs to be deleted before another try. Folder changes and drive
 * connections also feed the start decision.
 */
#include "strx/FileBackupPlanController.h"

#include <algorithm>
#include <new>

#include "basq/FileStream.h"
#include "basq/Files.h"
#include "basq/LocalFileSystem.h"
#include "basq/Log.h"
#include "basq/StagedFileUpdate.h"
#include "basq/SystemAccountManager.h"
#include "basq/Thread.h"
#include "strx/AppAnalytics.h"
#include "strx/AppConfig.h"
#include "strx/BackupFileSystem.h"
#include "strx/BackupOptions.h"
#include "strx/BackupPlan.h"
#include "strx/BackuperBootStrapper.h"
#include "strx/DefaultFolders.h"
#include "strx/DeviceManagerStorageSystem.h"
#include "strx/EngineErrors.h"
#include "strx/ErrorConversions.h"
#include "strx/FileCopyBackuperBootStrapper.h"
#include "strx/FileSystemBackupLocation.h"
#include "strx/PlanSources.h"
#include "strx/SecretFiles.h"
#include "strx/StorageLocations.h"
#include "strx/StoragePassword.h"
#include "strx/StoragePlanOwner.h"
#include "strx/VirtualRootFileSystems.h"

namespace strx {

namespace {

// An invalid span stands for no delay and leaves the time as it is: 10:00 plus 15 minutes is
// 10:15, and 10:00 plus an invalid span stays 10:00. The same holds for minus below.
basq::CTime plus(basq::CTime t, basq::CTimeSpan d) { return d.isValid() ? t + d : t; }
basq::CTime minus(basq::CTime t, basq::CTimeSpan d) { return d.isValid() ? t - d : t; }

// Errors after which a stored run cannot be resumed and a new one begins.
bool isUnreadableStateError(const std::exception& e) {
  // The casts work on pointers and give null on a mismatch, so they can be chained without
  // throwing. bad_alloc counts as well, so running out of memory while loading a run restarts it
  // instead of failing the activation.
  if (dynamic_cast<const CStreamFormatError*>(&e) || dynamic_cast<const basq::CFileCorruptedError*>(&e) ||
      dynamic_cast<const std::bad_alloc*>(&e))
    return true;
  // The domain is compared before the code because the numbers count only within the I/O domain;
  // code 5 from another domain returns false.
  const auto* error = dynamic_cast<const basq::CError*>(&e);
  if (error && error->getDomain() == basq::CIOError::errorCodeDomain()) {
    const int64_t code = error->getCode();
    return code == 2 || code == 4 || code == 5 || code == 6;
  }
  return false;
}

}  // namespace

CBackupPlanController::CBackupPlanController(IBackupPlan* plan, const CBackupParams* params,
                                             IBackupChestFactory* chestFactory,
                                             const CRemoteClientSettings* remoteSettings, IActionWatchDog* watchDog,
                                             IPaceController* paceController, IPowerManager* powerManager,
                                             const CRunOptions& runOptions)
    : CBackupPlanControllerBase(plan->getID(), watchDog, basq::P<IStorageSystem>(new CDeviceManagerStorageSystem()).get(),
                                powerManager, chestFactory),
      m_plan(plan),
      m_paceController(paceController),
      m_params(params),
      m_remoteSettings(remoteSettings) {
  // These privileges belong to the whole process, not to this controller, and the destructor does
  // not turn them off again.
  basq::changeProcessPrivilege("SeBackupPrivilege", true);
  basq::changeProcessPrivilege("SeRestorePrivilege", true);
  basq::changeProcessPrivilege("SeTakeOwnershipPrivilege", true);
  // Made absolute once, because the status checker, the estimate file and the time tracker all
  // build on it; a later change of the current directory then does not move them.
  m_controlFolderPath = WindowsPath(plan->getControlFolder()).toAbsolute();
  fixPlanMetaPermissions(plan);
  basq::PC<CBackupOptions> options = static_cast<const IBackupPlan&>(*plan).getOptions();
  // Three formats are accepted. Any other throws here, before a status checker or bootstrapper
  // exists, and since the constructor has not finished, this class's destructor does not run.
  const BackupFormat format = plan->getBackupFormat();
  const bool fileCopy = format == backupFormatFileCopy || format == backupFormatFileZIP;
  if (format != backupFormatStandard && !fileCopy)
    throw basq::CError("Internal Error: cannot create plan controller for backup plan '" + plan->getID() +
                       "' because backup format is unsupported (" + basq::toString(static_cast<int64_t>(format)) +
                       ")");
  if (fileCopy)
    m_planStatusChecker = new CFileCopyBackupPlanStatusChecker(plan->getID(), m_controlFolderPath);
  else
    m_planStatusChecker = new CBackupPlanStatusChecker(plan->getID(), m_controlFolderPath, format);
  m_workEstimationStatePath = m_controlFolderPath << "backupWorkEstimationState";
  initTimeTracker(m_controlFolderPath);
  fixLogContainingState(getDefaultStructuredLogPath(plan));
  if (options->getReportType() == reportTypeShort || options->getReportType() == reportTypeFull)
    fixLogContainingState(getCurrentReportPath());
  // The two kinds of bootstrapper take different inputs: the file-copy one gets the unpaused
  // signal and the pace controller, and from params just the shadow file system flag, which is
  // false when params is null.
  if (fileCopy)
    m_bootStrapper = new CFileCopyBackuperBootStrapper(plan, m_unpausedSignal.get(), paceController,
                                                       params && params->getUseShadowFileSystem(),
                                                       CFileCopyBackuperBootStrapper::getDefaultMaxConcurrentItemBackups(),
                                                       runOptions.hooks);
  else
    m_bootStrapper = new CBackuperBootStrapper(plan, params, runOptions);
  // Has to come after m_controlFolderPath is set, because ensureSourceFileSystem loads the backup
  // logins from that folder.
  reinitBackupFileSystemWatcher(options->getAutoStartOnFolderChange());
  initLocalTargetDriveDetectorIfNeeded();
}

// Deactivation comes before the watcher is stopped, since it still tells the watcher which events
// are outdated. The catch block is needed because an exception leaving a destructor ends the
// process.
CBackupPlanController::~CBackupPlanController() {
  try {
    deactivate();
    m_hasTestException = false;
    if (m_folderWatcher) m_folderWatcher->stopWatching();
    m_folderWatcher = nullptr;
  } catch (...) {
    basq::onExceptionInDestructorIgnored("strx::CBackupPlanController");
  }
}

basq::PC<CBackupOptionsBase> CBackupPlanController::getOptionsBase() {
  return static_cast<const IBackupPlanBase&>(*m_plan).getOptionsBase();
}

// Lists the names of both bootstrappers whatever the plan's format, since the plan is not
// consulted. The first name has to match the one the constructor appends to the control folder, or
// the list misses the estimate file.
void CBackupPlanController::getControlFolderStateObjectNames(basq::TArray<basq::String>& names) {
  names.add("backupWorkEstimationState");
  names.add("backupTimeState");
  CBackuperBootStrapper::getControlFolderStateObjectNames(names);
  CFileCopyBackuperBootStrapper::getControlFolderStateObjectNames(names);
}

// --- ready check and activation

basq::P<IOperation> CBackupPlanController::beginCheckReadyWithLogging(bool force) {
  // Counted first, so a check whose chest cannot be made still counts. The method itself only
  // builds the operation and hands it to the caller.
  ++m_readyCheckCounter;
  basq::P<IBackupChest> fallback = createGen26WorkaroundFallbackChestIfNecessary();
  basq::P<IBackupChest> chest = createChest();
  return new CCheckReadyWithLoggingOp(chest.get(), fallback.get(), this, force,
                                      m_testErrorAtBeginningOfCheckReady.get());
}

// The mapper and the file system are made once and then shared by the watcher, the estimator and
// the backuper. The logins are read again on each call, so changed credentials reach the existing
// file system at the next activation.
void CBackupPlanController::ensureSourceFileSystem() {
  if (!m_pathToURIMapper) m_pathToURIMapper = std::make_unique<CPathToURIMapper>();
  if (!m_sourceFileSystem) m_sourceFileSystem = new basq::CFileSystem();
  m_sourceFileSystem->setLoginManager(loadBackupLogins(m_controlFolderPath).get());
}

// Makes the plan's file sets read-only before the run uses them. If checkPlanAllowed throws,
// neither the source file system nor the unpaused signal has been touched by this call.
void CBackupPlanController::prepareActivate() {
  basq::P<basq::ITEnum<basq::P<IFileSet>>> fileSets = createFileSetIEnumFromPlan(m_plan.get());
  basq::P<IFileSet> set;
  while (fileSets && fileSets->next(set)) set->setReadOnly();
  checkPlanAllowed();
  ensureSourceFileSystem();
  // A file-copy bootstrapper was given this signal in the constructor, so a pause left over from
  // before must not hold the new activation.
  m_unpausedSignal->set();
}

// The refusal has to come first, so that another plan's storage is turned away before
// detectAndFixChestProblems gets to it. If either call throws, m_activateState keeps its value and
// the phase does not advance.
void CBackupPlanController::beginActivateAdditionalInit() {
  refuseAnotherPlansStorage();
  getBackupRunChest()->detectAndFixChestProblems(m_plan.get());
  m_activateState = activateAdditionalInit;
}

// One storage holds one plan's backups: every plan's state database numbers
// its nodes from the same start, and a storage with two plans' runs reads
// one's records against the other's; two plans' runs of one path into a
// file-copy storage store over each other's mirror. Asked before the run
// writes anything.
void CBackupPlanController::refuseAnotherPlansStorage() {
  CStoragePlanOwner owner;
  try {
    const BackupFormat format = m_plan->getBackupFormat();
    if (format == backupFormatFileCopy || format == backupFormatFileZIP) {
      // For a location that is not a file system folder the cast gives null, no search is made,
      // and owner keeps its default value for the test at the end.
      const auto* files = dynamic_cast<const CFileSystemBackupLocation*>(m_plan->getLocation().get());
      if (files)
        owner = findFileCopyStoragePlanOwner(getBackupRunChest()->getFileSystem().get(), files->getBackupFolderURI(),
                                             m_plan->getID());
    } else {
      // The storage is opened read-only, since this is a question asked before the run. The
      // password comes from the control folder and is needed for findStoragePlanOwner to look into
      // the storage.
      basq::P<IReadOnlyBackupStorage> storage = getBackupRunChest()->createReadOnlyStorageObject();
      basq::TCryptBuffer<char> password;
      loadEncryptPasswordForStorage(password, storage.get(), m_controlFolderPath);
      // Runs without a plan file are the plan's when its state describes
      // this storage; a state of another storage is dropped by the run. A
      // plan without state does not take them: a second plan of the same
      // folders cannot be told from the first's lost control folder.
      const StateOfStorage state = judgeStateOfPlan(m_controlFolderPath.toString(), storage.get());
      owner = findStoragePlanOwner(storage.get(), password, m_plan->getID(), state);
    }
  } catch (const basq::CError& e) {
    // A storage not made yet, or one that does not open (a lost server, a
    // password it does not take), is left to the run's own open, which
    // says what to do.
    basq::logWarning(e, "Could not read which plan the storage holds before the run.");
    return;
  }
  // Stands outside the try block, so the refusal cannot be caught by the handler above, which lets
  // storages it could not read go on to the run.
  if (!owner.mayWrite())
    throw CStorageOfAnotherPlanError(storageOfAnotherPlanMessage(owner, shownStorageOf(*m_plan)));
}

// Does no work of its own, as beginActivateAdditionalInit has made the checks; it moves the state
// on so that finalizing comes next.
void CBackupPlanController::workActivateAdditionalInit() { m_activateState = activateFinalize; }

// Ends with a backuper in one of three ways: the one still in memory is kept, one is restored from
// stored state, or a new run is begun. A restore that fails on unreadable state falls through to
// the new run within the same call.
void CBackupPlanController::workActivateFinalize() {
  CWatchDogAction action(m_actionWatchDog.get(), "CBackupPlanController::workActivateFinalize");
  try {
    installVolumeListener();
  } catch (const std::exception& e) {
    basq::logError(e, "Error installing volume listeners for backup plan. Ignoring.");
  }
  if (m_errorFaker) m_errorFaker->onActivateFinalize();
  // Kept in a variable because it steers two branches: a failed restore sets it to false, which
  // opens the branch for a new run below.
  bool inProgress = isBackupInProgress();
  if (m_currentBackuper) {
    m_reportWriter->logState(CBackupStateLogEntry::RESUMED);
    basq::logInfo("Resuming backup with existing backuper");
  } else {
    // Comes before the backuper is made, and loads the stored estimate only when a run is being
    // resumed.
    createWorkEstimator(inProgress);
    if (inProgress) {
      try {
        basq::logInfo("Resuming backup with restored backuper");
        m_reportWriter->logState(CBackupStateLogEntry::RESUMED);
        m_bootStrapper->initBackuper(getBackupRunChest().get(), m_timeTracker.get(), m_reportWriter.get(),
                                     m_sourceFileSystem.get(), m_pathToURIMapper.get());
        if (m_testErrorForLoad) throwCopy(*m_testErrorForLoad);
      } catch (std::exception& e) {
        // handlePermanentStateError is asked even when restart is already true, because it also
        // deletes the permanent state when the error is marked for that.
        bool restart = isUnreadableStateError(e);
        if (auto* error = dynamic_cast<basq::CError*>(&e))
          if (handlePermanentStateError(*error)) restart = true;
        // Other errors leave the run state on disk, so a later activation can still resume the
        // run.
        if (!restart) throw;
        basq::logError(e,
                       "Existing backup state couldn't be read to resume backup due to a data format error. "
                       "Restarting backup.");
        // RESUMED is already in the report by now, so a restarted run shows RESUMED followed by
        // STARTED.
        inProgress = false;
      }
      // Also reached after a failed restore; the branch below then deletes the stored time state
      // and resets the tracker.
      loadTimeState();
    }
    if (!inProgress) {
      basq::logInfo("Starting new backup");
      // A failed restore can leave a partly set up backuper behind. It is let go before the state
      // it was reading is deleted.
      m_bootStrapper->deinitBackuper(false);
      try {
        m_bootStrapper->deleteRunState();
      } catch (basq::CError& e) {
        // A damaged state database fails here before initBackuper could
        // mark it; it is the permanent state and goes as a whole.
        setSpecialBackupErrorProps(e, CBackuperBootStrapper::getStateDBFilePath(m_controlFolderPath).toString());
        if (!handlePermanentStateError(e)) throw;
        // Second and last try: with the permanent state gone, a further failure leaves the method
        // as an exception.
        m_bootStrapper->deleteRunState();
      }
      deleteWorkEstimationState();
      deleteTimeTrackerState();
      m_timeTracker->reset();
      // One clock reading serves the report, the recorded start time and both event cleanups, so
      // they agree on when the run began.
      const basq::CTime now = basq::CTime::now();
      m_reportWriter->logMetaInfo(m_plan->getName(), basq::CTimeFields::fromTimeLocal(now).utcOffsetMinutes);
      m_reportWriter->logState(CBackupStateLogEntry::STARTED);
      // A start without a named trigger counts as manual. The trigger is cleared once recorded, so
      // that it is not credited to the next run as well.
      if (m_pendingStartTrigger == triggerNone) m_pendingStartTrigger = triggerManual;
      m_planStatusChecker->setLastStartTime(now, m_pendingStartTrigger);
      m_pendingStartTrigger = triggerNone;
      if (isWatchingFileSystem()) m_folderWatcher->cleanUpOldEvent(now);
      if (waitsForDriveConnect()) m_driveConnectDetector->cleanUpOldEvent(now);
      try {
        m_bootStrapper->initBackuper(getBackupRunChest().get(), m_timeTracker.get(), m_reportWriter.get(),
                                     m_sourceFileSystem.get(), m_pathToURIMapper.get());
      } catch (basq::CError& e) {
        // One retry with the permanent state deleted. An error without the mark is thrown on at
        // once, and one from the second initBackuper is not caught here.
        if (!handlePermanentStateError(e)) throw;
        basq::logInfo("Retrying to initialize backuper after deleting permanent state.");
        m_bootStrapper->initBackuper(getBackupRunChest().get(), m_timeTracker.get(), m_reportWriter.get(),
                                     m_sourceFileSystem.get(), m_pathToURIMapper.get());
      }
      // Writes the estimate and the times anew after their old files were deleted, so a run cut
      // short before its first regular store already has its own.
      storeBackupState_NonBackuperStuff();
    }
    if (m_testErrorForActivate) throwCopy(*m_testErrorForActivate);
    // Set after everything that can fail in setting up the run. Until then the pointer is null,
    // and a deactivation caused by an error stores no half-made state over what is on disk.
    m_currentBackuper = m_bootStrapper->getBackuperInterface();
  }
  m_timeTracker->onActivate(true, basq::CTime::now());
  // The progress object holds a pointer back to this controller, which is why deactivateBase drops
  // the status server first.
  basq::P<CZaravoZedgress> progress(new CZaravoZedgress(this));
  m_statusServer =
      getPlanRunServicesFactory()->createStatusServer(progress.get(), m_planStatusChecker->getStatusIPCAddress());
  // An invalid time makes the first call of handleStatusConnections serve clients at once instead
  // of waiting out the interval.
  m_lastStatusService = basq::CTime::invalid();
  m_activateState = activateActualBackup;
}

// Wraps the run's own source file system and path mapper and adds the plan's virtual file systems,
// so the estimator resolves paths with the same objects as the backuper.
basq::P<IBackupFileSystem> CBackupPlanController::createEstimatorFileSystem() {
  basq::P<IBackupFileSystem> fs(new CBackupFileSystem(m_sourceFileSystem.get(), m_pathToURIMapper.get()));
  return aggregateFileSystemWithVirtualFileSystems(fs.get(), m_plan.get());
}

// An estimate that cannot be loaded does not stop the resume: its file is deleted and a fresh
// estimator takes its place, while the run itself goes on from its stored state.
void CBackupPlanController::createWorkEstimator(bool resume) {
  basq::P<IPlanRunServicesFactory> factory = getPlanRunServicesFactory();
  basq::P<IBackupFileSystem> fs = createEstimatorFileSystem();
  if (resume) {
    if (basq::fileExists(m_workEstimationStatePath)) {
      try {
        // The stream is local to the try block, so this reference is gone before the handler
        // deletes the file it was reading.
        basq::P<basq::CWindowsFileInStream> in(new basq::CWindowsFileInStream(m_workEstimationStatePath));
        m_workEstimator = factory->loadWorkEstimator(m_plan.get(), fs.get(), *in, m_paceController.get());
      } catch (const basq::CError& e) {
        basq::logError(e, "Error loading backup work estimator state. Creating fresh estimator.");
        deleteWorkEstimationState();
        m_workEstimator = nullptr;
      }
    }
    if (!m_workEstimator) m_workEstimator = factory->createWorkEstimator(m_plan.get(), fs.get(), m_paceController.get());
  } else {
    // The estimate of an earlier run must not survive into a new one, where a later resume would
    // load it.
    deleteWorkEstimationState();
    m_workEstimator = factory->createWorkEstimator(m_plan.get(), fs.get(), m_paceController.get());
  }
}

basq::P<CBackupReportWriter> CBackupPlanController::createBackupReportWriter(bool startNew) {
  return createStandardBackupReportWriter(startNew, static_cast<const IBackupPlan&>(*m_plan).getOptions()->getReportType(),
                                          m_remoteSettings.get());
}

// --- work

void CBackupPlanController::workActualBackup() {
  // A held step returns before the step counter, the test errors and the backuper. With a sleep of
  // 50 ms and status service every 500 ms, about one held round in ten serves clients.
  if (m_paceController && m_paceController->holdsRunAt(m_currentBackuper->getHandledFileMainDataSizeSum())) {
    // Held: the run's status is still served, and the loop does not spin.
    handleStatusConnections();
    basq::CThread::sleep(50);
    return;
  }
  ++m_workStepCounter;
  // Test errors are thrown before the backuper works, so they hit a state that this step has not
  // changed.
  if (m_hasTestException) throw std::runtime_error(m_testExceptionText);
  if (m_testErrorForWork) throwCopy(*m_testErrorForWork);
  if (m_paceController) m_paceController->waitIfNecessary();
  m_currentBackuper->work();
  // isPrepareFinished makes this happen once per run, at the first step after which the backuper
  // no longer prepares.
  if (!m_timeTracker->isPrepareFinished() && !m_currentBackuper->isPreparing())
    m_timeTracker->onPrepareFinished(basq::CTime::now());
  handleStatusConnections();
  // Tested before shouldStoreState, because onBackupFinished discards the run state and lets the
  // backuper go. Without the return, the next condition would use a pointer that may be null.
  if (m_currentBackuper->isFinished()) {
    onBackupFinished();
    return;
  }
  if (m_currentBackuper->shouldStoreState()) {
    if (m_testErrorForStoreState) throwCopy(*m_testErrorForStoreState);
    // The backuper's state goes first, then the estimate and the times, in the same order as in
    // storeBackupState.
    m_bootStrapper->storeState();
    storeBackupState_NonBackuperStuff();
  }
}

void CBackupPlanController::handleStatusConnections() {
  // Asked every step: the coarse clock is fine enough for 500 ms.
  const basq::CTime now = basq::CTime::coarseNow();
  // Status clients are served at most every 500 ms, from the controller's own thread.
  if (m_lastStatusService.isValid() && now - m_lastStatusService < basq::CTimeSpan::fromMicros(500000)) return;
  // With the last service at 0 ms, a call at 499 ms has returned above and one at 500 ms gets
  // here.
  if (m_statusServer) m_statusServer->work();
  // Stores the time read before the server worked, so the time spent serving counts towards the
  // next interval.
  m_lastStatusService = now;
}

// If the bootstrapper throws, the files for the estimate and the times are not touched and keep
// what the last store wrote.
void CBackupPlanController::storeBackupState() {
  if (m_testErrorForStoreState) throwCopy(*m_testErrorForStoreState);
  m_bootStrapper->storeState();
  storeBackupState_NonBackuperStuff();
}

void CBackupPlanController::storeBackupState_NonBackuperStuff() {
  if (m_workEstimator) {
    // finish is the last step on purpose: when storeState throws, it is not reached and the staged
    // file does not take the place of the previous estimate.
    basq::CStagedFileUpdate update(m_workEstimationStatePath, false, WindowsPath());
    basq::CDataOutStream out(update.getOutStream());
    m_workEstimator->storeState(out);
    update.finish(true);
  }
  storeTimeState();
}

// A missing file is no error, so callers need not know whether an estimate was ever stored.
void CBackupPlanController::deleteWorkEstimationState() {
  basq::deleteFile(m_workEstimationStatePath, basq::kIgnoreNotFound, basq::kStateFileRetries, basq::kClearReadOnly);
}

// This is the state kept between runs. The state of a single run is a separate matter, handled by
// deleteRunState.
void CBackupPlanController::deletePermanentState() { m_bootStrapper->deletePermanentState(); }

// The three parts describe the same run and go together. An estimate or time state left behind
// would not belong to the run that finds it.
void CBackupPlanController::deleteRunState() {
  m_bootStrapper->deleteRunState();
  deleteWorkEstimationState();
  deleteTimeTrackerState();
}

void CBackupPlanController::onBackupFinished() {
  // Copied while the backuper still exists; recordStoppedEvent falls back on this copy once the
  // pointer is null.
  if (m_currentBackuper) m_lastFinishedStats = m_currentBackuper->getStats();
  m_bootStrapper->deinitBackuper(true);
  // Dropped before its file is deleted. storeBackupState_NonBackuperStuff skips the estimate when
  // there is no estimator, so the deactivation below does not write the file again.
  m_workEstimator = nullptr;
  m_bootStrapper->deleteRunState();
  deleteWorkEstimationState();
  deleteTimeTrackerState();
  deactivateBecauseWeAreFinished();
}

// --- deactivation

template <class F>
void CBackupPlanController::deactivateFrame(F specific) {
  // Makes a second deactivation do nothing. Errors of the specific part are only logged, since
  // deactivateBase has to run in any case to release the server, the report and the listener.
  if (!isActive()) return;
  try {
    specific();
  } catch (const std::exception& e) {
    basq::logDebug(basq::String("Error during deactivation ignored: ") + basq::String::fromUTF8(e.what()));
  }
  deactivateBase();
}

// storeError stays null when the state was stored or there was no backuper to store. Callers
// choose their report entry by it, so a failed store does not end up as FINISHED or PAUSED.
void CBackupPlanController::deactivateControlledBackuper(basq::P<basq::CError>& storeError) {
  storeError = nullptr;
  if (m_currentBackuper) {
    try {
      storeBackupState();
    } catch (const std::exception& e) {
      basq::logError(e, "Error while storing backup state during deactivation of plan (ID: " + getPlanID() +
                            ", name: " + m_plan->getName() + ")");
      logTopLevelErrorInStructuredLog(e);
      basq::logInfo("Continuing with deactivation in spite of error.");
      // Cloned because the caught exception ceases to exist at the end of this handler, while the
      // caller still needs it.
      storeError = basq::CStdExceptionError::exceptionToError(e)->clone();
    }
  }
  m_currentBackuper = nullptr;
  m_bootStrapper->deinitBackuper(false);
  // Gives the watcher the earliest time for another start as its limit for old events: with a last
  // start at 10:00 and one hour between backups, that is 11:00.
  if (isWatchingFileSystem())
    m_folderWatcher->cleanUpOldEvent(plus(getLastStartTime(), getOptionsBase()->getAutoStartMinTimeBetweenBackups()));
}

// The estimator may go only after the state is stored, because storing writes it out as well.
void CBackupPlanController::deactivateBackupObjects(basq::P<basq::CError>& storeError) {
  deactivateControlledBackuper(storeError);
  m_workEstimator = nullptr;
}

// Prefers the figures of the running backuper and otherwise uses those of the last finished run,
// so it has to be called before deactivation releases the backuper.
void CBackupPlanController::recordStoppedEvent(const std::exception& error) {
  basq::CProps segmentation = m_lastFinishedStats.toAnalyticsValueMapElement(false);
  if (m_currentBackuper) segmentation = m_currentBackuper->getStats().toAnalyticsValueMapElement(false);
  basq::P<basq::CError> e = basq::CStdExceptionError::exceptionToError(error);
  // The prefix keeps error values apart from the statistics: a key named size would become
  // error.size and not overwrite a figure called size.
  for (const auto& [key, value] : basq::createErrorValueMap(*e)) segmentation.set(u"error." + key, value);
  CAppAnalytics::tryRecordEvent(u"backupPlan.stopped." + backupFormatToString(m_plan->getBackupFormat()), segmentation,
                                CAppAnalytics::kOneEvent, CAppAnalytics::kNoSum);
}

void CBackupPlanController::deactivateBecauseOfError(const std::exception& error, const basq::String& context) {
  // Recorded before the frame, while m_currentBackuper still has its figures. The test for
  // activity keeps a repeated call from recording the stop twice.
  if (isActive()) recordStoppedEvent(error);
  deactivateFrame([&] {
    basq::logError(error, "Deactivating backup plan controller because of an error (context: " + context +
                              ", plan ID: " + getPlanID() + ", plan name: " + m_plan->getName() + ")");
    basq::P<basq::CError> storeError;
    deactivateBackupObjects(storeError);
    // A failed store has already been put into the structured log, so the original error is added
    // there only when storing went well.
    if (!storeError) logTopLevelErrorInStructuredLog(error);
  });
}

// Records one analytics event per deactivation: finished when the state was stored, or stopped
// with the store error when it was not.
void CBackupPlanController::deactivateBecauseWeAreFinished() {
  deactivateFrame([&] {
    basq::logInfo("Deactivating backup plan controller because it has finished (plan ID: " + getPlanID() +
                  ", plan name: " + m_plan->getName() + ")");
    basq::P<basq::CError> storeError;
    deactivateBackupObjects(storeError);
    if (!storeError && m_reportWriter) {
      m_reportWriter->logState(CBackupStateLogEntry::FINISHED);
      m_reportWriter = nullptr;
    }
    if (storeError)
      recordStoppedEvent(*storeError);
    else
      CAppAnalytics::tryRecordEvent(u"backupPlan.finished." + backupFormatToString(m_plan->getBackupFormat()),
                                    CAppAnalytics::kOneEvent, CAppAnalytics::kNoSum);
  });
}

// Stores the state and writes PAUSED, which leaves the run ready to be resumed. handleWorkError
// also uses it to let go of the backuper before deleting the state.
void CBackupPlanController::deactivateBecauseWeWereStopped() {
  deactivateFrame([&] {
    basq::logInfo("Deactivating backup plan controller because it was stopped (plan ID: " + getPlanID() +
                  ", plan name: " + m_plan->getName() + ")");
    basq::P<basq::CError> storeError;
    deactivateBackupObjects(storeError);
    if (m_reportWriter && !storeError) m_reportWriter->logState(CBackupStateLogEntry::PAUSED);
  });
}

// Common last part of each kind of deactivation. The server goes first because its progress object
// asks this controller for status.
void CBackupPlanController::deactivateBase() {
  m_statusServer = nullptr;
  if (m_reportWriter) m_reportWriter->flush();
  m_reportWriter = nullptr;
  // Releases whatever still waits on the signal, so a paused run can be taken down.
  m_unpausedSignal->set();
  uninstallVolumeListener();
  if (waitsForDriveConnect()) m_driveConnectDetector->cleanUpOldEvent(basq::CTime::now());
  setActive(false);
  basq::logInfo("Backup plan controller deactivated");
}

// Returns true when the plan runs again and the error is dealt with. False means the caller still
// has the original error to handle, either because it lacks the permanentState mark or because the
// restart failed.
bool CBackupPlanController::handleWorkError(std::exception& error) {
  auto* e = dynamic_cast<basq::CError*>(&error);
  if (!e || e->getProp("permanentState") != u"1") return false;
  basq::logError(*e, "Got permanentState error while working backup. Deleting permanent state and trying again.");
  recordStoppedEvent(*e);
  try {
    basq::logInfo("Deactivating backup.");
    // The backuper has to be let go before the permanent state it works with is deleted.
    deactivateBecauseWeWereStopped();
    basq::logInfo("Deleting permanent state.");
    m_bootStrapper->deletePermanentState();
    // Set before activate, so that the new run is recorded as a continuation; with no trigger set,
    // workActivateFinalize would put it down as manual.
    setPendingBackupStartTrigger(triggerContinuation);
    basq::logInfo("Re-activating backup.");
    activate();
    return true;
  } catch (const basq::CError& inner) {
    basq::logError(inner,
                   "Error while trying to delete permanent state and reactivating controller. Rethrowing original "
                   "error.");
    return false;
  }
}

// For an error without the mark it returns false and deletes nothing. With the mark, both branches
// lead to the same deletion and differ only in log level and text; an error from the deletion
// itself goes to the caller.
bool CBackupPlanController::handlePermanentStateError(basq::CError& error) {
  if (error.getProp("permanentState") != u"1") return false;
  if (error.getDomain() == CBackuperBootStrapper::getStateOfAnotherStorageErrorDomain())
    // No damage: the state is sound, of the storage the plan wrote before.
    basq::logWarning(error,
                     "The permanent state that is kept between runs describes another storage than the plan's. "
                     "Deleting the state: the run reads and stores every file anew.");
  else
    basq::logError(error,
                   "The permanent state that is kept between runs is corrupted. Deleting the state and forcing a full "
                   "index.");
  m_bootStrapper->deletePermanentState();
  basq::logInfo("Permanent state successfully deleted.");
  return true;
}

// Starts with a semicolon because it is meant to follow other text: state 3 gives ";
// backuperState=3".
basq::String CBackupPlanController::getAdditionalErrorContextString() {
  if (!m_currentBackuper) return "; backuperState=null";
  return "; backuperState=" + basq::toString(static_cast<int64_t>(m_currentBackuper->getStateInt()));
}

// Deactivation has to come first because it stores the run state; deleting before it would leave a
// freshly written state, and the aborted run could be resumed.
void CBackupPlanController::abortBackup() {
  basq::logInfo("Aborting backup.");
  deactivate();
  deleteRunState();
  // The earlier writer was released by deactivateBase, so the ABORTED entry needs a new one, made
  // with startNew false.
  basq::P<CBackupReportWriter> writer = createBackupReportWriter(false);
  writer->logState(CBackupStateLogEntry::ABORTED);
  writer->flush();
}

// A missing backuper alone proves nothing, since there is none before activation has completed
// either. The test for a run in progress rules out one that was stopped and can be resumed.
bool CBackupPlanController::isBackupFinished() {
  return !m_currentBackuper && isActivationFinished() && !isBackupInProgress();
}

// --- progress

void CBackupPlanController::getZaravoZedgress(CBackupStatus& status) const {
  // Starts from an empty status, so fields that no branch sets keep their defaults and nothing
  // from an earlier query remains.
  status = CBackupStatus();
  if (m_workEstimator && m_currentBackuper) {
    const int64_t done = m_currentBackuper->getHandledFileMainDataSizeSum();
    status.setFileSizeDone(done);
    CBackupStatus::Action action;
    // The first phase that applies wins, and working is what remains when the backuper is neither
    // preparing, verifying nor finalizing.
    if (m_currentBackuper->isPreparing()) {
      action = CBackupStatus::preparing;
    } else if (m_currentBackuper->isVerifying()) {
      m_currentBackuper->getVerifyProgress(status);
      action = CBackupStatus::verifying;
    } else {
      action = m_currentBackuper->isFinalizing() ? CBackupStatus::finalizing : CBackupStatus::working;
    }
    status.setAction(action);
    // The total is given only once the estimator has counted everything, as a partial total would
    // make progress run backwards. Verifying is left out because getVerifyProgress has filled in
    // the status itself.
    if (m_workEstimator->isFinished() && action != CBackupStatus::verifying) {
      const int64_t total = m_workEstimator->getTotalFileMainDataSize();
      status.setTotalFileSizeSum(total);
      // With 30 of 120 bytes done this gives 0.25. Files that grew after the count can bring done
      // to 130, which is cut to 1.0, and a total of 0 gives 0.0 instead of a division by zero.
      if (action == CBackupStatus::working)
        status.setProgress(total == 0 ? 0.0 : std::clamp(static_cast<double>(done) / static_cast<double>(total), 0.0, 1.0));
    }
  } else if (m_activateState != activateInactive) {
    // Activation is under way but the backuper or the estimator is not there yet; clients see this
    // as preparing.
    status.setAction(CBackupStatus::preparing);
  }
  basq::CTimeSpan prepare;
  status.setBackupRunElapsedTime(getBackupRunElapsedTime(&prepare));
  status.setBackupRunPrepareTime(prepare);
}

// Outside the working phase, or before the estimate is complete, the result is whatever the status
// holds without a computed ratio.
double CBackupPlanController::getZaravoZedgress() const {
  CBackupStatus status;
  getZaravoZedgress(status);
  return status.getProgress();
}

// Gives an empty path between runs, so callers need not ask first whether a backuper exists.
CBackupPath CBackupPlanController::getCurrFolderPath() {
  return m_currentBackuper ? m_currentBackuper->getCurrFolderPath() : CBackupPath();
}

bool CBackupPlanController::isBackupSourceFileOpen() {
  return m_currentBackuper && m_currentBackuper->isBackupSourceFileOpen();
}

// Collects volume roots from the plan's sources and from a local target folder, then turns each
// into an ID. Roots are not compared, so a source and a target on one volume can add the same ID
// twice.
void CBackupPlanController::getIDsOfAllReferencedVolumes(basq::TArray<basq::CVolumeID>& ids) {
  basq::TArray<basq::String> roots;
  basq::P<basq::ITEnum<basq::String>> paths = getBaseFolderPathStringsFromBackupPlan(m_plan.get());
  if (paths) {
    basq::P<basq::ITEnum<basq::String>> volumeRoots = getAvailableVolumeRootsFromBackupPaths(paths.get());
    basq::String root;
    while (volumeRoots && volumeRoots->next(root)) roots.add(root);
  }
  basq::PC<IBackupLocation> location = static_cast<const IBackupPlanBase&>(*m_plan).getLocation();
  if (const auto* fsLocation = dynamic_cast<const CFileSystemBackupLocation*>(location.get())) {
    const basq::CURI folder = fsLocation->getBackupFolderURI();
    // A file URI with a host, such as one for a network share, has no local volume to look up and
    // is passed over.
    if (folder.isFileURI() && folder.getHost().isEmpty()) {
      try {
        roots.add(basq::getVolumeRootPath(WindowsPath(folder.getPath())).toString());
      } catch (const basq::CError& e) {
        basq::logWarning(e, "Unable to obtain the volume root of the backup folder. Ignoring this error.");
      }
    }
  }
  // Each root has its own try block, so a volume without an ID costs only its own entry and the
  // others are still added.
  for (const basq::String& root : roots) {
    try {
      WindowsPath path(root, basq::CWindowsPathTraits::pathNeedsToBeNormalizedToBeValid(root));
      ids.add(basq::COnDemandVolumeInfo::fromRoot(path)->getID());
    } catch (const basq::CError& e) {
      basq::logWarning(e, "Unable to obtain ID of volume '" + root +
                              "'. Probably a network volume. Ignoring this error.");
    }
  }
}

// The type is checked before m_plan changes, so a plan of the wrong kind throws and leaves the old
// one in place. Null is accepted and clears m_plan, a case getAutoStartMinTimeBeforeStart tests
// for.
void CBackupPlanController::onPlanLocationFixed(IBackupPlanBase* plan) {
  basq::P<IBackupPlan> filePlan;
  if (plan) {
    filePlan = dynamic_cast<IBackupPlan*>(plan);
    if (!filePlan) throw basq::CCastError("IBackupPlanBase", "IBackupPlan");
  }
  m_plan = filePlan;
  m_bootStrapper->onPlanLocationFixed(plan);
}

void CBackupPlanController::fixPlanStoragePermissions(IBackupPlan* plan) {
  try {
    forceGrantAccessToBackupLocation_Storage(static_cast<const IBackupPlanBase&>(*plan).getLocation().get());
  } catch (basq::CError& e) {
    // The error is caught by reference and thrown on with a bare throw, so the trace is added to
    // the same object and its type is kept.
    e.addTrace("CBackupPlanController::fixPlanStoragePermissions");
    throw;
  }
}

// --- folder changes

void CBackupPlanController::reinitBackupFileSystemWatcher(bool watchFolders) {
  try {
    // The old watcher is stopped before the settings are looked at, so turning the option off also
    // ends the watching.
    if (m_folderWatcher) m_folderWatcher->stopWatching();
    m_folderWatcher = nullptr;
    // Both the plan's option and the application setting have to allow it. Otherwise
    // m_folderWatcher stays null and isWatchingFileSystem answers false.
    if (!watchFolders || !CAppConfig::get()->startBackupOnFolderChangeEnabled()) return;
    // Needed here because the constructor calls this method before any activation has made the
    // file system and the mapper.
    ensureSourceFileSystem();
    basq::P<IBackupFileSystem> fs(new CBackupFileSystem(m_sourceFileSystem.get(), m_pathToURIMapper.get()));
    basq::P<CAggregateFileSystem> aggregate = aggregateFileSystemWithVirtualFileSystems(fs.get(), m_plan.get());
    m_folderWatcher = new CBackupFileSystemWatcher(m_plan.get(), aggregate.get());
  } catch (basq::CError& e) {
    e.addTrace("CBackupPlanController::reinitBackupFileSystemWatcher");
    throw;
  }
}

bool CBackupPlanController::isWatchingFileSystem() { return m_folderWatcher && m_folderWatcher->isWatching(); }

bool CBackupPlanController::shouldStart(basq::CTime now) {
  // The base class decides first. Without a watcher its answer is final; with one, a folder change
  // can turn a no into a yes.
  bool result = CBackupPlanControllerBase::shouldStart(now);
  if (!isWatchingFileSystem()) return result;
  const basq::CTime lastStart = getLastStartTime();
  // A start already due for another reason than the schedule needs no look at the folders. A
  // scheduled one goes on, so that its trigger becomes folder change if something has changed.
  if (result && m_pendingStartTrigger != triggerSchedule) {
    m_folderWatcher->cleanUpOldEvent(lastStart);
    return true;
  }
  basq::PC<CBackupOptionsBase> options = getOptionsBase();
  basq::CTime from = plus(lastStart, options->getAutoStartMinTimeBetweenBackups());
  // Without a valid current time there is no period to search, so the base answer stands.
  if (!now.isValid()) {
    m_folderWatcher->cleanUpOldEvent(lastStart);
    return result;
  }
  // Changes have to be older than the quiet time. With a last start at 10:00, one hour between
  // backups, five minutes of quiet and a current time of 11:30, the period searched is 11:00 to
  // 11:25.
  const basq::CTime to = minus(now, options->getAutoStartMinTimeBeforeStart());
  if (from.isValid() && from >= to) from = lastStart < to ? lastStart : basq::CTime::invalid();
  // A pending drive connect trigger is kept and not replaced by folder change.
  if (m_folderWatcher->hasSomethingChanged(from, to) && m_pendingStartTrigger != triggerDriveConnect) {
    setPendingBackupStartTrigger(triggerFolderChange);
    result = true;
  }
  return result;
}

bool CBackupPlanController::getTimeToCheckForStart(basq::CTime& next, basq::CTime now) {
  // The return value is not needed, because the validity of next carries the same answer and is
  // tested again at the end.
  CBackupPlanControllerBase::getTimeToCheckForStart(next, now);
  if (!isBackupInProgress() && isWatchingFileSystem()) {
    basq::PC<CBackupOptionsBase> options = getOptionsBase();
    const basq::CTime lastStart = getLastStartTime();
    const basq::CTime earliest = plus(lastStart, options->getAutoStartMinTimeBetweenBackups());
    basq::CTime candidate = earliest;
    if (!now.isValid()) {
      m_folderWatcher->cleanUpOldEvent(lastStart);
    } else {
      const basq::CTime to = minus(now, options->getAutoStartMinTimeBeforeStart());
      basq::CTime from = earliest;
      if (from.isValid() && from > now) from = lastStart < now ? lastStart : basq::CTime::invalid();
      if (m_folderWatcher->hasSomethingChanged(from, to))
        candidate = earliest.isValid() ? std::min(earliest, now) : now;
    }
    // The watcher can only bring the check forward: 12:00 with a candidate of 11:00 becomes 11:00,
    // while 10:30 stays. An invalid next takes the candidate as it is.
    if (candidate.isValid() && (!next.isValid() || next > candidate)) next = candidate;
  }
  return next.isValid();
}

// While folders are watched the shorter wait counts: 10 minutes from the base and 5 from the
// options give 5. An invalid span on one side leaves the other to decide.
basq::CTimeSpan CBackupPlanController::getAutoStartMinTimeBeforeStart() {
  const basq::CTimeSpan base = CBackupPlanControllerBase::getAutoStartMinTimeBeforeStart();
  if (m_plan && isWatchingFileSystem()) {
    const basq::CTimeSpan quiet = getOptionsBase()->getAutoStartMinTimeBeforeStart();
    if (quiet.isValid()) return base.isValid() ? std::min(base, quiet) : quiet;
  }
  return base;
}

// --- test hooks

void CBackupPlanController::throwCopy(const basq::CError& error) {
  // Throws a clone, so the stored test error stays set and fires again on each pass until its
  // setter is called with null.
  error.throwClone();
}

// std::exception has no way to be cloned, so only its text is kept and workActualBackup throws it
// as a std::runtime_error. The separate flag allows for an empty text.
void CBackupPlanController::setTestExceptionForWork(const std::exception* error) {
  m_hasTestException = error != nullptr;
  m_testExceptionText = error ? error->what() : "";
}

// The clone makes the controller independent of the caller's object, which may go away after the
// call.
void CBackupPlanController::setTestErrorForWork(const basq::CError* error) {
  m_testErrorForWork = error ? error->clone() : nullptr;
}

// Is thrown by the regular store in workActualBackup and also by storeBackupState, so it tests a
// failing store during deactivation too.
void CBackupPlanController::setTestErrorForStoreState(const basq::CError* error) {
  m_testErrorForStoreState = error ? error->clone() : nullptr;
}

// Is thrown inside the try block that restores a run, so its type and properties decide whether
// the run restarts or the activation fails.
void CBackupPlanController::setTestErrorForLoad(const basq::CError* error) {
  m_testErrorForLoad = error ? error->clone() : nullptr;
}

// Is thrown after a restored or new backuper was set up but before m_currentBackuper is assigned.
// An activation that keeps an existing backuper does not reach it.
void CBackupPlanController::setTestErrorForActivate(const basq::CError* error) {
  m_testErrorForActivate = error ? error->clone() : nullptr;
}

void CBackupPlanController::setTestErrorAtBeginningOfCheckReady(const basq::CError* error) {
  m_testErrorAtBeginningOfCheckReady = error->clone();
}

// Only CBackuperBootStrapper takes this hook. For file-copy plans the cast gives null and the
// error is merely kept in the member.
void CBackupPlanController::setTestErrorForNodeIDManagerCommit(const basq::CError* error) {
  m_testErrorForNodeIDManagerCommit = error ? error->clone() : nullptr;
  if (auto* boot = dynamic_cast<CBackuperBootStrapper*>(m_bootStrapper.get()))
    boot->setTestErrorForNodeIDManagerCommit(error);
}

}  // namespace strx
