/*
 * Backs up one stored name of a file-copy folder: it compares the source item with the newest
 * stored revision, then stores new bytes, records a deletion, or leaves the file alone, and
 * afterwards deletes expired revisions. The constructor settles the change type, and doItemBackup
 * picks the path from it. Entry 0 of the timeline's revision list is the newest one and
 * m_headRevision refers to the same object, so the two are changed together. New bytes go to a
 * staging name first; the old head is renamed out of the way before the staged file takes its
 * place. Progress and statistics have mutexes of their own, so they can be read while the work
 * runs.
 */
#include "strx/FileCopyFileBackuper.h"

#include <cstdlib>

#include "basq/Log.h"
#include "strx/BackupPathType.h"
#include "strx/FileCopyBackupDirector.h"
#include "strx/FileCopyErrors.h"
#include "strx/FileCopyFolderMetaInfoUpdater.h"
#include "strx/FileCopyStorage.h"
#include "strx/FolderDiff.h"

namespace strx {

using basq::P;
using basq::String;

namespace {
basq::CError internal(const String& text) { return basq::CError(text, String(), -1); }

// Adds the trace to a basq error and rethrows the same object, so its dynamic type survives for
// the dynamic_cast checks further up. Other exceptions pass without a trace. The return type
// follows the body, which lets one helper serve both void and bool methods.
template <class F>
auto traced(const char* trace, F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (basq::CError& e) {
    e.addTrace(trace);
    throw;
  }
}
}  // namespace

// --- the stream wrapper

CFileCopyFileBackuper::CStreamWrapper::CStreamWrapper(basq::IInStream* stream, IPaceController* paceController,
                                                      CInterruptManager* interruptManager)
    : m_stream(stream), m_paceController(paceController), m_interruptManager(interruptManager) {}

// Runs ahead of a read, so a long upload can be paused or aborted between two reads; the abort
// leaves through the read call as an exception. The pace controller may be null, the interrupt
// manager may not.
void CFileCopyFileBackuper::CStreamWrapper::before() {
  if (m_paceController) m_paceController->waitIfNecessary();
  if (m_interruptManager->shouldInterrupt()) throw CBackupAbortedError();
}

// Takes the stream's absolute position instead of adding up counts, so a short read is counted for
// what it gave. The mutex covers only the copy, because getBytesRead may be called while the
// upload is running. If the read throws, this is not reached and the last count stands.
void CFileCopyFileBackuper::CStreamWrapper::after() {
  const int64_t position = m_stream->getPosition();
  std::lock_guard<std::mutex> lock(m_mutex);
  m_bytesRead = position;
}

void CFileCopyFileBackuper::CStreamWrapper::read(void* buffer, int64_t count) {
  before();
  m_stream->read(buffer, count);
  after();
}

int64_t CFileCopyFileBackuper::CStreamWrapper::readLax(void* buffer, int64_t count) {
  before();
  const int64_t n = m_stream->readLax(buffer, count);
  after();
  return n;
}

int64_t CFileCopyFileBackuper::CStreamWrapper::readAvailable(void* buffer, int64_t count) {
  before();
  const int64_t n = m_stream->readAvailable(buffer, count);
  after();
  return n;
}

int64_t CFileCopyFileBackuper::CStreamWrapper::getBytesRead() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_bytesRead;
}

// --- construction

