/*
 * Backs up one folder level: it builds a file backuper per stored name, hands it to the director,
 * and finalizes once its main work is done and its children have ended. The base class keeps
 * running children by stored name and remembers finished names, which storeState writes and
 * loadState brings back so that a resumed run can skip them. One derived class serves a folder
 * that is still in the source; the other serves a deleted one, ages its revisions and removes it
 * when nothing but meta files is left. The in-progress meta file is written before the first file
 * backuper is handed over. Children report back through onItemBackupEnded, and finalizing runs
 * without the folder mutex.
 */
#include "strx/FileCopyFolderBackuper.h"

#include <set>

#include "basq/Log.h"
#include "strx/EngineErrors.h"
#include "strx/FileCopyBackupDirector.h"
#include "strx/FileCopyStorage.h"

namespace strx {

using basq::P;
using basq::String;

namespace {
basq::CError internal(const String& text) { return basq::CError(text, String(), -1); }

// Basq errors gain the trace and are rethrown as the same object; other exceptions pass unchanged.
template <class F>
void traced(const char* trace, F&& body) {
  try {
    body();
  } catch (basq::CError& e) {
    e.addTrace(trace);
    throw;
  }
}

// Covers both the finished and the in-progress meta file, so callers can tell a folder's own
// records from stored user files.
bool isMetaName(const String& name) {
  return name == CFileCopyNameManager::getFolderMetaFileName() ||
         name == CFileCopyNameManager::getInProgressFolderMetaFileName();
}

// Reads the value and writes it back, so the callers hold m_statisticsMutex around it.
void addFolderCount(CFileTypeValues& values, int64_t n) { values.setFolderValue(values.getFolderValue() + n); }
}  // namespace

// --- the base

CFileCopyFolderBackuperBase::CFileCopyFolderBackuperBase(CFileCopyBackupDirector* director, IFileCopyStorage* storage,
                                                         const CStoragePath& destFolderPath,
                                                         CInterruptManager* interruptManager,
                                                         IPaceController* paceController)
    : CFileCopyItemBackuperBase(interruptManager, paceController, director),
      m_storage(storage),
      m_destFolderPath(destFolderPath) {}

// Registers the child as running before the director learns of it. The director may run it at
// once, and onItemBackupEnded throws for a child it does not find in the map.
void CFileCopyFolderBackuperBase::addFileBackuper(const String& name, IFileCopyItemBackuper* backuper) {
  P<IFileCopyItemBackuper> child(backuper);
  {
    std::lock_guard<std::recursive_mutex> lock(m_folderMutex);
    // One stored name, one backuper: a second would write the same file.
    if (m_fileBackupers.count(name))
      throw internal("Internal error: a second file backuper for the stored name '" + name + "' in '" +
                     m_destFolderPath.toString() + "'");
    child->addEndListener(this);
    m_fileBackupers[name] = child;
  }
  // Called after the lock is released. The director's state store takes this mutex under its own,
  // and calling in with it held would turn that order round.
  m_director->addBackuper(child.get());
}

void CFileCopyFolderBackuperBase::addSubFolderBackuper(const String& name, IFileCopyItemBackuper* backuper) {
  P<IFileCopyItemBackuper> child(backuper);
  {
    std::lock_guard<std::recursive_mutex> lock(m_folderMutex);
    // Listener and map entry come first here too, for the same reason as with files: the child may
    // end before addBackuper returns.
    child->addEndListener(this);
    m_subFolderBackupers[name] = child;
  }
  m_director->addBackuper(child.get());
}

// Lists the folder in the storage and replaces timeline, contents and the created flag together.
// It may be called again after files were moved, and pointers into the earlier timeline should not
// be kept across that.
void CFileCopyFolderBackuperBase::loadDestFolderTimeline(bool createIfMissing) {
  basq::TSet<String> finished;
  {
    std::lock_guard<std::recursive_mutex> lock(m_folderMutex);
    // The finished names are copied, so that the storage operation runs without the mutex.
    for (const String& name : m_finishedFiles) finished.add(name);
  }
  P<basq::IBase> result =
      runOp(m_storage->beginGetFolderContentsAndTimeline(m_destFolderPath, createIfMissing, finished).get());
  auto* listing = dynamic_cast<IFileCopyStorage::CFolderContentsAndTimeline*>(result.get());
  if (!listing) throw basq::CCastError("IBase", "IFileCopyStorage::CFolderContentsAndTimeline");
  m_destFolderTimeline = listing->timeline;
  m_destFolderContents = listing->contents;
  m_destFolderCreated = listing->folderCreated;
}

// Asks by stored name, not by source name. The names come from this session's finished children
// and from the state of an interrupted one.
bool CFileCopyFolderBackuperBase::wasFileAlreadyFinished(const String& name) const {
  std::lock_guard<std::recursive_mutex> lock(m_folderMutex);
  return m_finishedFiles.count(name) > 0;
}

bool CFileCopyFolderBackuperBase::wasFolderAlreadyFinished(const String& name) const {
  std::lock_guard<std::recursive_mutex> lock(m_folderMutex);
  return m_finishedFolders.count(name) > 0;
}

void CFileCopyFolderBackuperBase::addFinishedFolder(const String& name) {
  std::lock_guard<std::recursive_mutex> lock(m_folderMutex);
  m_finishedFolders.insert(name);
}

// Returns null where the previous session left no state for this sub folder. The reader gets the
// stored bytes, and its stream is valid only as long as the reader lives.
P<CMemoryStateReader> CFileCopyFolderBackuperBase::getPreviousSessionSubFolderStateStreamIfAvailable(
    const String& name) {
  auto it = m_prevSessionSubFolderStates.find(name);
  if (it == m_prevSessionSubFolderStates.end()) return nullptr;
  return basq::makeP<CMemoryStateReader>(it->second);
}

// Goes by the listing loaded before the children were started, so a staging file that a child
// writes meanwhile is not taken for a leftover.
void CFileCopyFolderBackuperBase::deleteUnneededFiles() {
  if (!m_destFolderContents) return;
  P<CFileCopyNameManager> names = m_storage->getNameManager();
  for (const CFolderItem& item : m_destFolderContents->getItems()) {
    if (item.getType() != basq::IFileInfoBase::typeFile) continue;
    String reason;
    if (CFileCopyNameManager::isTempFileName(item.getName())) {
      reason = "left over temp file";
    } else {
      String assocID;
      basq::CTime modified, superseded;
      names->parseDestName(item.getName(), assocID, modified, superseded);
      // A name that parses to a meta file plus a modified time is an old revision of it. The
      // current meta file carries no time in its name and stays.
      if (isMetaName(assocID) && modified.isValid()) reason = "old revision of meta file";
    }
    if (reason.isEmpty()) continue;
    const CStoragePath path = m_destFolderPath << item.getName();
    try {
      basq::logInfo("Deleting " + reason + " in storage folder: " + path.toString());
      runOp(m_storage->beginDeleteFile(path).get());
    } catch (const std::exception& e) {
      basq::logError(e, "Error deleting " + reason + " '" + path.toString() + "'. Ignoring.");
    }
  }
}

// Called when a child ends, possibly on another thread. The child leaves its map, and the last one
// to go lets the folder finalize.
void CFileCopyFolderBackuperBase::onItemBackupEnded(IFileCopyItemBackuper* child, EndType kind) {
  // The child's main work being done says nothing about its own children, so it stays in the map
  // until it is finalized or interrupted.
  if (kind == MainWorkDone) return;
  if (kind != Interrupted && kind != Finalized) return;
  {
    std::lock_guard<std::recursive_mutex> lock(m_folderMutex);
    const String name = child->getItemDestName();
    if (child->getItemType() == basq::IFileInfoBase::typeFile) {
      // An interrupted file is not noted as finished, so a resumed run takes it up again.
      if (kind == Finalized) m_finishedFiles.insert(name);
      // Name and object must both match; another backuper registered under the same name is not
      // removed by mistake.
      auto it = m_fileBackupers.find(name);
      if (it == m_fileBackupers.end() || it->second.get() != child)
        throw internal(
            "Internal error: CFileCopyDeletedFolderBackuper::onFileBackupFinished called by backuper that we do not "
            "know.");
      m_fileBackupers.erase(it);
    } else {
      if (kind == Finalized) m_finishedFolders.insert(name);
      // Kept after it has left the map below, because storeState still has to write its state for
      // the next session.
      if (kind == Interrupted) m_interruptedSubFolderBackupers.emplace_back(child);
      auto it = m_subFolderBackupers.find(name);
      if (it == m_subFolderBackupers.end() || it->second.get() != child)
        throw internal(
            "Internal error: CFileCopyDeletedFolderBackuper::onDeletedFolderBackupFinished called by backuper that we "
            "do not know.");
      m_subFolderBackupers.erase(it);
    }
  }
  // Runs without the mutex, since finalizing calls out to the listeners. After an interrupted
  // child, finalize of the derived class checks for the interrupt itself before it writes
  // anything.
  tryFinalize();
  if (kind == Interrupted) onInterrupted();
}

void CFileCopyFolderBackuperBase::onMainWorkDone() {
  {
    std::lock_guard<std::recursive_mutex> lock(m_folderMutex);
    // The children may all have ended while doItemBackup is still adding more. Without this flag,
    // an empty map at such a moment would finalize the folder too early.
    m_mainWorkDone = true;
  }
  // Needed for a folder without children, or whose children have already ended: no further
  // onItemBackupEnded would come to trigger it.
  tryFinalize();
}

// Finalizing tells the end listeners, the director among them, whose state
// store takes the folder mutex under its own: it runs without the folder
// mutex, and once.
void CFileCopyFolderBackuperBase::tryFinalize() {
  {
    std::lock_guard<std::recursive_mutex> lock(m_folderMutex);
    if (m_finalizeStarted || m_finalized || !m_mainWorkDone || !m_fileBackupers.empty() ||
        !m_subFolderBackupers.empty())
      return;
    // Set under the mutex, so that when the last child and the main work end at the same moment,
    // one thread gets through and the other returns above.
    m_finalizeStarted = true;
  }
  finalize();
}

void CFileCopyFolderBackuperBase::setFinalized() {
  std::lock_guard<std::recursive_mutex> lock(m_folderMutex);
  m_finalized = true;
}

bool CFileCopyFolderBackuperBase::isFinalized() const {
  std::lock_guard<std::recursive_mutex> lock(m_folderMutex);
  return m_finalized;
}

// Writes the version, the finished files, the finished folders, the finalized flag and then the
// sub folder states, each list behind its count. loadState reads the same order, so both must
// change together, along with the version.
void CFileCopyFolderBackuperBase::storeState(basq::CDataOutStream& out) const {
  std::lock_guard<std::recursive_mutex> lock(m_folderMutex);
  out.writeInt32(1);
  out.writeInt64(static_cast<int64_t>(m_finishedFiles.size()));
  for (const String& name : m_finishedFiles) out.writeString(name);
  out.writeInt64(static_cast<int64_t>(m_finishedFolders.size()));
  for (const String& name : m_finishedFolders) out.writeString(name);
  out.writeBool(m_finalized);
  // Sub folders that are still running and those already interrupted are both written. File
  // backupers are left out: a file that is not finished starts afresh.
  std::vector<P<IFileCopyItemBackuper>> kept;
  for (const auto& [name, child] : m_subFolderBackupers) kept.push_back(child);
  for (const P<IFileCopyItemBackuper>& child : m_interruptedSubFolderBackupers) kept.push_back(child);
  out.writeInt64(static_cast<int64_t>(kept.size()));
  for (const P<IFileCopyItemBackuper>& child : kept) {
    out.writeString(child->getItemDestName());
    // The child's state goes into a buffer first, so that its length can be written ahead of it.
    // It contains the states of the child's own sub folders in the same way. The child's mutex is
    // taken under this one, parent before child.
    const basq::TBuffer<unsigned char> bytes = storeToBuffer([&](basq::CDataOutStream& o) { child->storeState(o); });
    out.writeInt32(static_cast<int32_t>(bytes.getUsed()));
    if (bytes.getUsed() > 0) out.write(bytes.getData(), static_cast<int64_t>(bytes.getUsed()));
  }
}

// Expects the stream just behind the part the derived constructor has read. The names are added to
// the sets, and the sub folder states are kept as bytes.
void CFileCopyFolderBackuperBase::loadState(basq::CDataInStream& in) {
  const int32_t version = in.readInt32();
  if (version != 1)
    throw CStreamFormatError(
        "Invalid file copy folder backuper base state version " + basq::toString(static_cast<int64_t>(version)),
        CStreamFormatError::unsupportedVersion);
  std::lock_guard<std::recursive_mutex> lock(m_folderMutex);
  const int64_t files = in.readInt64();
  for (int64_t i = 0; i < files; ++i) m_finishedFiles.insert(in.readString());
  const int64_t folders = in.readInt64();
  for (int64_t i = 0; i < folders; ++i) m_finishedFolders.insert(in.readString());
  m_finalized = in.readBool();
  const int64_t records = in.readInt64();
  for (int64_t i = 0; i < records; ++i) {
    const String name = in.readString();
    const int32_t length = in.readInt32();
    // Has to be checked before the cast to size_t below, which would turn a negative length into a
    // huge one.
    if (length < 0)
      throw CStreamFormatError("Invalid length of a file copy sub folder state", CStreamFormatError::invalidContent);
    // A length that runs past the end of the stream fails here, before a buffer of that size is
    // made.
    in.requireRemaining(length);
    basq::TBuffer<unsigned char> bytes(static_cast<size_t>(length));
    if (length > 0) in.read(bytes.getData(), length);
    // Not parsed yet: the bytes are read when a backuper for this sub folder is built, and are
    // left alone if none is.
    m_prevSessionSubFolderStates[name] = std::move(bytes);
  }
}

// --- the folder backuper

CFileCopyFolderBackuper::CFileCopyFolderBackuper(IFileCopyStorage* storage, const CStoragePath& destFolderPath,
                                                 IBackupFileSystem* sourceFileSystem,
                                                 const CBackupPath& sourceFolderPath,
                                                 const CFolderContents& sourceContents,
                                                 CBackupReportWriter* reportWriter, basq::CTimeSpan retentionPeriod,
                                                 CInterruptManager* interruptManager, IPaceController* paceController,
                                                 CFileCopyBackupDirector* director, basq::CDataInStream* state)
    : CFileCopyFolderBackuperBase(director, storage, destFolderPath, interruptManager, paceController),
      m_nameManager(storage->getNameManager()),
      m_sourceFileSystem(sourceFileSystem),
      m_sourceFolderPath(sourceFolderPath),
      m_sourceContents(sourceContents),
      m_reportWriter(reportWriter),
      m_retentionPeriod(retentionPeriod),
      m_metaInfoUpdater(basq::makeP<CFileCopyFolderMetaInfoUpdater>(storage, destFolderPath, director->getRunHooks())) {
  // Counts what this listing holds, whether or not a previous state follows. Files of unknown
  // size, given as -1, add to the count but nothing to the size.
  CFileTypeValues processed;
  int64_t processedSize = 0;
  for (const CFolderItem& item : m_sourceContents.getItems()) {
    switch (item.getType()) {
      case basq::IFileInfoBase::typeFile:
        processed.setFileValue(processed.getFileValue() + 1);
        processedSize += item.getSize() > 0 ? item.getSize() : 0;
        break;
      case basq::IFileInfoBase::typeFolder: processed.setFolderValue(processed.getFolderValue() + 1); break;
      case basq::IFileInfoBase::typeSymLink: processed.setSymLinkValue(processed.getSymLinkValue() + 1); break;
      default: break;
    }
  }
  m_statistics.getProcessedCountValues() = processed;
  m_statistics.setProcessedFileMainDataSize(processedSize);
  if (!state) return;
  const String type = state->readString();
  // A folder that was deleted in the interrupted session and is back now would bring a state with
  // another tag. It is ignored with a warning, and the folder starts as if it had none.
  if (type != u"folder") {
    basq::logWarning("CFileCopyFolderBackuper ignored its state because it has an incorrect type: " + type);
    return;
  }
  const int32_t version = state->readInt32();
  if (version != 1)
    throw CStreamFormatError(
        "Invalid file copy folder backuper state version " + basq::toString(static_cast<int64_t>(version)),
        CStreamFormatError::unsupportedVersion);
  CBackupStatistics stored;
  stored.load(*state);
  // The counts of the present listing replace the stored ones. Adding them would count the same
  // items twice, once for each session.
  stored.getProcessedCountValues() = processed;
  stored.setProcessedFileMainDataSize(processedSize);
  m_statistics = stored;
  // From now on the reports about items the format cannot keep are left out, because their error
  // counts came back with the statistics.
  m_resumed = true;
  // The base part comes last in the stream, as storeState writes it.
  loadState(*state);
}

CFileCopyFolderBackuper::~CFileCopyFolderBackuper() = default;

String CFileCopyFolderBackuper::getItemDestName() const { return m_destFolderPath.getName(); }

// Holds just the files that prepareFileBackuper skipped as finished earlier. Files handled in this
// session report their sizes through their own backupers.
int64_t CFileCopyFolderBackuper::getHandledFileMainDataSizeSum() const {
  std::lock_guard<std::mutex> lock(m_sizeMutex);
  return m_finishedFilesSize;
}

CBackupStatistics CFileCopyFolderBackuper::getStats() const {
  std::lock_guard<std::mutex> lock(m_statisticsMutex);
  return m_statistics;
}

// Tag, version, statistics, then the base part: the constructor reads them in this order. The
// statistics lock is released before the base takes the folder mutex.
void CFileCopyFolderBackuper::storeState(basq::CDataOutStream& out) const {
  out.writeString(u"folder");
  out.writeInt32(1);
  {
    std::lock_guard<std::mutex> lock(m_statisticsMutex);
    m_statistics.store(out);
  }
  CFileCopyFolderBackuperBase::storeState(out);
}

void CFileCopyFolderBackuper::addErrorCount() {
  std::lock_guard<std::mutex> lock(m_statisticsMutex);
  m_statistics.addErrorCount(1);
}

// Reports an item that is stored differently from what it is, or not at all, as an error entry
// with its path. It changes nothing about how the item is handled afterwards.
void CFileCopyFolderBackuper::reportWhatTheFormatCannotKeep(const CFolderItem& item) {
  // The interrupted session reported them, and its counts came back.
  if (m_resumed) return;
  const String where = "'" + item.getName() + "' in folder '" + m_sourceFolderPath.getPath() + "'";
  String what;
  // The link test comes first because a link that leads somewhere carries the type of its target,
  // and would otherwise be taken for a plain file or folder.
  if (item.isSymLink_NonPersistent()) {
    if (item.isFaulty())
      what = where + " is a symbolic link to nothing: the file-copy format keeps no links, so it is not backed up";
    else if (item.getType() == basq::IFileInfoBase::typeFolder)
      what = where + " is a symbolic link to a folder: the file-copy format keeps no links and follows none to a "
                     "folder, so it is stored as an empty folder";
    else
      what = where + " is a symbolic link: the file-copy format keeps no links, so it is stored as a copy of the "
                     "file it points to";
  } else if (item.getType() == basq::IFileInfoBase::typeOther) {
    what = where + " is a special file (a FIFO): the file-copy format keeps none, so it is not backed up";
  } else if (item.getHardLinkCount_NonPersistent() > 1) {
    what = where + " has " + basq::toString(item.getHardLinkCount_NonPersistent()) +
           " names (hard links): the file-copy format keeps no hard links, so each name is stored as a copy of its own";
  }
  if (what.isEmpty()) return;
  const String itemPath = m_sourceFolderPath.getPath() + m_sourceFolderPath.getSep() + item.getName();
  basq::CError error(what, String(), -1, basq::CProps{{"itempath", itemPath}});
  basq::logWarning(error, "An item the file-copy format cannot keep as it is");
  addErrorCount();
  if (m_reportWriter) m_reportWriter->logFolderItem(CBackupReportFolderItemEntry::Error, m_sourceFolderPath, item, &error);
}

// Claims a stored name for a source item. If two names of this folder come out as the same stored
// name, the first in the listing gets true; the second gets false and is skipped by the caller, so
// the two do not write to one file.
bool CFileCopyFolderBackuper::takeStoredName(const CFolderItem& item, const String& destName,
                                             std::map<String, String>& storedNames) {
  const String where = "'" + item.getName() + "' in folder '" + m_sourceFolderPath.getPath() + "'";
  String what;
  const auto taken = storedNames.find(destName);
  const bool kept = taken == storedNames.end();
  if (!kept)
    what = where + " is not backed up: the file-copy format stores it under the name '" + destName + "', which '" +
           taken->second + "' of the same folder holds";
  else if (m_nameManager->unescapeNewestRevisionDestName(destName) != item.getName())
    what = where + " is longer than the file-copy format keeps: it is stored under the shortened name '" + destName +
           "'";
  // Noted before the early return below, so that a clash is also found in a resumed run, where it
  // is no longer reported.
  if (kept) storedNames[destName] = item.getName();
  // The interrupted session reported it, and its counts came back.
  if (what.isEmpty() || m_resumed) return kept;
  const String itemPath = m_sourceFolderPath.getPath() + m_sourceFolderPath.getSep() + item.getName();
  basq::CError error(what, String(), -1, basq::CProps{{"itempath", itemPath}, {"storedName", destName}});
  basq::logWarning(error, "A name the file-copy format cannot keep as it is");
  addErrorCount();
  if (m_reportWriter) m_reportWriter->logFolderItem(CBackupReportFolderItemEntry::Error, m_sourceFolderPath, item, &error);
  return kept;
}

// Gives the file stored at this place an old-revision name, to make room for a folder. Returns
// false when no file is there or a folder already is. The callers hold the director's placeMutex.
bool CFileCopyFolderBackuper::demoteFileAt(const CStoragePath& folder, const String& name, CFileTimeline* timeline) {
  const CStoragePath path = folder << name;
  if (!m_storage->fileExists(path) || m_storage->folderExists(path)) return false;
  const basq::CTime now = m_director->now();
  basq::CTime modified;
  if (timeline && !timeline->getRevisions().empty()) {
    const P<CFileRevision> head = timeline->getRevisions()[0];
    // The head's time is used only if the head really names this file. Otherwise the file's age is
    // not known from the timeline, and the present time is taken.
    if (head->isNewestRevision() && !head->isDeletionMarker() && head->getNameInStorageFolder() == name)
      modified = head->getEffectiveModifiedTime();
  }
  if (!modified.isValid()) modified = now;
  basq::logInfo("A folder now stands where the file was: keeping '" + path.toString() + "' as an old revision.");
  moveToOldRevisionName(folder, name, modified, false);
  return true;
}

// Moves a file or folder to the first old-revision name that neither a file nor a folder holds.
// The existence check and the move are separate steps, which is why the callers hold the
// placeMutex around both.
CStoragePath CFileCopyFolderBackuper::moveToOldRevisionName(const CStoragePath& folder, const String& name,
                                                           const basq::CTime& modified, bool isFolder) {
  CStoragePath old;
  if (isFolder) m_storage->markFoldersKeptAside();
  // The lambda is called with a name to try, and its answer tells whether the name was taken. The
  // path it stored last is the one that worked, and it is returned.
  m_nameManager->takeOldRevisionName(name, modified, m_director->now(), folder.toString(), [&](const String& oldName) {
    old = folder << oldName;
    if (m_storage->fileExists(old) || m_storage->folderExists(old)) return false;
    if (isFolder)
      m_storage->moveFolder(folder << name, old);
    else
      runOp(m_storage->beginMoveFile(folder << name, old, basq::TFlags<IFileCopyStorage::MoveFlags>()).get());
    return true;
  });
  return old;
}

bool CFileCopyFolderBackuper::keptBesideItsFile(const CFileTimeline* fileTimeline) {
  // This version sets a folder aside before it stores the file that takes
  // its place: a stored file beside the folder is an earlier version's.
  if (!fileTimeline || fileTimeline->getRevisions().empty()) return false;
  const P<CFileRevision> head = fileTimeline->getRevisions()[0];
  // An old revision or a deletion marker on top means that no current file stands beside the
  // folder, and the folder may be set aside.
  return head->isNewestRevision() && !head->isDeletionMarker();
}

// A name holds one item in the storage: what was stored under it as
// another type is moved to an old-revision name first. A stored file where
// a folder goes becomes its old revision; a kept folder (a deleted folder
// waiting for its old revisions to expire) where a file goes is renamed as
// an old revision superseded now, which a restore as of an earlier time
// takes back under its own name.
bool CFileCopyFolderBackuper::clearPlacesOfChangedTypes() {
  // Collected once from the listing, so that the storage is asked about a folder only where a
  // source file has the same stored name.
  std::set<String> storedFolders;
  for (const CFolderItem& item : m_destFolderContents->getItems())
    if (item.getType() == basq::IFileInfoBase::typeFolder) storedFolders.insert(item.getName());
  bool moved = false;
  for (const CFolderItem& item : m_sourceContents.getItems()) {
    const String destName = m_storage->getDestName(item.getName());
    if (item.getType() == basq::IFileInfoBase::typeFolder) {
      const P<CFileTimeline> timeline = m_destFolderTimeline->getFileTimeline(destName);
      std::lock_guard<std::mutex> lock(m_director->placeMutex());
      if (demoteFileAt(m_destFolderPath, destName, timeline.get())) moved = true;
      // The folder may have moved it since the listing, which still shows it.
      if (timeline && !timeline->getRevisions().empty() && timeline->getRevisions()[0]->isNewestRevision() &&
          timeline->getRevisions()[0]->getNameInStorageFolder() == destName)
        moved = true;
    } else if (item.getType() == basq::IFileInfoBase::typeFile && storedFolders.count(destName)) {
      std::lock_guard<std::mutex> lock(m_director->placeMutex());
      const CStoragePath from = m_destFolderPath << destName;
      // Asked again under the placeMutex, because the listing may be older than a move made in the
      // meantime.
      if (!m_storage->folderExists(from)) continue;
      // An earlier version kept it beside its file, which its restores and
      // ours leave out where the file is restored: as it was, every restore
      // as of an earlier time gives what it gave. Set aside now, it would
      // stand until this run.
      if (keptBesideItsFile(m_destFolderTimeline->getFileTimeline(destName).get())) continue;
      // The folder has no modified time of its own to go by, so the present time serves as both
      // modified and superseded time.
      const CStoragePath aside = moveToOldRevisionName(m_destFolderPath, destName, m_director->now(), true);
      basq::logInfo("A file now stands where the folder was: kept '" + from.toString() + "' as '" +
                    aside.toString() + "'.");
      moved = true;
    }
  }
  // True tells the caller that its listing and timeline no longer match the storage and have to be
  // loaded again.
  return moved;
}

// This folder's place, or the place of a folder above it, may still hold
// the file the folder there replaced: the walk hands out folders before the
// folders above them have moved such files aside.
void CFileCopyFolderBackuper::moveAsideFileInThisFoldersPlace() {
  // Climbs from this folder towards the root. If /a/b/c is to be made while /a is still a stored
  // file, c and b are missing and are passed over, a is found as a file and set aside, and the
  // folder can then be created.
  std::lock_guard<std::mutex> lock(m_director->placeMutex());
  for (CStoragePath at = m_destFolderPath; !at.getName().isEmpty() && at.toString() != u"/"; at = at.getParent()) {
    // Where a folder exists, nothing above it can be a file any more, so the search ends.
    if (m_storage->folderExists(at)) return;
    if (!m_storage->fileExists(at)) continue;
    const CStoragePath parent = at.getParent();
    // The parent is listed without being created, just to learn the modified time of the file's
    // head revision.
    P<basq::IBase> result =
        runOp(m_storage->beginGetFolderContentsAndTimeline(parent, false, basq::TSet<String>()).get());
    auto* listing = dynamic_cast<IFileCopyStorage::CFolderContentsAndTimeline*>(result.get());
    // Without a usable listing the timeline is null, and demoteFileAt falls back to the present
    // time.
    demoteFileAt(parent, at.getName(), listing ? listing->timeline->getFileTimeline(at.getName()).get() : nullptr);
    return;
  }
}

void CFileCopyFolderBackuper::doItemBackup() {
  try {
    handleAbortAndPause();
    // Must precede the first load, which creates the folder and would meet a file in its place.
    moveAsideFileInThisFoldersPlace();
    loadDestFolderTimeline(true);
    // Files or folders have changed their names, so the timelines are read anew before backupers
    // are built on them.
    if (clearPlacesOfChangedTypes()) loadDestFolderTimeline(true);
    if (m_destFolderCreated) {
      std::lock_guard<std::mutex> lock(m_statisticsMutex);
      addFolderCount(m_statistics.getChangedCountValues(), 1);
    }
    handleAbortAndPause();
    // Stored names that have a source file. The two timeline passes further down treat a name that
    // is missing here as deleted.
    std::set<String> seen;
    // Value 1 marks a source folder not yet found in the storage, 2 one that is there already.
    // Those left at 1 after the pass over the stored items are created.
    std::map<String, int> subFolders;
    std::map<String, String> storedNames;  // stored name -> the source name it holds
    traced("CFileCopyFolderBackuper::doItemBackup source items", [&] {
      for (const CFolderItem& item : m_sourceContents.getItems()) {
        reportWhatTheFormatCannotKeep(item);
        const String destName = m_storage->getDestName(item.getName());
        // Skips an item whose stored name another item of this folder has claimed, before any
        // backuper is made for it.
        if (!takeStoredName(item, destName, storedNames)) continue;
        switch (item.getType()) {
          case basq::IFileInfoBase::typeSymLink:
            throw internal("Internal error: symlink enumerated in folder '" + m_sourceFolderPath.getPath() + "'.");
          case basq::IFileInfoBase::typeFile:
            prepareFileBackuper(destName, m_destFolderTimeline->getFileTimeline(destName).get(), &item);
            seen.insert(destName);
            break;
          case basq::IFileInfoBase::typeFolder: subFolders[destName] = 1; break;
          default: break;
        }
      }
    });
    traced("CFileCopyFolderBackuper::doItemBackup dest items without source items", [&] {
      for (const auto& [name, timeline] : m_destFolderTimeline->getFileTimelineMap())
        if (timeline && !seen.count(name)) prepareFileBackuper(name, timeline.get(), nullptr);
    });
    traced("CFileCopyFolderBackuper::doItemBackup previously already deleted items", [&] {
      for (const auto& [name, timeline] : m_destFolderTimeline->getDeletedFileTimelineMap()) {
        if (!timeline) continue;
        // Skipped because the file backuper's constructor throws for a meta name, and that would
        // end the backup of the whole folder.
        if (isMetaName(name)) {
          basq::logWarning("Skipping deleted file timeline for meta file: " + name);
          continue;
        }
        // A file deleted earlier still needs a backuper, so that its old revisions expire. If it
        // is back in the source, the first pass has already made one.
        if (!seen.count(name)) prepareFileBackuper(name, timeline.get(), nullptr);
      }
    });
    handleAbortAndPause();
    // The meta info takes in the prepared files before the first of them runs. The children share
    // this updater and later change their own entries in it.
    m_metaInfoUpdater->updateFileInfosFromList(m_pendingFileBackupers);
    m_metaInfoUpdater->storeInProgressMetaInfo();
    handleAbortAndPause();
    std::list<P<CFileCopyFileBackuper>> pending;
    // Emptied by the swap, so the member no longer holds backupers that the folder map and the
    // director have taken over.
    pending.swap(m_pendingFileBackupers);
    for (const P<CFileCopyFileBackuper>& b : pending) addFileBackuper(b->getItemDestName(), b.get());
    for (const CFolderItem& item : m_destFolderContents->getItems()) {
      if (item.getType() != basq::IFileInfoBase::typeFolder) continue;
      auto it = subFolders.find(item.getName());
      if (it == subFolders.end()) {
        // A stored folder that the source listing lacks counts as deleted, unless the walk visited
        // it.
        if (!m_walkedFolders.count(item.getName())) handleDeletedSubFolder(item.getName());
      } else {
        it->second = 2;
        // Noted as finished because nothing is left to do for it at this level; a resumed run will
        // not try to create it.
        addFinishedFolder(item.getName());
      }
    }
    for (const auto& [name, mark] : subFolders)
      if (mark == 1) handleNewSubFolder(name);
    deleteUnneededFiles();
  } catch (...) {
    // Drops the backupers that were prepared but not yet handed over. Those already given to the
    // director go on and report back as usual.
    m_pendingFileBackupers.clear();
    throw;
  }
}

// Turns the names into stored names, because they are compared with names found in the storage.
// Must be called before doItemBackup, or these folders could be taken for deleted.
void CFileCopyFolderBackuper::setWalkedFolders(const std::vector<String>& names) {
  for (const String& name : names) m_walkedFolders.insert(m_storage->getDestName(name));
}

void CFileCopyFolderBackuper::prepareFileBackuper(const String& name, CFileTimeline* timeline,
                                                  const CFolderItem* sourceItem) {
  traced("CFileCopyFolderBackuper::prepareFileBackuper", [&] {
    // A finished file is skipped only if the storage shows a timeline for it; without one it is
    // handled again. The skipped file still needs its entry in the new meta file and its share of
    // the progress sum.
    if (wasFileAlreadyFinished(name) && timeline) {
      basq::logInfo("file already finished: " + name);
      m_metaInfoUpdater->updateFileInfoFromTimeline(name, timeline);
      if (sourceItem) {
        std::lock_guard<std::mutex> lock(m_sizeMutex);
        m_finishedFilesSize += sourceItem->getSize() > 0 ? sourceItem->getSize() : 0;
      }
      return;
    }
    handleAbortAndPause();
    // Collected here and not started yet. The folder's meta info is to cover the whole list before
    // any of them runs.
    m_pendingFileBackupers.push_back(basq::makeP<CFileCopyFileBackuper>(
        m_reportWriter.get(), m_storage.get(), m_destFolderPath, timeline, name, m_sourceFileSystem.get(),
        m_sourceFolderPath, sourceItem, m_retentionPeriod, m_interruptManager.get(), m_paceController.get(),
        m_director.get(), m_metaInfoUpdater.get()));
  });
}

// Makes just the empty folder and starts no child for it.
void CFileCopyFolderBackuper::handleNewSubFolder(const String& name) {
  if (wasFolderAlreadyFinished(name)) return;
  handleAbortAndPause();
  const CStoragePath path = m_destFolderPath << name;
  bool created = true;
  try {
    m_storage->createFolder(path);
  } catch (const basq::CError&) {
    // The folder's own backuper creates it too if it gets there first. A failure is therefore
    // accepted when the folder exists, and it is not counted here, since the other side counts a
    // folder it created.
    if (!m_storage->folderExists(path)) throw;
    created = false;
  }
  if (created) {
    std::lock_guard<std::mutex> lock(m_statisticsMutex);
    addFolderCount(m_statistics.getChangedCountValues(), 1);
  }
  addFinishedFolder(name);
}

void CFileCopyFolderBackuper::handleDeletedSubFolder(const String& name) {
  if (wasFolderAlreadyFinished(name)) return;
  handleAbortAndPause();
  // Has to live until the child is built: the child's constructor reads from the stream inside
  // this reader.
  P<CMemoryStateReader> state = getPreviousSessionSubFolderStateStreamIfAvailable(name);
  P<CFileCopyDeletedFolderBackuper> child = basq::makeP<CFileCopyDeletedFolderBackuper>(
      m_reportWriter.get(), m_director.get(), m_storage.get(), m_destFolderPath << name, m_interruptManager.get(),
      m_paceController.get(), m_retentionPeriod, state ? &state->in() : nullptr);
  addSubFolderBackuper(name, child.get());
}

void CFileCopyFolderBackuper::finalize() {
  // An interrupted folder is not marked as finalized and its listeners are not told so; its state
  // stays open for a resumed run.
  if (wasInterrupted()) return;
  if (m_interruptManager->shouldInterrupt()) {
    onInterrupted();
    return;
  }
  try {
    m_metaInfoUpdater->finalizeMetaInfo();
  } catch (const std::exception& e) {
    // A failure here is reported, but the folder still ends as finalized. Otherwise whoever waits
    // for its end would not hear of it.
    basq::logError(e, "Unexpected error when finalizing file copy folder meta info file in '" +
                          m_destFolderPath.toString() + "'.");
    addErrorCount();
    if (m_reportWriter) m_reportWriter->logError(e, "error");
  }
  // Set before the listeners are called, so that a state stored from within such a call already
  // shows the folder as finalized.
  setFinalized();
  callEndListeners(IFileCopyItemBackuper::IEndListener::Finalized);
}

void CFileCopyFolderBackuper::onNonInterruptingBackupError(const std::exception& error) {
  basq::logError(error, "Unexpected error during folder backup of '" + m_sourceFolderPath.getPath() + "'.");
  addErrorCount();
  if (m_reportWriter) m_reportWriter->logError(*basq::CStdExceptionError::exceptionToError(error), "error");
}

// --- the deleted-folder backuper

CFileCopyDeletedFolderBackuper::CFileCopyDeletedFolderBackuper(CBackupReportWriter* reportWriter,
                                                               CFileCopyBackupDirector* director,
                                                               IFileCopyStorage* storage,
                                                               const CStoragePath& destFolderPath,
                                                               CInterruptManager* interruptManager,
                                                               IPaceController* paceController,
                                                               basq::CTimeSpan retentionPeriod,
                                                               basq::CDataInStream* state)
    : CFileCopyFolderBackuperBase(director, storage, destFolderPath, interruptManager, paceController),
      m_reportWriter(reportWriter),
      m_retentionPeriod(retentionPeriod),
      m_metaInfoUpdater(basq::makeP<CFileCopyFolderMetaInfoUpdater>(storage, destFolderPath, director->getRunHooks())) {
  if (!state) return;
  const String type = state->readString();
  if (type != u"deletedFolder") {
    basq::logWarning("CFileCopyDeletedFolderBackuper ignored its state because it has an incorrect type: " + type);
    return;
  }
  const int32_t version = state->readInt32();
  if (version != 1)
    throw CStreamFormatError(
        "Invalid file copy deleted folder backuper state version " + basq::toString(static_cast<int64_t>(version)),
        CStreamFormatError::unsupportedVersion);
  // The error count is the one statistic this class carries over; storeState writes it in the same
  // place.
  m_statistics.setErrorCount(state->readInt64());
  loadState(*state);
}

CFileCopyDeletedFolderBackuper::~CFileCopyDeletedFolderBackuper() = default;

String CFileCopyDeletedFolderBackuper::getItemDestName() const {
  return m_destFolderPath.toString().isEmpty() ? String() : m_destFolderPath.getName();
}

CBackupStatistics CFileCopyDeletedFolderBackuper::getStats() const {
  std::lock_guard<std::mutex> lock(m_statisticsMutex);
  return m_statistics;
}

// Tag, version, error count and base part, in the order the constructor reads them. The tag
// differs from that of a present folder, so neither class takes in the other's state.
void CFileCopyDeletedFolderBackuper::storeState(basq::CDataOutStream& out) const {
  out.writeString(u"deletedFolder");
  out.writeInt32(1);
  {
    std::lock_guard<std::mutex> lock(m_statisticsMutex);
    out.writeInt64(m_statistics.getErrorCount());
  }
  CFileCopyFolderBackuperBase::storeState(out);
}

void CFileCopyDeletedFolderBackuper::addErrorCount() {
  std::lock_guard<std::mutex> lock(m_statisticsMutex);
  m_statistics.addErrorCount(1);
}

void CFileCopyDeletedFolderBackuper::doItemBackup() {
  traced("CFileCopyDeletedFolderBackuper::doItemBackup", [&] {
    if (isFinalized()) return;
    handleAbortAndPause();
    try {
      // Passes false, so that a deleted folder is not created again just to be looked at. If it is
      // already gone there is nothing to expire; interrupting errors and other failures are passed
      // on.
      loadDestFolderTimeline(false);
    } catch (const basq::CError& e) {
      if (dynamic_cast<const CInterruptingError*>(&e) || !basq::isFileOrFolderNotFoundError(e)) throw;
      return;
    }
    // Becomes true when a timeline's top entry still names a stored file, or has no revisions,
    // which shows that the folder was not yet fully handled as deleted.
    bool heldFile = false;
    std::list<P<CFileCopyFileBackuper>> pending;
    // Both passes treat a timeline alike: a finished file only gets its meta entry, and the rest
    // get a backuper without a source, which makes them Deleted.
    auto walk = [&](CFolderTimeline::TimelineMap& map, const char* trace) {
      traced(trace, [&] {
        for (const auto& [key, timeline] : map) {
          if (!timeline) continue;
          if (timeline->getRevisions().empty() || !timeline->getRevisions()[0]->getNameInStorageFolder().isEmpty())
            heldFile = true;
          if (wasFileAlreadyFinished(timeline->getName())) {
            m_metaInfoUpdater->updateFileInfoFromTimeline(timeline->getName(), timeline.get());
            continue;
          }
          pending.push_back(basq::makeP<CFileCopyFileBackuper>(
              m_reportWriter.get(), m_storage.get(), m_destFolderPath, timeline.get(), timeline->getName(), nullptr,
              CBackupPath(), nullptr, m_retentionPeriod, m_interruptManager.get(), m_paceController.get(),
              m_director.get(), m_metaInfoUpdater.get()));
        }
      });
    };
    walk(m_destFolderTimeline->getFileTimelineMap(), "undeletedItemInDeletedFolder");
    walk(m_destFolderTimeline->getDeletedFileTimelineMap(), "deletedItemInDeletedFolder");
    auto nonNull = [](const CFolderTimeline::TimelineMap& map) {
      for (const auto& [key, timeline] : map)
        if (timeline) return true;
      return false;
    };
    // A folder whose files all have a top entry without a stored name was counted in an earlier
    // run and is not counted again. One without any timelines, such as an empty folder, is
    // counted.
    if (heldFile || (!nonNull(m_destFolderTimeline->getFileTimelineMap()) &&
                     !nonNull(m_destFolderTimeline->getDeletedFileTimelineMap()))) {
      std::lock_guard<std::mutex> lock(m_statisticsMutex);
      addFolderCount(m_statistics.getDeletedCountValues(), 1);
    }
    handleAbortAndPause();
    m_metaInfoUpdater->updateFileInfosFromList(pending);
    // As in a present folder, the in-progress meta file is written before any child can change its
    // entry.
    m_metaInfoUpdater->storeInProgressMetaInfo();
    handleAbortAndPause();
    for (const P<CFileCopyFileBackuper>& b : pending) addFileBackuper(b->getItemDestName(), b.get());
    for (const CFolderItem& item : m_destFolderContents->getItems()) {
      // What lies in a deleted folder is deleted too, so each remaining sub folder gets a backuper
      // of the same kind. They end before this folder finalizes, which gives it the chance to be
      // empty by then.
      if (item.getType() != basq::IFileInfoBase::typeFolder || wasFolderAlreadyFinished(item.getName())) continue;
      P<CMemoryStateReader> state = getPreviousSessionSubFolderStateStreamIfAvailable(item.getName());
      P<CFileCopyDeletedFolderBackuper> child = basq::makeP<CFileCopyDeletedFolderBackuper>(
          m_reportWriter.get(), m_director.get(), m_storage.get(), m_destFolderPath << item.getName(),
          m_interruptManager.get(), m_paceController.get(), m_retentionPeriod, state ? &state->in() : nullptr);
      addSubFolderBackuper(item.getName(), child.get());
    }
    deleteUnneededFiles();
  });
}

void CFileCopyDeletedFolderBackuper::reportError(const basq::CError& error) {
  addErrorCount();
  if (m_reportWriter) m_reportWriter->logError(error, "error");
}

void CFileCopyDeletedFolderBackuper::finalizeSteps() {
  handleAbortAndPause();
  std::vector<String> metaNames;
  bool onlyMeta = true;
  // Lists the storage anew: the children have deleted files and folders since the first listing.
  P<basq::IFolderContentsIterator> it = m_storage->getFolderContents(m_destFolderPath);
  while (it->nextItem()) {
    const String name = it->getItemName();
    if (!isMetaName(name)) {
      onlyMeta = false;
      // One other item is enough to keep the folder, so the rest need not be read.
      break;
    }
    metaNames.push_back(name);
  }
  // Lets go of the iterator before files are deleted from the folder it was reading.
  it = nullptr;
  if (onlyMeta) {
    for (const String& name : metaNames) {
      // The meta files go only when nothing else is left, since they describe the stored revisions
      // beside them.
      runOp(m_storage->beginDeleteFile(m_destFolderPath << name).get());
      handleAbortAndPause();
    }
    m_storage->deleteFolderIfEmpty(m_destFolderPath);
  } else {
    // Revisions that have not expired keep the folder alive, and its meta file is brought to its
    // final form.
    m_metaInfoUpdater->finalizeMetaInfo();
  }
}

// Ends the folder in one of two ways: interrupted, with its state left open, or finalized, with
// the listeners told. An ordinary error while cleaning up is reported and still leads to
// finalized.
void CFileCopyDeletedFolderBackuper::finalize() {
  if (wasInterrupted()) return;
  if (m_interruptManager->shouldInterrupt()) {
    onInterrupted();
    return;
  }
  const String where = m_destFolderPath.toString();
  try {
    finalizeSteps();
  } catch (CInterruptingError& ie) {
    basq::PC<basq::CError> cause = ie.getCause();
    // Reports the error behind an interrupt once. The property marks it as handled, and a cause
    // that is itself an interrupt is not reported as an error.
    if (cause && !dynamic_cast<const CInterruptingError*>(cause.get()) &&
        ie.getProp("interruptCauseErrorHandled") != u"true") {
      ie.setProp("interruptCauseErrorHandled", u"true");
      // Trouble while reporting must not keep the interrupt from reaching the manager below.
      try {
        basq::logError(*cause,
                       "Interrupting error trying to delete file copy backup sub folder, if empty (path: '" + where +
                           "').");
        reportError(ie);
      } catch (const std::exception& e) {
        basq::logError(e,
                       "Unexpected exception while handling causing error of interrupt in file copy delete folder "
                       "backuper for '" +
                           where + "'. Ignoring.");
      }
    }
    // The manager is told first, then this backuper and its listeners are taken through the
    // interrupt.
    m_interruptManager->onInterruptingError(ie);
    onInterrupted();
  } catch (std::exception& e) {
    P<basq::CError> error = basq::CStdExceptionError::exceptionToError(e);
    error->setProp("interruptCauseErrorHandled", u"true");
    basq::logError(*error, "Error trying to delete file copy backup sub folder, if empty (path: '" + where + "').");
    reportError(*error);
  }
  // The interrupt branch above falls through to here and must not go on to mark the folder as
  // finalized.
  if (wasInterrupted()) return;
  setFinalized();
  callEndListeners(IFileCopyItemBackuper::IEndListener::Finalized);
}

void CFileCopyDeletedFolderBackuper::onNonInterruptingBackupError(const std::exception& error) {
  basq::logError(error, "Unexpected error during deleted folder garbage collection: '" + m_destFolderPath.toString() +
                            "'.");
  addErrorCount();
  if (m_reportWriter) m_reportWriter->logError(error, "error");
}

}  // namespace strx
