/*
 * Runs an image backup on its own thread: each source volume is copied into the newest revision of
 * the backup folder, which must already exist. Verification, finalization, garbage collection and
 * the mailing of the report follow in that order. runImpl repeats the whole of doImageBackup after
 * a restart error, and since state is re-read from the folder, volumes already in the revision are
 * not added twice. Byte counters and statistics are written by this thread and read by others,
 * each group under its own mutex. Stops are noticed by polling checkContinue, and a backup stopped
 * before finalization leaves its revision unfinalized.
 */
#include "strx/ImageBackuper.h"

#include "basq/Error.h"
#include "basq/Log.h"
#include "basq/SimpleType.h"
#include "basq/XMLWriter.h"
#include "diskform/VMDKDisk.h"
#include "strx/ErrorConversions.h"
#include "strx/ImageBackupErrors.h"
#include "strx/ImageBackupManager.h"
#include "strx/RunDriverErrors.h"
#include "strx/SecretFiles.h"
#include "strx/ImageBackupGarbageCollector.h"
#include "strx/VolumeFirstPass.h"

namespace strx {

using basq::CURI;
using basq::P;
using basq::String;
using basq::toString;

namespace {

// The code -1 never matches the restart code tested in isRestartError, so such an error ends the
// backup without another try.
basq::CError internal(const String& message) { return basq::CError(message, String(), -1); }

String xmlText(const basq::CXMLElement& element) {
  basq::CBufferStream stream;
  {
    // The writer lives in an inner scope and is finished and destroyed before the buffer is read,
    // so the text taken below is complete.
    basq::CXMLWriter writer(&stream, false);
    writer.writeElement(element);
    writer.finish();
  }
  const basq::TBuffer<unsigned char>& bytes = stream.getBuffer();
  // The length comes from the used part of the buffer, since the bytes need not end in a zero.
  return String::fromUTF8(std::string(reinterpret_cast<const char*>(bytes.getData()), bytes.getUsed()));
}

}  // namespace

// Total and kind are raised together, so the total stays the sum of the four kinds. Each valid
// case returns, which leaves the throw below to values outside the enumeration; nothing is counted
// for those.
void CImageBackupPassStats::onVolumePassMade(CVolumeBackuper::PassType passType) {
  switch (passType) {
    case CVolumeBackuper::PassTypeFullInitial: ++m_total, ++m_fullInitial; return;
    case CVolumeBackuper::PassTypeFullSecondary: ++m_total, ++m_fullSecondary; return;
    case CVolumeBackuper::PassTypeFullUnknown: ++m_total, ++m_fullUnknown; return;
    case CVolumeBackuper::PassTypeReverseIncremental: ++m_total, ++m_reverseIncremental; return;
  }
  throw basq::CInvalidArgError("CImageBackupPassStats::onVolumePassMade",
                               "Invalid passType: " + toString(static_cast<int>(passType)));
}

// The preparer must be initialized before construction, because initBackupState fetches the source
// volumes from it. The backup folder must hold a revision too, or the byte calculation throws. The
// versioning options are checked before either is touched.
CImageBackuper::CImageBackuper(IImageBackupPreparer* preparer, const WindowsPath& controlFolder,
                               basq::IFileSystem* fileSystem, const CURI& backupFolder, basq::CSignal* unpause,
                               const CImageBackupOptions& options, CBackupReportWriter* reportWriter,
                               IStorageSystem* storageSystem, IBackupTimeTracker* timeTracker, basq::CTime startTime,
                               CBackupVerifierOp* verifier, IPaceController* pace, int64_t maxSourceObjectSize,
                               const CVolumeBackuperTuning& tuning, basq::P<IRunHooks> hooks)
    : basq::CThread(u"strx.imageBackuper"),
      m_preparer(preparer),
      m_controlFolder(controlFolder),
      m_fileSystem(fileSystem),
      m_backupFolder(backupFolder.toNormalized()),
      m_unpause(unpause),
      m_options(options),
      m_reportWriter(reportWriter),
      m_storageSystem(storageSystem),
      m_timeTracker(timeTracker),
      m_verifier(verifier),
      m_pace(pace),
      m_maxSourceObjectSize(maxSourceObjectSize),
      m_tuning(tuning),
      m_hooks(std::move(hooks)) {
  m_versioning = m_options.getActiveVersioningOptions();
  if (m_versioning.getMaxBackupsToKeep() < 1)
    throw basq::CInvalidArgError("CImageBackuper constructor", "options.maxBackupsToKeep must be >=1 (is: " +
                                                                   toString(m_versioning.getMaxBackupsToKeep()) + ")");
  // The number of full backups matters only in this mode. It must lie between 1 and the number of
  // backups kept: with 5 kept, 5 desired full ones pass and 6 throw.
  if (m_versioning.getMode() == CImageBackupOptions::desiredFull) {
    if (m_versioning.getDesiredFullBackups() < 1)
      throw basq::CInvalidArgError("CImageBackuper constructor",
                                   "options.desiredFullBackups must be >=1 (is: " +
                                       toString(m_versioning.getDesiredFullBackups()) + ")");
    if (m_versioning.getDesiredFullBackups() > m_versioning.getMaxBackupsToKeep())
      throw basq::CInvalidArgError("CImageBackuper constructor",
                                   "options.desiredFullBackups must <= maxBackups (desiredFull: " +
                                       toString(m_versioning.getDesiredFullBackups()) +
                                       ", maxBackups: " + toString(m_versioning.getMaxBackupsToKeep()) + ")");
  }
  m_maxReverseIncrementals = m_versioning.getMaxReverseIncrementalBackupsBeforeMostRecentFull();
  m_compressNewFull = m_options.getCompressNewFullRevisions();
  m_allowDeleteBeforeNext = m_versioning.getAllowToDeleteBackupBeforeCreatingNextOne();
  m_done = new basq::CSignal();
  m_statistics.setBackupType(backupTypeImageBased);
  m_statistics.setStartTime(startTime);
  initBackupState();
  const BackupFormat format = m_options.getFormat();
  // Only these two formats load a password from the control folder; for the plain image format
  // m_password stays empty.
  if (format == backupFormatImageGrist || format == backupFormatImageVDKE) {
    basq::TCryptBuffer<char> bytes;
    loadEncryptPasswordFromFileSystemLocation(bytes, m_controlFolder);
    m_password = String::fromUTF8(std::string(bytes.data(), bytes.size()));
  }
}

// The thread works on this object's members, so it has to be stopped before they are destroyed.
CImageBackuper::~CImageBackuper() { stop(true); }

// False means that the time ran out. After an error m_done is set before runImpl looks for a
// better error, and the join also waits for the storage checks made there, so the call can take
// longer than the timeout.
bool CImageBackuper::waitFinished(int32_t timeoutMillis) {
  if (!m_done->wait(timeoutMillis)) return false;
  join(true);
  return true;
}

// No flag marks the end of verification; the phase ends when doImageBackup sets m_finalizing. A
// backup without a verifier passes through this phase as well, which is why getProgress tests the
// pointer.
bool CImageBackuper::isVerifying() const { return m_verifyPhase && !m_finalizing; }

bool CImageBackuper::hasVerifierStep() const { return m_verifier && m_verifier->canVerify(); }

// A copy is returned, so the caller can read it without the lock while the backup goes on
// counting.
CBackupStatistics CImageBackuper::getStatistics() const {
  std::lock_guard<std::mutex> lock(m_statsMutex);
  return m_statistics;
}

// Each getter locks on its own. Values read one after the other may belong to different moments,
// so code that combines them must cope with small mismatches, as getProgress does.
int64_t CImageBackuper::getTotalBytesToProcess() const {
  std::lock_guard<std::mutex> lock(m_counterMutex);
  return m_totalBytesToProcess;
}
int64_t CImageBackuper::getBytesProcessed() const {
  std::lock_guard<std::mutex> lock(m_counterMutex);
  return m_bytesProcessed;
}
int64_t CImageBackuper::getTotalSourceDataSize() const {
  std::lock_guard<std::mutex> lock(m_counterMutex);
  return m_totalSourceDataSize;
}
int64_t CImageBackuper::getTotalSourceFreeSpace() const {
  std::lock_guard<std::mutex> lock(m_counterMutex);
  return m_totalSourceFreeSpace;
}
int64_t CImageBackuper::getFreeSpaceProcessed() const {
  std::lock_guard<std::mutex> lock(m_counterMutex);
  return m_freeSpaceProcessed;
}
// Both counters change under one lock, so the free part always belongs to the byte count it was
// measured with.
void CImageBackuper::setBytesProcessed(int64_t bytes, int64_t freeBytes) {
  std::lock_guard<std::mutex> lock(m_counterMutex);
  m_bytesProcessed = bytes;
  m_freeSpaceProcessed = freeBytes;
}

bool CImageBackuper::hasReasonableFreeSpace(basq::IFileSystem* fileSystem, const CURI& folder) {
  try {
    // 10 MiB: the image formats' free-space floor (the file formats keep 20 MiB).
    return fileSystem->getFreeSpaceInFolder(folder) >= 10485760;
  } catch (const basq::CFileSystemError& e) {
    // A file system that cannot report free space counts as having enough. Other file system
    // errors go to the caller, because they may mean that the folder cannot be reached.
    if (e.getProblem() == basq::CFileSystemError::notSupported) return true;
    throw;
  }
}

// The file lies in the revision's own folder, so a resumed backup finds the state that belongs to
// its revision.
CURI CImageBackuper::getVerifyStateFileUri(const CURI& folder) { return folder << "imageBackupVerifierState"; }

// Up to three restarts, so four tries in all: errors with restarts at 0, 1 and 2 go round again,
// and one at 3 is let through. Preparing a restart lies inside the try block as well, so a restart
// error there uses up a try too.
void CImageBackuper::runImpl() {
  for (int restarts = 0;; ++restarts) {
    try {
      if (restarts > 0) {
        stepReached(m_hooks, "run.restart");
        // The order matters: the preparer must be ready again before initBackupState asks it for
        // the source volumes.
        if (!reinitializePreparer()) return;
        initBackupState();
      }
      doImageBackup();
      m_done->set();
      return;
    } catch (const std::exception& e) {
      if (isRestartError(e) && restarts < 3) {
        basq::logError(e, "Got restart error during image backup (try " + toString(restarts) + "). Restarting.");
        continue;
      }
      if (isRestartError(e))
        basq::logError(e, "Aborting image backup because we got too many restart errors (try " + toString(restarts) +
                              "). Letting through.");
      // The report gets the error as it was caught, before it may be replaced by a storage error
      // below.
      if (m_reportWriter) m_reportWriter->logError(e, "error");
      m_done->set();
      // Returns normally if it finds nothing better; the plain throw after it then passes on the
      // caught error with its full type.
      tryThrowBetterError(e);
      throw;
    }
  }
}

// Returns false only when a stop was asked for during the wait. An error of the preparer leaves as
// an exception and is handled by the retry loop in runImpl.
bool CImageBackuper::reinitializePreparer() {
  basq::logInfo("Re-initializing image backup preparer...");
  m_preparer->beginInit();
  // Half-second steps, the controller's wait step, so that a stop is seen soon.
  while (!m_preparer->waitInitialized(500))
    if (!checkContinue()) return false;
  basq::logInfo("Image backup preparer re-initialized.");
  return true;
}

// Called by the constructor and again before each restart, so whatever adds up during a try has to
// be reset here. A counter left out would include the work of the failed try.
void CImageBackuper::initBackupState() {
  basq::logInfo("Initializing image backup state...");
  m_sourceVolumes = m_preparer->getSourceObjects();
  m_leftOut = m_preparer->getLeftOutInaccessibleSourceVolumeIDs();
  m_accumulatedBytes = m_accumulatedFreeBytes = 0;
  initBytesToProcess();
  m_passStats = CImageBackupPassStats();
  {
    std::lock_guard<std::mutex> lock(m_statsMutex);
    // Errors and sizes of a failed try are dropped, but the start time is kept, so the reported
    // duration covers all tries.
    const basq::CTime start = m_statistics.getStartTime();
    m_statistics = CBackupStatistics();
    m_statistics.setStartTime(start);
    m_statistics.setBackupType(backupTypeImageBased);
  }
  m_includedVolumes.clear();
  // These IDs go to the garbage collector. Volumes that were added automatically are not in the
  // set; left-out ones are, as they belong to the plan even though they cannot be reached now.
  m_planVolumeIDs.clear();
  for (const auto& v : m_sourceVolumes) {
    basq::TArray<basq::CVolumePointer> included;
    v->getPointersToIncludedVolumes(included);
    for (const auto& p : included) m_includedVolumes.add(p);
    if (!v->getAutoAdded()) m_planVolumeIDs.add(v->getID());
  }
  for (const auto& id : m_leftOut) m_planVolumeIDs.add(id.toString());
  basq::logInfo("Image backup state initialized...");
}

void CImageBackuper::initBytesToProcess() {
  CImageBackupInfo info(m_fileSystem, m_backupFolder, true);
  // The lock is held for the whole calculation because the results are written straight into the
  // members. The progress getters wait until it is done, which includes any free-space analysis.
  std::lock_guard<std::mutex> lock(m_counterMutex);
  calcBytesToProcess(m_fileSystem, info, m_options.getFormat(), m_sourceVolumes, m_totalBytesToProcess,
                     m_bytesProcessed, m_totalSourceDataSize, m_totalSourceFreeSpace, m_freeSpaceProcessed);
}

// Sums up, over all source volumes, the bytes to process and those done by an earlier run, and
// with them the source size and its free space. This lets the progress of a resumed backup start
// where it was left.
void CImageBackuper::calcBytesToProcess(basq::IFileSystem* fileSystem, CImageBackupInfo& info, BackupFormat format,
                                        const basq::TArray<P<IImageBackupSourceVolume>>& sourceVolumes,
                                        int64_t& total, int64_t& processed, int64_t& dataSize, int64_t& freeSpace,
                                        int64_t& freeProcessed) {
  // Zeroed first, so that an already finished newest revision returns with clean zeros;
  // getProgress copes with a total of 0.
  total = processed = dataSize = freeSpace = freeProcessed = 0;
  P<CImageBackupRevisionInfo> newest = info.getNewestRevisionInfo();
  if (!newest)
    throw internal("Internal error. No current revision found in image backup folder '" +
                   info.getBackupFolderURI().toString() + "'");
  P<CImageBackupRevisionInfo> base = info.getBaseRevisionInfo();
  if (newest->isFinished()) return;
  const int count = int(info.getRevisionInfos().size());
  for (const auto& v : sourceVolumes) {
    const int64_t size = v->getVolumeSize();
    const String id = v->getID();
    const int64_t free = v->tryGetVolumeFreeSpace();
    P<CImageBackupRevisionVolumeInfo> current = newest->findVolumeInfo(id), previous, baseInfo;
    if (current) {
      // The newest revision has index count - 1, so the search starts one below it: with 5
      // revisions it begins at index 3. It is made only if the volume is already in the newest
      // revision.
      P<CImageBackupRevisionInfo> p = info.reverseFindFinishedRevisionThatContainsVolume(count - 2, id);
      if (p) previous = p->findVolumeInfo(id);
    }
    if (base) baseInfo = base->findVolumeInfo(id);
    int64_t toProcess = 0, done = 0;
    CVolumeBackuper::calcBytesToProcess(fileSystem, format, current.get(), previous.get(), baseInfo.get(), size,
                                        toProcess, done);
    total += toProcess;
    processed += done;
    dataSize += size;
    if (free <= 0) continue;
    // Nothing of this volume is done yet, so all its free space is still ahead and no analyzer is
    // needed.
    if (done < 1) {
      freeSpace += free;
      continue;
    }
    int64_t counted = 0;
    try {
      P<IVolumeFreeSpaceAnalyzer> analyzer = v->tryCreateFreeSpaceAnalyzer();
      // Called without a buffer, just for the number of free bytes within the first "done" bytes.
      // If a volume has 40 GB free and 15 GB of that lie in the processed part, 40 is added to the
      // free space and 15 to its processed share. Without an analyzer the share stays 0.
      if (analyzer) counted = analyzer->zeroOutFreeParts(0, done, nullptr);
    } catch (const basq::CError& e) {
      // The volume's free space is then left out of both sums. Adding it to only one of them would
      // distort the progress.
      basq::logError(e, "CImageBackuper: Error determining amount of free space in processed area. Ignoring free "
                        "space.");
      continue;
    }
    // A result of -1 means that there is no count, and the volume is handled as after an error:
    // neither sum changes.
    if (counted != -1) {
      freeSpace += free;
      freeProcessed += counted;
    }
  }
}

// The storage system's info of the volumes, left-out ones too, stored in
// the revision on every attempt.
P<CStorageSystemInfo> CImageBackuper::storeStorageSystemInfo(const CURI& revisionFolder) {
  basq::logInfo("Retrieving storage system info...");
  P<CStorageSystemInfo> storageInfo = m_storageSystem->getStorageSystemInfoFromVolumes(m_includedVolumes);
  basq::logInfo("Trying to add left-out volumes...");
  // Done before the file is written, so that it describes these volumes too, and so that
  // reportLeftOutVolumes can look up their mount points and labels in the same object.
  for (const auto& id : m_leftOut) m_storageSystem->tryAddVolumeInfoToStorageSystemInfo(storageInfo.get(), id);
  const CURI infoFile = CImageBackupRevisionInfo::getStorageSystemInfoFileURI(revisionFolder);
  basq::logInfo("Updating '" + infoFile.toString() + "'");
  storageInfo->storeInXMLFile(m_fileSystem, infoFile);
  basq::logInfo("Finished updating storage system info");
  return storageInfo;
}

// Each source volume in turn into the revision; false when stopped.
bool CImageBackuper::backUpSourceVolumes(const CURI& revisionFolder, CStorageSystemInfo* storageInfo,
                                         basq::TArray<P<IImageBackupSourceVolume>>& backedUp) {
  // Volumes are handled one at a time. The list backedUp receives just those that finished and is
  // later given to finalizeRevision.
  for (const auto& v : m_sourceVolumes) {
    if (!checkContinue()) return false;
    VolumeBackupResult result;
    try {
      result = backupVolume(v.get(), revisionFolder, storageInfo);
    } catch (const basq::CError& e) {
      // The branches differ only in the log text; the error is rethrown in each case, and runImpl
      // decides about a restart.
      if (isRestartError(e))
        basq::logError(e, "Got restart error while backing up volume '" + v->getID() + "'.");
      else if (dynamic_cast<const CInterruptingError*>(&e))
        basq::logError(e, "Got interrupting error while backing up volume '" + v->getID() + "'.");
      else
        basq::logError(e, "Unexpected error backing up volume '" + v->getID() + "'. Letting through.");
      throw;
    }
    // A volume that is too big is passed over without entering the list, and the loop goes on with
    // the next one. An aborted volume ends the loop.
    if (result == volumeBackedUp) {
      backedUp.add(v);
    } else if (result == volumeAborted) {
      return false;
    } else if (result != volumeTooBig) {
      throw internal("INTERNAL ERROR: invalid result returned by CImageBackuper::backupVolume: " +
                     toString(static_cast<int>(result)));
    }
  }
  return true;
}

// The verifier over the finished revision, resumed from its state file;
// false when stopped (its state is then stored). Its errors are the
// report's warning: the backup stands.
bool CImageBackuper::verifyRevision(const CURI& verifyState) {
  bool aborted = false;
  try {
    if (hasVerifierStep()) {
      // A verifier that is already running is not started again, only waited for. Its state must
      // be loaded before the start, or it would not resume where it was stopped.
      if (!m_verifier->isAlive()) {
        basq::logInfo("Beginning automatic verification");
        m_verifier->loadState(verifyState);
        m_verifier->start();
      }
      // Polled every 100 ms so that a stop reaches the verifier at once.
      while (!m_verifier->waitFinished(100)) {
        if (!checkContinue()) {
          // Stopped first and stored afterwards, so that the file holds the point at which the
          // verifier really ended.
          m_verifier->stop(true);
          m_verifier->storeState(verifyState);
          aborted = true;
          break;
        }
      }
      if (!aborted && m_verifier->isFinished()) {
        P<basq::IBase> result = m_verifier->getResult();
        auto* boxed = dynamic_cast<basq::TSimpleType<int>*>(result.get());
        // A result that is missing or is not a boxed int counts as failed, so the report never
        // shows success without a value that says so.
        const int value = boxed ? boxed->getValue() : CBackupVerifierResultLogEntry::Failed;
        basq::logInfo("Finished automatic verification");
        if (m_reportWriter) {
          m_reportWriter->logState(CBackupStateLogEntry::VERIFIED);
          m_reportWriter->logVerifierResult(static_cast<CBackupVerifierResultLogEntry::VerifyResult>(value));
        }
      }
    }
  } catch (const basq::CError& e) {
    // The error ends here and true is returned, so finalization goes ahead. Only basq::CError is
    // treated this way; other exceptions leave the method.
    basq::logError(e, "Error verifying the backup. Logging as warning and finishing backup.");
    if (m_reportWriter)
      m_reportWriter->logWarning(basq::CError("Could not verify the created backup. But the backup is still existing.",
                                              backupErrorDomain(), 20, basq::CProps(), &e));
  }
  return !aborted;
}

// Volumes of the plan that could not be reached count as errors of the
// report.
void CImageBackuper::reportLeftOutVolumes(CStorageSystemInfo* storageInfo) {
  // The revision holds no new data for these volumes, so they are logged with size 0. If the
  // storage info does not know a volume, its mount point and label stay empty.
  for (const auto& id : m_leftOut) {
    const CImageBackupInaccessibleVolumeIgnoredError warning(basq::CProps{{u"volumeID", id.toString()}});
    String mountPoint, label;
    if (P<CVolumeInfo> v = storageInfo->findVolumeByID(id.toString())) {
      mountPoint = v->getBestMountPoint();
      label = v->getLabel();
    }
    {
      std::lock_guard<std::mutex> lock(m_statsMutex);
      // Counted even without a report writer, so that the statistics show the gap in any case.
      m_statistics.addErrorCount(1);
    }
    if (m_reportWriter)
      m_reportWriter->logVolume(id.toString(), mountPoint, label, 0, volumeBackupFull, nullptr, CBadSectorInfo(),
                                &warning);
  }
}

// The report's mail, given 10 more seconds after a stop.
void CImageBackuper::mailReport() {
  if (m_reportWriter) {
    try {
      // A null operation means that there is nothing to wait for, and the loop below is skipped.
      P<IOperation> mail = m_reportWriter->mailLog(nullptr);
      basq::CTime stopAt;
      // Polled every 100 ms; after a stop the mail gets 10 more seconds (below).
      while (mail && !mail->waitFinished(100)) {
        if (checkContinue()) continue;
        // The time is taken at the first poll that sees the stop, and the 10 seconds run from
        // there. Without a stop the wait for the mail has no limit.
        if (!stopAt.isValid()) {
          stopAt = basq::CTime::now();
          basq::logInfo("Got stop request. Waiting a few more seconds for the report mailing to finish.");
        } else if (basq::CTime::now() - stopAt >= basq::CTimeSpan::fromSeconds(10)) {
          basq::logInfo("Report mailing did not finish in time. Stopping.");
          break;
        }
      }
    } catch (const basq::CError& e) {
      basq::logError(e, "Error committing/mailing the backup report. Logging as warning and finishing backup.");
      // A mail that fails is logged in the report and not thrown: the revision is already
      // finalized by now.
      m_reportWriter->logError(CMailBackupReportError(&e), "error");
    }
  }
}

// The steps build on each other. The revision may be finalized only after all volumes and the
// verifier are through, and a stop before that returns early, so that a later run finds an
// unfinished revision to continue.
void CImageBackuper::doImageBackup() {
  basq::logInfo("Starting image backup of " + toString(int64_t(m_sourceVolumes.size())) + " volumes.");
  P<CImageBackupRevisionInfo> revision;
  {
    CImageBackupInfo info(m_fileSystem, m_backupFolder, true);
    revision = info.getNewestRevisionInfo();
  }
  if (!revision)
    throw internal("Internal error. No current revision found in image backup folder '" + m_backupFolder.toString() +
                   "'");
  const CURI revisionFolder = revision->getFolderURI();
  P<CStorageSystemInfo> storageInfo = storeStorageSystemInfo(revisionFolder);

  basq::TArray<P<IImageBackupSourceVolume>> backedUp;
  const bool allBackedUp = backUpSourceVolumes(revisionFolder, storageInfo.get(), backedUp);
  const CURI verifyState = getVerifyStateFileUri(revisionFolder);
  m_verifyPhase = true;
  if (!allBackedUp) {
    basq::logInfo("Exiting image backuper without finishing the backup.");
    return;
  }
  basq::logInfo("All source volumes have been backed up. Verifying revision.");
  const bool verifierDone = verifyRevision(verifyState);
  basq::logInfo("Finished verifying backup (if any). Finalizing revision.");
  if (!verifierDone) {
    basq::logInfo("Exiting image backuper without finishing the backup.");
    return;
  }
  // Removed only when the verifier step was not stopped, because an interrupted verification needs
  // the file to resume. It must go before finalization, or the finished revision would keep it.
  m_fileSystem->deleteFile(verifyState, true);
  m_finalizing = true;
  CImageBackupManager(m_fileSystem, m_backupFolder, m_options.getFormat(), m_password, m_hooks)
      .finalizeRevision(revisionFolder, backedUp);

  reportLeftOutVolumes(storageInfo.get());
  // Comes after finalization, so a backup that stops or fails earlier deletes nothing here. The
  // null volume ID selects the whole backup.
  runGarbageCollection(m_versioning.getMaxBackupsToKeep(), m_versioning.getDesiredFullBackups(), nullptr);
  // The end time has to be set before the copy below is taken, since both the log and the report
  // use that copy. The errors of left-out volumes are in it as well.
  finalizeBackupStats();
  const CBackupStatistics stats = getStatistics();
  basq::logInfo("Stats: " + xmlText(*stats.toXMLElement()));
  if (m_reportWriter) {
    m_reportWriter->logState(CBackupStateLogEntry::FINALIZED);
    m_reportWriter->logBackupStatistics(stats);
  }
  basq::logInfo("Image backup complete. Verify backup (if necessary)");
  // Flushed before mailing, so that the entries logged just above are written out by then.
  if (m_reportWriter) m_reportWriter->flush();
  basq::logInfo("Image backup complete. Mailing backup report (if necessary)");
  mailReport();
  basq::logInfo("Finished mailing backup report (if any). Done.");
}

// With a volume ID just that volume's backups are cleaned up, which runVolumePasses uses before it
// writes new data. Without one the collector goes over the whole backup folder.
void CImageBackuper::runGarbageCollection(int maxRevisions, int desiredFull, const String* volumeID) {
  P<CImageBackupGarbageCollector> gc =
      new CImageBackupGarbageCollector(m_fileSystem, maxRevisions, desiredFull, m_planVolumeIDs);
  if (volumeID) {
    CImageBackupInfo info(m_fileSystem, m_backupFolder, true);
    gc->garbageCollectVolume(m_backupFolder, info, *volumeID);
  } else {
    gc->garbageCollectBackup(m_backupFolder);
  }
}

// Reads the backup folder afresh and finds the revision by its folder. Both URIs are normalized,
// so different spellings of one folder match. The search runs from the newest back, and a missing
// revision throws, so callers get a valid revision and index.
void CImageBackuper::getBackupAndRevisionInfo(P<CImageBackupInfo>& info, P<CImageBackupRevisionInfo>& revision,
                                              int& index, const CURI& revisionFolder) {
  info = new CImageBackupInfo(m_fileSystem, m_backupFolder, true);
  const CURI wanted = revisionFolder.toNormalized();
  auto& revisions = info->getRevisionInfos();
  for (int i = int(revisions.size()) - 1; i >= 0; --i) {
    if (revisions[i]->getFolderURI().toNormalized() == wanted) {
      revision = revisions[i];
      index = i;
      return;
    }
  }
  throw internal("Image backup revision folder '" + revisionFolder.toString() + "' was not found.");
}

// The passes over one volume until one finishes it or a stop is asked
// for; false when stopped.
bool CImageBackuper::runVolumePasses(IImageBackupSourceVolume* volume, CImageBackupRevisionInfo* revision,
                                     CImageBackupRevisionInfo* previous, VolumeBackupType& reportType,
                                     basq::CURI& diskURI, CBadSectorInfo& badSectors) {
  const String id = volume->getID();
  const BackupFormat format = m_options.getFormat();
  bool finished = false;
  basq::logInfo("Volume passes of '" + id + "' run with analyzer threads: " + toString(CVolumeBackuperTuning::threadsFor(m_tuning.analyzerThreads)) +
                ", preparer threads: " + toString(CVolumeBackuperTuning::threadsFor(m_tuning.preparerThreads)) +
                ", compression level: " + toString(m_tuning.compressionLevel) + ".");
  // There is no limit on the passes: they go on until a backuper needs no further one. If a stop
  // is already pending, no pass is made and the output arguments stay as they were.
  for (int pass = 0; !finished && checkContinue(); ++pass) {
    basq::logInfo("Starting pass " + toString(pass) + " for volume backup of '" + id + "'...");
    // Each pass gets a new backuper, which determines its own pass type.
    P<CVolumeBackuper> backuper = new CVolumeBackuper(format, volume, m_fileSystem, revision, previous, m_password,
                                                      m_unpause, -1, -1, m_pace, m_tuning, m_hooks);
    // Report type and pruning are settled by the first pass alone. Follow-up passes may be of
    // another type, but they belong to the same volume backup and must not delete old revisions
    // again.
    if (pass == 0) {
      const CVolumeBackuper::PassType type = backuper->getPassType();
      const CFirstPassPlan plan = planFirstPass(type, m_allowDeleteBeforeNext, m_versioning.getMaxBackupsToKeep(),
                                                m_versioning.getDesiredFullBackups());
      if (!plan.knownType)
        throw internal("Internal error: unknown pass type for volume backup: " + toString(static_cast<int>(type)));
      reportType = plan.reportType;
      if (plan.pruneFirst) {
        basq::logInfo("Options indicate that old revisions should be deleted before replacing them. Running volume "
                      "garbage collection with backupsToKeep: " +
                      toString(plan.keep) + ", desiredFull: " + toString(plan.desired) + ".");
        // Runs before the backuper starts, so the space of deleted backups is free when the new
        // data is written.
        runGarbageCollection(plan.keep, plan.desired, &id);
      }
    }
    backuper->setErrorFaker(m_errorFaker);
    basq::logInfo("Starting volume backuper.");
    backuper->start();
    while (checkContinue()) {
      // One second, the wait step of every pipeline stage; progress is published between waits.
      const bool done = backuper->waitFinished(1000);
      int64_t freeBytes = 0;
      const int64_t bytes = backuper->getBytesProcessed(&freeBytes);
      // Only the pass that finishes the volume is added to the accumulated bytes. If earlier
      // volumes made 300 and this one ends with 200, the next volume starts at 500.
      if (done && !backuper->getNeedAnotherPass()) {
        finished = true;
        m_accumulatedBytes += bytes;
        m_accumulatedFreeBytes += freeBytes;
        setBytesProcessed(m_accumulatedBytes, m_accumulatedFreeBytes);
        break;
      }
      // Shows the running pass on top of the finished volumes, such as 300 + 50 = 350. The bytes
      // of a pass that needs another one are not kept, so the next pass counts from 300 again.
      setBytesProcessed(m_accumulatedBytes + bytes, m_accumulatedFreeBytes + freeBytes);
      if (done) break;
    }
    // Reached after a finished pass and after a stop alike. The backuper is stopped before its
    // results are read; with several passes, those of the last one remain.
    backuper->stop();
    diskURI = backuper->getDiskURIForSpaceInfo();
    badSectors = backuper->getBadSectorInfo();
    m_passStats.onVolumePassMade(backuper->getPassType());
  }
  return finished;
}

// The space a finished volume's disk takes, logged and counted; none for a
// hash-file image.
P<diskform::CVMDKSpaceInfo> CImageBackuper::gatherVolumeSpaceInfo(BackupFormat format, const basq::CURI& diskURI,
                                                                  int64_t size) {
  P<diskform::CVMDKSpaceInfo> space;
  if (format == backupFormatImage || format == backupFormatImageVDKE) {
    basq::logInfo("Gathering volume backup space info from '" + diskURI.toString() + "'...");
    int64_t payload = 0, inFile = 0, header = 0, dead = 0;
    try {
      // The disk is opened again for reading only, with the password passed just for the format
      // that uses one. The backup folder is given so that parent disks can be found in it.
      P<diskform::CVMDKDisk> disk = new diskform::CVMDKDisk(
          m_fileSystem, diskURI, basq::IIOStream::accessRead, format == backupFormatImageVDKE ? m_password : String(),
          diskform::CVMDKDisk::kDefaultCompressionLevel, diskform::CVMDKDisk::kOwnCache,
          diskform::CVMDKDisk::kOpenParentItself, m_backupFolder);
      space = disk->gatherSpaceInfo();
      payload = space->getPayloadSize();
      inFile = space->getPayloadSizeInFile();
      header = space->getHeaderSize();
      dead = space->getDeadSpaceSize();
    } catch (const basq::CError& e) {
      // The volume is already backed up, so an error here costs no more than the figures: null is
      // returned and the backup goes on.
      basq::logError(e, "Error gathering space info. Using zero values.");
      space = nullptr;
    }
    basq::logInfo("Finished gathering space info:\n  - volumeSize: " + toString(size) + "\n  - payloadSize: " +
                  toString(payload) + "\n  - payloadSizeInFile: " + toString(inFile) + "\n  - headerSize: " +
                  toString(header) + "\n  - deadSpaceSize: " + toString(dead));
    // Locked only after the disk was examined, so that readers of the statistics do not wait for
    // that.
    std::lock_guard<std::mutex> lock(m_statsMutex);
    m_statistics.addImageBackupPayloadSourceSize(payload);
    m_statistics.addImageBackupPayloadDestSize(inFile);
    m_statistics.addImageBackupOverheadSize(header + dead);
  } else if (format == backupFormatImageGrist) {
    basq::logInfo("Space info:\n  - volumeSize: " + toString(size));
  } else {
    throw internal("Internal error: unknown backup format in CImageBackuper: " + toString(static_cast<int>(format)));
  }
  return space;
}

// Backs up one volume and turns the outcome into a result: backed up, aborted by a stop, or too
// big. Other failures leave as exceptions and end the current try.
CImageBackuper::VolumeBackupResult CImageBackuper::backupVolume(IImageBackupSourceVolume* volume,
                                                                const CURI& revisionFolder,
                                                                CStorageSystemInfo* storageInfo) {
  const String id = volume->getID();
  String mountPoint, label;
  if (P<CVolumeInfo> v = storageInfo->findVolumeByID(id)) {
    mountPoint = v->getBestMountPoint();
    label = v->getLabel();
  }
  int64_t size = 0;
  VolumeBackupType reportType = volumeBackupFull;
  try {
    basq::logInfo("Backing up volume '" + id + "'...");
    size = volume->getVolumeSize();
    // A limit of -1 means none, and a volume of exactly the limit still passes. The error is
    // thrown inside the try block so that the handler below counts and reports it before returning
    // volumeTooBig.
    if (m_maxSourceObjectSize != -1 && size > m_maxSourceObjectSize)
      throw CSourceObjectTooBigError(id, size, m_maxSourceObjectSize);
    P<CImageBackupInfo> info;
    P<CImageBackupRevisionInfo> revision;
    int index = -1;
    getBackupAndRevisionInfo(info, revision, index, revisionFolder);
    const BackupFormat format = m_options.getFormat();
    // In a resumed backup the volume may already be in the revision. Its passes then continue on
    // the existing entry.
    if (!revision->findVolumeInfo(id)) {
      basq::logInfo("Volume does not yet exist in revision '" + revisionFolder.toString() + "'. Adding it.");
      CImageBackupManager(m_fileSystem, m_backupFolder, format, m_password, m_hooks)
          .addVolumeToRevision(revisionFolder, volume, m_maxReverseIncrementals, m_compressNewFull);
      // Read again because the objects loaded above do not know the volume that was just added.
      getBackupAndRevisionInfo(info, revision, index, revisionFolder);
    }
    // The search starts below the current revision: with index 4 it begins at 3. Only finished
    // revisions count, so a partly written one never serves as the previous state. Without a match
    // there is no previous revision.
    P<CImageBackupRevisionInfo> previous = info->reverseFindFinishedRevisionThatContainsVolume(index - 1, id);
    basq::CURI diskURI;
    CBadSectorInfo badSectors;
    if (!runVolumePasses(volume, revision, previous, reportType, diskURI, badSectors)) {
      basq::logInfo("Aborted backup of volume '" + id + "'.");
      return volumeAborted;
    }
    basq::logInfo("Finished backing up volume '" + id + "'.");
    // A restore of this revision says that its volume holds zeros there.
    const int64_t unreadable = badSectors.getKnownCount() + badSectors.getUnknownCount() + badSectors.getUndeterminedCount();
    // The three kinds are summed, for example 3 known, 1 unknown and 2 undetermined give 6.
    // Nothing is written for a sum of 0. The inner "info" is the volume's entry and hides the
    // backup info of the same name.
    if (unreadable > 0)
      if (P<CImageBackupRevisionVolumeInfo> info = revision->findVolumeInfo(id))
        CImageBackupRevisionVolumeInfo::writeUnreadableSectorCount(m_fileSystem, info->getVolumeBackupFolderURI(),
                                                                  unreadable);
    {
      std::lock_guard<std::mutex> lock(m_statsMutex);
      m_statistics.addImageBackupVolumeSizeSum(size);
    }
    P<diskform::CVMDKSpaceInfo> space = gatherVolumeSpaceInfo(format, diskURI, size);
    if (m_reportWriter)
      m_reportWriter->logVolume(id, mountPoint, label, size, reportType, space.get(), badSectors, nullptr);
    return volumeBackedUp;
  } catch (const std::exception& e) {
    // If this throws a storage error instead, the method is left at once, and the error is not
    // counted against the volume.
    tryThrowBetterError(e);
    // Restart and interrupting errors concern the whole run and not this volume, so they go up
    // without an error count or a report line. A restarted try would handle the volume again.
    if (isRestartError(e) || dynamic_cast<const CInterruptingError*>(&e)) throw;
    {
      std::lock_guard<std::mutex> lock(m_statsMutex);
      m_statistics.addErrorCount(1);
    }
    if (m_reportWriter) m_reportWriter->logVolume(id, mountPoint, label, size, reportType, nullptr, CBadSectorInfo(), &e);
    // The only error after which the next volume gets its turn; the others are passed on once they
    // are reported.
    if (dynamic_cast<const CSourceObjectTooBigError*>(&e)) return volumeTooBig;
    throw;
  }
}

void CImageBackuper::finalizeBackupStats() {
  std::lock_guard<std::mutex> lock(m_statsMutex);
  m_statistics.setEndTime(basq::CTime::now());
  // Run and preparation times come from the tracker alone. Without one, only the end time is set.
  if (m_timeTracker) {
    basq::CTimeSpan prepare;
    const basq::CTimeSpan run = m_timeTracker->getBackupRunElapsedTime(&prepare);
    m_statistics.setRunTime(run);
    m_statistics.setPrepareTime(prepare);
  }
}

// Answers true whenever the folder is missing or cannot be checked. The code is optional and
// preset, so the caller finds a valid value on each path.
bool CImageBackuper::isDestStorageLost(CStorageLostError::ErrorCode* code) {
  if (code) *code = CStorageLostError::storageUnavailable;
  try {
    int32_t faked = CStorageLostError::storageUnavailable;
    // With an error faker set, both the answer and the code come from it, so that a lost storage
    // can be simulated.
    const bool exists = m_errorFaker ? m_errorFaker->checkBackupFolderExists(m_fileSystem, m_backupFolder, &faked)
                                     : m_fileSystem->folderExists(m_backupFolder);
    if (code && m_errorFaker) *code = static_cast<CStorageLostError::ErrorCode>(faked);
    return !exists;
  } catch (const basq::CFileSystemError& e) {
    const auto problem = e.getProblem();
    // A network failure gets a code of its own, while the other problems keep the preset one. A
    // missing folder or a lost device is an expected sign of lost storage and is not logged as a
    // warning.
    if (problem == basq::CFileSystemError::networkFailure) {
      if (code) *code = CStorageLostError::storageSpeedLimitExceeded;
    } else if (problem != basq::CFileSystemError::notFound && problem != basq::CFileSystemError::deviceLost) {
      basq::logWarning(e, "Unexpected FileSystemError while checking if dest folder exists. Assuming that storage is "
                          "lost.");
    }
    return true;
  } catch (const std::exception& e) {
    basq::logWarning(e, "Unexpected exception while checking if dest folder exists. Assuming that storage is lost.");
    return true;
  }
}

// Does not throw for standard exceptions: -1 stands for a failed query, and tryThrowBetterError
// reads it as lost storage. Callers must test for -1 before they compare the value with a limit.
int64_t CImageBackuper::getDestStorageFreeSpace() {
  try {
    return m_errorFaker ? m_errorFaker->getBackupFolderFreeSpace(m_fileSystem, m_backupFolder)
                        : m_fileSystem->getFreeSpaceInFolder(m_backupFolder);
  } catch (const std::exception& e) {
    basq::logWarning(e, "Error checking free space in dest storage.");
    return -1;
  }
}

// Domain and code must both match, since a code number has a meaning only within its domain.
// Exceptions not derived from basq::CError never cause a restart.
bool CImageBackuper::isRestartError(const std::exception& e) {
  const auto* error = dynamic_cast<const basq::CError*>(&e);
  return error && error->getDomain() == backupErrorDomain() && error->getCode() == 11;
}

// Throws a storage-lost or out-of-space error if the state of the destination explains the one
// given. Otherwise it returns normally, so each caller must rethrow the original error itself.
void CImageBackuper::tryThrowBetterError(const std::exception& e) {
  basq::logError(e, "Image backuper encountered an error. Trying to throw better type.");
  const auto* error = dynamic_cast<const basq::CError*>(&e);
  if (!error) return;
  CURI location;
  // The first property that is not empty decides, even if its text cannot be parsed. In that case
  // the location stays empty and the path properties below get their turn.
  for (const char* key : {"uri", "diskURI", "mainFileURI"}) {
    const String text = error->getProp(String(key));
    if (text.isEmpty()) continue;
    try {
      location = CURI(text);
    } catch (const basq::CError&) {
      location = CURI();
    }
    break;
  }
  if (location.isEmpty()) {
    for (const char* key : {"path", "diskPath", "mainFilePath"}) {
      const String text = error->getProp(String(key));
      if (text.isEmpty()) continue;
      try {
        location = CURI(WindowsPath(text), false);
      } catch (const basq::CError&) {
        location = CURI();
      }
      break;
    }
  }
  // Only system and I/O errors can come from the storage. Others, such as those built by
  // internal(), return here without touching the destination.
  if (error->getDomain() != u"sys" && !dynamic_cast<const basq::CIOError*>(error)) return;
  CStorageLostError::ErrorCode code = CStorageLostError::storageUnavailable;
  // Checked before the free space, because a query on lost storage would fail and tell nothing
  // about space.
  if (isDestStorageLost(&code)) {
    basq::logInfo("Error seems to be 'storage lost'.");
    throwLocalStorageLostError(m_fileSystem, code, m_backupFolder, "CImageBackuper::tryThrowBetterError", &e);
  }
  // An out-of-space error is blamed on the destination only if its location lies inside the backup
  // folder. If another disk ran full, the measured space below decides.
  if (basq::isOutOfSpaceError(*error) && !location.isEmpty() && m_backupFolder.contains(location)) {
    basq::logInfo("Error seems to be 'no space' in storage.");
    throw CSpaceExceededError(basq::CProps{{u"uri", m_backupFolder.toString()}});
  }
  const int64_t free = getDestStorageFreeSpace();
  if (free == -1) {
    basq::logInfo("Encountered error in free space check. Assuming 'storage lost'.");
    throwLocalStorageLostError(m_fileSystem, CStorageLostError::storageUnavailable, m_backupFolder,
                               "CImageBackuper::tryThrowBetterError", &e);
  }
  // The same 10 MiB floor as hasReasonableFreeSpace.
  if (free < 10485760) {
    // Here the kind of error no longer matters: a system or I/O error with the destination this
    // full is reported as lack of space.
    basq::logInfo("Error seems to be 'no space' (" + toString(free) + " bytes free).");
    throw CSpaceExceededError(basq::CProps{{u"uri", m_backupFolder.toString()}});
  }
  basq::logInfo("There seems to be enough free space in the backup folder (" + toString(free) + " bytes free).");
}

// May be called from another thread while the backup runs. Returns false only in the verification
// phase of a backup without a verifier; the status is then empty.
bool CImageBackuper::getProgress(CBackupStatus& status) {
  status = CBackupStatus();
  if (isVerifying()) {
    if (!m_verifier) return false;
    m_verifier->getProgress(status);
    status.setAction(CBackupStatus::verifying);
    return true;
  }
  status.setAction(m_finalizing ? CBackupStatus::finalizing : CBackupStatus::working);
  const int64_t t = getTotalBytesToProcess(), s = getTotalSourceDataSize();
  int64_t f = getTotalSourceFreeSpace(), p = getBytesProcessed(), pf = getFreeSpaceProcessed();
  // Free space that does not fit the other values is ignored as a whole. Otherwise the differences
  // below could become negative.
  if (f < 0 || f > s || pf < 0 || pf > p) f = pf = 0;
  status.setTotalFileSizeSum(s - f);
  // The bytes to process can differ from the source size, so the progress is scaled to the source.
  // With s = 100, f = 40, t = 200, p = 100 and pf = 30 the scale is 0.5, p becomes 50 and pf 15;
  // done is 35 of 60, about 58 percent.
  if (t != 0) {
    const double scale = double(s) / double(t);
    p = int64_t(double(p) * scale);
    pf = int64_t(double(pf) * scale);
  }
  const int64_t done = p - pf;
  status.setFileSizeDone(done);
  // A source without used data would divide by zero, so it shows 0. The result is then kept
  // between 0 and 1, since rounding and separately read counters can push it slightly outside.
  double fraction = s - f == 0 ? 0.0 : double(done) / double(s - f);
  status.setProgress(std::min(1.0, std::max(0.0, fraction)));
  return true;
}

}  // namespace strx