CFileCopyFileBackuper::CFileCopyFileBackuper(CBackupReportWriter* reportWriter, IFileCopyStorage* storage,
                                             const CStoragePath& destFolderPath, CFileTimeline* timeline,
                                             const String& destName, IBackupFileSystem* sourceFileSystem,
                                             const CBackupPath& sourceFolderPath, const CFolderItem* sourceItem,
                                             basq::CTimeSpan retentionPeriod, CInterruptManager* interruptManager,
                                             IPaceController* paceController, CFileCopyBackupDirector* director,
                                             CFileCopyFolderMetaInfoUpdater* metaInfoUpdater)
    : CFileCopyItemBackuperBase(interruptManager, paceController, director),
      m_reportWriter(reportWriter),
      m_storage(storage),
      m_destFolderPath(destFolderPath),
      m_destName(destName),
      m_sourceFolderPath(sourceFolderPath),
      m_retentionPeriod(retentionPeriod),
      m_fileTimeline(timeline),
      m_metaInfoUpdater(metaInfoUpdater) {
  // The folder's own meta files and temp files share the storage folder with the stored files. A
  // backuper under a meta name would write over the meta file, and a file stored under a temp name
  // would be deleted by the folder backuper as a leftover.
  if (destName == CFileCopyNameManager::getFolderMetaFileName() ||
      destName == CFileCopyNameManager::getInProgressFolderMetaFileName() ||
      CFileCopyNameManager::isTempFileName(destName))
    throw internal("Internal error: CFileCopyFileBackuper constructed for a file with name internal name: '" + destName +
                   "'");
  if (director && director->getRunHooks()) m_overrideTimeNow = director->getRunHooks()->fixedNow();
  if (sourceItem) {
    // A null file system is accepted only together with a null source item: the file is then
    // treated as deleted, and that path does not touch the source.
    if (!sourceFileSystem)
      throw basq::CInvalidArgError("CFileCopyFileBackuper constructor",
                                   "source filesystem can only be NULL if the source file does not exist");
    if (sourceItem->getType() != basq::IFileInfoBase::typeFile)
      throw basq::CInvalidArgError("CFileCopyFileBackuper constructor", "source item must be file");
    // The item is copied because the backup changes it: doChangedFile may set a newer modified
    // time and storeHeadRevision another size, while the caller's listing stays as it was.
    m_sourceItem = basq::makeP<CFolderItem>(*sourceItem);
    m_sourceFileSystem = sourceFileSystem;
    m_sourceFilePath = sourceFolderPath.cloneAddBackupPathComponent(sourceItem->getName());
  }
  m_nameManager = storage->getNameManager();
  m_destPath = destFolderPath << destName;
  // Must stay last: it reads the source item, the storage, the name manager and the timeline set
  // above.
  initChangeType();
}

CFileCopyFileBackuper::~CFileCopyFileBackuper() = default;

// Decides between Deleted, Changed and Unchanged. Unchanged is set at the very end, after every
// check has passed; any unknown time or size on the way returns with Changed, so doubt leads to
// storing the file again.
void CFileCopyFileBackuper::initChangeType() {
  if (!m_sourceItem) {
    m_changeType = Deleted;
    if (m_fileTimeline && !m_fileTimeline->getRevisions().empty()) m_headRevision = m_fileTimeline->getRevisions()[0];
    return;
  }
  if (!m_fileTimeline) {
    String assocID;
    basq::CTime modified, superseded;
    m_nameManager->parseDestName(m_destName, assocID, modified, superseded);
    // A file stored for the first time gets an empty timeline, so that storeHeadRevision has a
    // revision list to insert into.
    m_fileTimeline = basq::makeP<CFileTimeline>(m_destName, assocID);
    m_changeType = Changed;
    return;
  }
  if (m_fileTimeline->getRevisions().empty()) {
    m_changeType = Changed;
    return;
  }
  m_headRevision = m_fileTimeline->getRevisions()[0];
  m_changeType = Changed;
  // A finished timeline keeps the type Changed, but doChangedFile then skips reading and storing
  // the file.
  if (m_fileTimeline->isFinished()) return;
  const CFileRevision& head = *m_headRevision;
  // A top entry that is not a newest revision, or that names no stored file, gives nothing to
  // compare the source with.
  if (!head.isNewestRevision() || head.getNameInStorageFolder().isEmpty()) return;
  const bool exact = head.getModifiedTime().isValid();
  const basq::CTime reference = exact ? head.getModifiedTime() : head.getStorageModifiedTime();
  if (!reference.isValid()) return;
  // A source time that is not known never matches.
  const basq::CTimeSpan difference = m_sourceItem->getDataModifiedTime() - reference;
  if (!difference.isValid()) return;
  // 2 µs against an exact time (rounding of the stored form); else the storage's deviation.
  const basq::CTimeSpan tolerance =
      exact ? basq::CTimeSpan::fromMicros(2) : m_storage->getMaxModifiedTimeDeviation();
  // The absolute value makes an older source time count as a change too, as when an old copy was
  // put back. With an exact time the limit is inclusive: a difference of 2 µs either way still
  // matches, 3 µs does not.
  if (std::llabs(difference.toMicros()) > tolerance.toMicros()) return;
  int64_t storedSize = head.getSourceSize();
  // -1 stands for a source size that was not recorded. The size of the stored file replaces it
  // only where the storage says that the two are equal; otherwise the size stays unknown and the
  // file counts as changed.
  if (storedSize == -1 && m_storage->getStorageFileSizeEqualsSourceFileSize()) storedSize = head.getSize();
  if (storedSize == -1 || storedSize != m_sourceItem->getSize()) return;
  // Comes last because it looks up the seen-files record and sets m_seenAsRecorded, which matters
  // only for a file whose time and size already match.
  if (seenChanged()) return;
  m_changeType = Unchanged;
}

// Finds changes that time and size do not show, by comparing the item with what an earlier listing
// recorded for the same path. Without a director or a seen-files store it returns false, and time
// and size alone decide.
bool CFileCopyFileBackuper::seenChanged() {
  const CFileCopyBackupDirector* director = m_director.get();
  if (!director || !director->getSeenFiles()) return false;
  CFolderItem recorded;
  // No record where every stored file has one: a kill lost it, and what is
  // stored may be older bytes of the same size and time.
  if (!director->getSeenFiles()->lookUp(m_sourceFilePath, recorded))
    return director->getSeenFiles()->recordsComplete();
  // Set only where a record was found and its change time, created time and volume ID all equal
  // the current ones. recordSeen then leaves the record as it is.
  m_seenAsRecorded = recorded.getChangeTime_NonPersistent() == m_sourceItem->getChangeTime_NonPersistent() &&
                     recorded.getCreatedTime_NonPersistent() == m_sourceItem->getCreatedTime_NonPersistent() &&
                     recorded.getIDOnVolume_NonPersistent() == m_sourceItem->getIDOnVolume_NonPersistent();
  return CFolderDiff::contentChangeSeen(*m_sourceItem, recorded);
}

void CFileCopyFileBackuper::recordSeen() {
  const CFileCopyBackupDirector* director = m_director.get();
  // An unchanged file seen as recorded needs no new record.
  if (director && director->getSeenFiles() && m_sourceItem && !m_seenAsRecorded)
    director->getSeenFiles()->record(m_sourceFilePath, *m_sourceItem);
}

// Tells whether the source was last changed clearly before the run began. With a start at 100 s, a
// change at 97 s gives true, while one at 98 s gives false because the comparison is strict. An
// unknown change or start time gives false as well.
bool CFileCopyFileBackuper::storedAsItIsNow() const {
  const CFileCopyBackupDirector* director = m_director.get();
  if (!director || !m_sourceItem) return false;
  const basq::CTime changed = m_sourceItem->getChangeTime_NonPersistent(), start = director->getRunStartTime();
  if (!changed.isValid() || !start.isValid()) return false;
  // The file system's clock ticks coarser than the run's.
  constexpr int64_t kClockSlackMicros = 2 * 1000 * 1000;
  return changed.toMicros() < start.toMicros() - kClockSlackMicros;
}

basq::CTime CFileCopyFileBackuper::getTimeNow() const {
  return m_overrideTimeNow.isValid() ? m_overrideTimeNow : basq::CTime::now();
}

// A size other than -1 is final and wins. During an upload the wrapper's byte count is returned,
// and 0 before that. The wrapper's mutex is taken under m_progressMutex here; the wrapper itself
// takes its own mutex alone, so the order cannot turn round.
int64_t CFileCopyFileBackuper::getHandledFileMainDataSizeSum() const {
  std::lock_guard<std::mutex> lock(m_progressMutex);
  if (m_handledSize != -1) return m_handledSize;
  return m_streamWrapper ? m_streamWrapper->getBytesRead() : 0;
}

CBackupStatistics CFileCopyFileBackuper::getStats() const {
  std::lock_guard<std::mutex> lock(m_statisticsMutex);
  return m_statistics;
}

// A file has no state to resume from. The folder's storeState writes finished names and sub folder
// states, and does not call this for its file backupers.
void CFileCopyFileBackuper::storeState(basq::CDataOutStream&) const {
  throw basq::CNotImplementedError("CFileCopyFileBackuper::storeState");
}

// --- the main work

void CFileCopyFileBackuper::doItemBackup() {
  traced("CFileCopyFileBackuper::doItemBackup", [&] {
    handleAbortAndPause();
    // The type is read once. A source that vanishes during doChangedFile switches it to Deleted,
    // but doDeletedFileFallback then does that work itself and does not come back here.
    switch (m_changeType) {
      case Deleted: doDeletedFile(); break;
      case Changed: doChangedFile(); break;
      case Unchanged: doUnchangedFile(); break;
      default: throw internal("Internal error: invalid changetype in CFileCopyFileBackuper::runImpl.");
    }
  });
}

// A file has no children to wait for, so it is finalized as soon as its main work is done. The
// folder backuper listening here then drops it and notes its name as finished.
void CFileCopyFileBackuper::onMainWorkDone() { callEndListeners(IEndListener::Finalized); }

void CFileCopyFileBackuper::doUnchangedFile() {
  // Set before garbageCollect: what is stored is already right, so an error while deleting old
  // revisions must not turn the file into a failed one in onNonInterruptingBackupError.
  m_done = true;
  recordSeen();
  {
    std::lock_guard<std::mutex> lock(m_progressMutex);
    // Counts the full size as handled although nothing was read, so that the progress sum also
    // covers unchanged files.
    m_handledSize = m_sourceItem ? m_sourceItem->getSize() : 0;
  }
  garbageCollect();
  if (m_reportWriter)
    m_reportWriter->logFolderItem(CBackupReportFolderItemEntry::Unchanged, m_sourceFolderPath,
                                  m_sourceItem ? *m_sourceItem : CFolderItem(), nullptr);
}

// The flags come in as an int so that callers can pass 0 for none. Returns when runOp has seen the
// operation through, and errors come out as exceptions.
void CFileCopyFileBackuper::moveAndWait(const CStoragePath& from, const CStoragePath& to, int flags) {
  runOp(m_storage->beginMoveFile(from, to, static_cast<IFileCopyStorage::MoveFlags>(flags)).get());
}

// The file's bytes under the staging name, then the staged file made the
// head revision (the head before it kept as an old revision, and put back
// when the move fails); the staged file goes when anything fails.
void CFileCopyFileBackuper::storeHeadRevision(basq::IInStream* source, int64_t size, basq::CTime modified) {
  const CStoragePath staging = m_storage->getStagingPath(m_destPath);
  try {
    {
      std::lock_guard<std::mutex> lock(m_progressMutex);
      // Published under the lock because getHandledFileMainDataSizeSum reads through this pointer
      // while the upload runs. It is cleared again on success and on failure.
      m_streamWrapper = basq::makeP<CStreamWrapper>(source, m_paceController.get(), m_interruptManager.get());
    }
    try {
      runOp(m_storage->beginUploadFile(staging, m_destName, m_streamWrapper.get(), size).get());
    } catch (...) {
      std::lock_guard<std::mutex> lock(m_progressMutex);
      m_streamWrapper = nullptr;
      throw;
    }
    int64_t stored;
    {
      std::lock_guard<std::mutex> lock(m_progressMutex);
      // The count is taken before the wrapper is dropped, and the final size is set under the same
      // lock. A progress reader that found neither a wrapper nor a size would see the sum fall
      // back to 0.
      stored = m_streamWrapper->getBytesRead();
      m_handledSize = size;
      m_streamWrapper = nullptr;
    }
    // The folder's meta file records what was stored, which a restore
    // holds the stored file to: a file that grew or shrank since the
    // listing as it was read. Recorded before the staged file becomes
    // the head revision.
    if (stored != m_sourceItem->getSize()) {
      // If the listing said 1000 bytes and 1200 were read, the item now says 1200, and
      // updateFileInfo, which is handed this backuper, comes after that change.
      m_sourceItem->setSize(stored);
      m_metaInfoUpdater->updateFileInfo(this);
      m_metaInfoUpdater->storeInProgressMetaInfo();
    }
    source->close();
    // The last chance to abort before the stored head is touched. An abort thrown here goes to the
    // outer catch, which deletes the staged file and leaves the old head as it was.
    handleAbortAndPause();
    try {
      // Done while the file still has its staging name, so the time is in place when the file
      // becomes the head. A failure is only logged, since the bytes themselves are complete.
      m_storage->updateModifiedTimeIfSupported(staging, modified);
    } catch (const basq::CError& e) {
      basq::logError(e, "Error updating modified time of new revision staging file during file copy backup (path: '" +
                            staging.toString() + "'). Ignoring.");
    }
    // Has to come before the move below, which needs the stored name free. It returns false when
    // there was no live head, as for a file stored for the first time.
    const bool transformed = transformHeadRevisionToOldRevision();
    stepReached(m_director->getRunHooks(), "replacing");
    try {
      moveAndWait(staging, m_destPath, IFileCopyStorage::MoveFlagShortNameWorkaround);
    } catch (const std::exception& e) {
      basq::logError(e, "Error renaming staged file copy file to head revision (stagingPath: '" +
                            staging.toString() + "', headRevPath: '" + m_destPath.toString() +
                            "'). Moving back old head revision.");
      // Undo is valid only after a transform: without one, m_headRevision may be null or may still
      // be what it was before.
      if (transformed) {
        undoTransformHeadRevisionToOldRevision();
        basq::logInfo("Old head revision successfully moved back.");
      }
      throw;
    }
  } catch (...) {
    // Reached for aborts as well as for errors. The move is the last step inside the try, so this
    // does not run once the staged file has become the head.
    runOp(m_storage->beginDeleteFile(staging).get());
    throw;
  }
  // From here on the new revision is in place, and a later error, say in garbageCollect, no longer
  // marks the file as failed.
  m_done = true;
  P<CFileRevision> revision =
      basq::makeP<CFileRevision>(m_destName, size, modified, basq::CTime(), basq::CTime());
  m_headRevision = revision;
  // Goes in front of the old head, whose entry the transform has already rewritten: [head] became
  // [old], and now [new, old].
  m_fileTimeline->getRevisions().insert(0, revision);
}

// False where the file is gone: it is then handled as deleted.
bool CFileCopyFileBackuper::readChangedFileInfo(bool follow, basq::CTime& modified, int64_t& size,
                                                basq::IFileInfoBase::Type& type) {
  // The output parameters are filled only when this returns true. After false, the deletion has
  // been carried out completely and the caller must return at once.
  try {
    P<IBackupFileInfo> info = m_sourceFileSystem->getFileInfo(m_sourceFilePath, follow);
    // The information is read on demand: a file that is gone has no type.
    if (info->getType() == basq::IFileInfoBase::typeUnknown)
      throw basq::CFileSystemError(basq::CFileSystemError::notFound, "The source file no longer exists",
                                   basq::CProps{{"itempath", m_sourceFilePath.getPath()}});
    modified = info->getDataModifiedTime();
    size = info->getSize();
    type = info->getType();
    return true;
  } catch (const basq::CError& e) {
    if (basq::isFileOrFolderNotFoundError(e)) {
      basq::logWarning(e,
                       "Got 'not found' error while trying to retrieve info of changed source file. Handling as "
                       "deleted file.");
      doDeletedFileFallback();
      return false;
    }
    basq::logError(e, "Error obtaining file info of '" + m_sourceFilePath.getPath() + "'. Letting error through.");
    throw;
  }
}

void CFileCopyFileBackuper::doChangedFile() {
  traced("CFileCopyFileBackuper::doChangedFile", [&] {
    {
      std::lock_guard<std::mutex> lock(m_statisticsMutex);
      // Counted before the source is looked at; doDeletedFileFallback takes this 1 back if the
      // file turns out to be gone.
      m_statistics.getChangedCountValues().setFileValue(m_statistics.getChangedCountValues().getFileValue() + 1);
    }
    const bool readNow = !m_fileTimeline->isFinished();
    if (readNow) {
      stepReached(m_director->getRunHooks(), "changing");
      basq::CTime modified;
      int64_t infoSize = -1;
      basq::IFileInfoBase::Type seen = basq::IFileInfoBase::typeUnknown;
      // A link is followed where the listing met one (the format keeps no
      // links); a link that took a listed file's place is not read as it.
      const bool follow = m_sourceItem->isSymLink_NonPersistent();
      if (!readChangedFileInfo(follow, modified, infoSize, seen)) return;
      handleAbortAndPause();
      // The file may have been changed since the listing. The time read just now is the one
      // stored, so the meta file has to name it before the upload begins.
      if (modified != m_sourceItem->getDataModifiedTime()) {
        m_sourceItem->setDataModifiedTime(modified);
        m_metaInfoUpdater->updateFileInfo(this);
        m_metaInfoUpdater->storeInProgressMetaInfo();
      }
      P<basq::IInStream> source;
      try {
        P<IFileStreamManager> streams = m_sourceFileSystem->createStreamManager(m_sourceFilePath, follow, seen);
        source = streams->openStream(String());
      } catch (const basq::CError& e) {
        if (basq::isFileOrFolderNotFoundError(e)) {
          basq::logWarning(e, "Got 'not found' error while trying to open source file. Handling as deleted file.");
          doDeletedFileFallback();
          return;
        }
        throw;
      }
      handleAbortAndPause();
      // The length of the opened stream is preferred to the earlier file info. If both are -1 the
      // file fails here, because the upload is given a size up front.
      int64_t size = source->getLength();
      if (size == -1) size = infoSize;
      if (size == -1)
        throw basq::CError("File copy source item size is unknown. Cannot backup this file.", String(), -1,
                           basq::CProps{{"backupPath", m_sourceFilePath.getPath()}});
      {
        std::lock_guard<std::mutex> lock(m_statisticsMutex);
        // Full size and diff size grow by the same amount, since a changed file is copied whole.
        m_statistics.getChangedFullSizeValues().setFileValue(m_statistics.getChangedFullSizeValues().getFileValue() +
                                                             size);
        m_statistics.getChangedDiffSizeValues().setFileValue(m_statistics.getChangedDiffSizeValues().getFileValue() +
                                                             size);
      }
      handleAbortAndPause();
      storeHeadRevision(source.get(), size, modified);
    } else {
      m_done = true;
    }
    // What the listing saw before the file was read: a change while it was
    // read shows as another change time next time. A file that an
    // interrupted session of the run stored was read before this listing
    // saw it: it gets a record only where nothing changed it since before
    // the run began; else the next run reads it again.
    if (readNow || storedAsItIsNow()) recordSeen();
    garbageCollect();
    if (m_reportWriter)
      m_reportWriter->logFolderItem(CBackupReportFolderItemEntry::Changed, m_sourceFolderPath, *m_sourceItem, nullptr);
  });
}

// Starts at entry 1: entry 0 is the head that is being renamed, and it may keep a name it already
// has.
bool CFileCopyFileBackuper::heldByOlderRevision(const String& name) const {
  const CFileTimeline::Revisions& revs = m_fileTimeline->getRevisions();
  for (size_t i = 1; i < revs.size(); ++i)
    if (revs[i]->getNameInStorageFolder() == name) return true;
  return false;
}

// Gives the stored head an old-revision name and rewrites entry 0 to match. Returns false, with
// nothing moved, when there is no head, when it is an old revision already, or when it is a
// deletion marker.
bool CFileCopyFileBackuper::transformHeadRevisionToOldRevision() {
  return traced("CFileCopyFileBackuper::transformHeadRevisionToOldRevision", [&]() -> bool {
    if (!m_headRevision || !m_headRevision->isNewestRevision() || m_headRevision->isDeletionMarker()) return false;
    const basq::CTime now = getTimeNow();
    const basq::CTime t = m_headRevision->getEffectiveModifiedTime();
    // The file the revision names: a newest revision that an interrupted
    // replacement left under an old-revision name is not at destPath.
    const String currentName = m_headRevision->getNameInStorageFolder();
    // A resumed run that stores the file again, or two runs within a
    // minute, meet another revision's name: never that file.
    String oldName;
    const basq::CTime superseded = m_nameManager->takeOldRevisionName(
        m_destName, t, now, m_destFolderPath.toString(), [&](const String& name) {
          oldName = name;
          // The file already has this old-revision name, so it counts as taken and no move is
          // made.
          if (name == currentName) return true;
          if (heldByOlderRevision(name)) return false;
          const CStoragePath oldPath = m_destFolderPath << name;
          try {
            // The move itself tests whether the name is free: it is made without the overwrite
            // flag. If it fails and something stands at the target, false turns this name down; if
            // nothing stands there, or the error is an interrupting one, the failure is passed on.
            moveAndWait(m_destFolderPath << currentName, oldPath, 0);
            return true;
          } catch (const basq::CError& e) {
            // A folder set aside under the name (a type change) holds it too.
            if (dynamic_cast<const CInterruptingError*>(&e) ||
                (!m_storage->fileExists(oldPath) && !m_storage->folderExists(oldPath)))
              throw;
            return false;
          }
        });
    P<CFileRevision> old = basq::makeP<CFileRevision>(oldName, m_headRevision->getSize(),
                                                       m_headRevision->getStorageModifiedTime(),
                                                       CFileCopyNameManager::roundModifiedTimeForName(t), superseded);
    // The name holds just a rounded time, so the exact one is set separately; initChangeType
    // prefers such an exact time when it compares.
    old->setModifiedTime(t);
    old->setSourceSize(m_headRevision->getSourceSize());
    // Remembered for the undo, since the head was not necessarily stored under m_destName.
    m_headNameBeforeTransform = currentName;
    // Replaces the entry instead of adding one: it is the same stored file under another name.
    m_fileTimeline->getRevisions()[0] = old;
    m_headRevision = old;
    return true;
  });
}

// Puts the demoted head back after the staged file could not be moved in. It relies on entry 0 and
// m_headRevision still being the old revision that the transform made, and throws if they show a
// newest revision.
void CFileCopyFileBackuper::undoTransformHeadRevisionToOldRevision() {
  if (m_fileTimeline->getRevisions().empty()) return;
  if (m_headRevision->isNewestRevision())
    throw internal(
        "Internal error: undoTransformHeadRevisionToOldRevision called but first revision is a head revision (name: " +
        m_headRevision->getNameInStorageFolder());
  const String back = m_headNameBeforeTransform.isEmpty() ? m_destName : m_headNameBeforeTransform;
  if (back != m_headRevision->getNameInStorageFolder())
    moveAndWait(m_destFolderPath << m_headRevision->getNameInStorageFolder(), m_destFolderPath << back,
                IFileCopyStorage::MoveFlagOverwrite);
  // Built with default times in the last two places, like the revision storeHeadRevision makes, so
  // that it stands as the newest revision again. The exact time and the source size are carried
  // over.
  P<CFileRevision> restored = basq::makeP<CFileRevision>(back, m_headRevision->getSize(),
                                                          m_headRevision->getStorageModifiedTime(), basq::CTime(),
                                                          basq::CTime());
  restored->setModifiedTime(m_headRevision->getEffectiveModifiedTime());
  restored->setSourceSize(m_headRevision->getSourceSize());
  m_fileTimeline->getRevisions()[0] = restored;
  m_headRevision = restored;
}

void CFileCopyFileBackuper::doDeletedFile() {
  traced("CFileCopyFileBackuper::doDeletedFile", [&] {
    // Counted only when a live head was demoted in this run. A file whose top entry is already an
    // old revision or a marker does not add to the deleted count again.
    if (transformHeadRevisionToOldRevision()) {
      std::lock_guard<std::mutex> lock(m_statisticsMutex);
      m_statistics.getDeletedCountValues().setFileValue(m_statistics.getDeletedCountValues().getFileValue() + 1);
    }
    // After a transform the list goes from [old] to [marker, old]. A marker that is already on top
    // is not doubled, and an empty timeline gets none.
    if (m_headRevision && !m_headRevision->isDeletionMarker()) {
      P<CFileRevision> marker = CFileRevision::makeDeletionMarker();
      m_fileTimeline->getRevisions().insert(0, marker);
      m_headRevision = marker;
    }
    m_done = true;
    garbageCollect();
  });
}

// Turns a changed file whose source vanished into a deleted one. The source item and the change
// type are reset before updateFileInfo, which is handed this object. m_sourceFilePath is kept, so
// a later error message can still name the file.
void CFileCopyFileBackuper::doDeletedFileFallback() {
  m_sourceItem = nullptr;
  m_sourceFileSystem = nullptr;
  m_sourceFolderPath = CBackupPath();
  m_changeType = Deleted;
  m_metaInfoUpdater->updateFileInfo(this);
  m_metaInfoUpdater->storeInProgressMetaInfo();
  {
    std::lock_guard<std::mutex> lock(m_statisticsMutex);
    // Takes back the count doChangedFile made. A file that had a live head ends up with changed 0
    // and deleted 1.
    m_statistics.getChangedCountValues().setFileValue(m_statistics.getChangedCountValues().getFileValue() - 1);
  }
  doDeletedFile();
}

void CFileCopyFileBackuper::garbageCollect() {
  const basq::CTime now = getTimeNow();
  basq::CTime keepFrom = now;
  // With a retention period of 30 days, keepFrom lies 30 days back. With a period of zero it
  // equals now, and the analyzer is told so by the flag. If either value is not valid, keepFrom
  // stays at now.
  if (now.isValid() && m_retentionPeriod.isValid()) keepFrom = now - m_retentionPeriod;
  CFileTimelineGCAnalyzer analyzer(m_fileTimeline, keepFrom, m_retentionPeriod.toMicros() != 0);
  for (const P<CFileRevision>& revision : analyzer.getRevisionsToDelete()) {
    // An entry without a stored name has no file behind it, so there is nothing to delete.
    if (revision->getNameInStorageFolder().isEmpty()) continue;
    runOp(m_storage->beginDeleteFile(m_destFolderPath << revision->getNameInStorageFolder()).get());
  }
}

void CFileCopyFileBackuper::onNonInterruptingBackupError(const std::exception& error) {
  basq::logError(error, "Unexpected error during file backup of '" + m_sourceFilePath.getPath() + "'.");
  // A clone, because the item path is added to it below and the caught error should stay as it
  // was.
  P<basq::CError> e = basq::CStdExceptionError::exceptionToError(error)->clone();
  {
    std::lock_guard<std::mutex> lock(m_statisticsMutex);
    m_statistics.addErrorCount(1);
  }
  // An error before the file was stored marks it as failed in the meta info. After that point the
  // stored revision is good and its entry is left alone.
  if (!m_done) {
    m_changeType = Failed;
    m_metaInfoUpdater->updateFileInfo(this);
  }
  if (m_reportWriter) {
    if (m_sourceItem) {
      e->setProp("itempath", m_sourceFilePath.getPath());
      m_reportWriter->logFolderItem(CBackupReportFolderItemEntry::Error, m_sourceFolderPath, *m_sourceItem, e.get());
    } else {
      m_reportWriter->logError(*e, "error");
    }
  }
}

}  // namespace strx
