/*
 * Restores the files and folders a file copy storage held at one point in time into a destination
 * folder, one small step per work() call. A state machine takes folders from a queue, lists each
 * one, restores its files and then queues its chosen sub folders, so a folder's own files come
 * before anything below it. Each file is written under a part name and renamed once it is
 * complete, and an item already standing under the final name is not replaced. A failing file or
 * sub folder is logged, counted, reported to the handler and skipped. The destination is marked as
 * unfinished during the run, which lets a later run recognise files that a killed one had
 * completed.
 */
#include "strx/FileCopyRestorer.h"

#include <algorithm>

#include "basq/LocalFileSystem.h"
#include "basq/Log.h"
#include "strx/FileCopyStorage.h"
#include "strx/RestoreNames.h"

namespace strx {

using basq::P;
using basq::String;

namespace {
// Upper limit of one read, and so of what one restoreFile() step copies. Larger files take several
// work() calls, between which getStateInfo() can report the progress.
constexpr int64_t kBufferSize = 262144;
}

CFileCopyRestorer::CFileCopyRestorer(IFileCopyStorage* storage, basq::IFileSystem* destFileSystem,
                                     const basq::CURI& destFolderURI, CBackupItem* selection,
                                     const basq::CTime& ignoreStartTime, IRestoreHandler* handler,
                                     bool includeUnlistedItems)
    : m_storage(storage),
      m_nameManager(storage->getNameManager()),
      m_destFileSystem(destFileSystem),
      m_handler(handler),
      m_destFolderURI(destFolderURI),
      m_selection(selection),
      m_ignoreStartTime(ignoreStartTime),
      m_includeUnlistedItems(includeUnlistedItems),
      m_buffer(static_cast<size_t>(kBufferSize)) {
  // Checked before the root is queued. The constructor only queues; the destination is first
  // touched by begin(), in the first step.
  requireAbsoluteDestFolderURI(destFolderURI, "CFileCopyRestorer::CFileCopyRestorer");
  FolderToDo root;
  root.storagePath = CStoragePath::fromNormalizedText(u"/");
  root.destURI = destFolderURI;
  root.item = selection;
  // No selection at all means everything. With one, only a root marked SelectedAll passes its
  // choice down to items that the selection does not list.
  root.allSelected = !selection || selection->getSelected() == CBackupItem::SelectedAll;
  m_toDo.push_back(root);
}

CBackupPath CFileCopyRestorer::backupPathOf(const CStoragePath& path) {
  return CBackupPath::fromBackupPathString(u"|:p|" + path.toString());
}

void CFileCopyRestorer::getStateInfo(StateInfo& info) {
  // A destination on the local file system is shown as a plain path, any other as its URI.
  info.currItem = m_currDestURI.isFileURI() ? m_currDestURI.toFilePath().toString() : m_currDestURI.toString();
  info.currItemSize = m_currSize;
  info.currItemRestoredBytes = m_currCopied;
  // The total is unknown: folders are discovered while the restore runs, so no sum exists at any
  // point.
  info.totalSize = -1;
  info.totalRestoredBytes = m_totalCopied;
  info.restoredFiles = m_restoredFiles;
}

bool CFileCopyRestorer::isSelected(const String& internalName, P<CBackupItem>* subItem) const {
  // The default for a name the selection does not list. A listed sub item overrides it in both
  // directions: inside a fully selected folder, a sub item marked SelectedNone is still left out.
  bool selected = m_currFolder.allSelected || m_includeUnlistedItems;
  if (m_currFolder.item) {
    const int32_t index = m_currFolder.item->findSubItemByInternalName(internalName, 0);
    if (index >= 0) {
      P<CBackupItem> sub = m_currFolder.item->getSubItem(index);
      // Partly selected counts as selected here, so that a folder is entered for the sake of the
      // chosen items inside it.
      selected = sub->getSelected() != CBackupItem::SelectedNone;
      // Written only when the selection lists the name. A caller's pointer otherwise keeps its
      // value, which processSubFolder() relies on by passing one that starts out null.
      if (subItem) *subItem = sub;
    }
  }
  return selected;
}

void CFileCopyRestorer::dropFile() {
  m_currTimeline = nullptr;
  m_currRevision = nullptr;
  m_source = nullptr;
  // Also removes a part that was not renamed. After a successful restoreFile() the part URI is
  // empty and nothing is deleted.
  dropPart();
  m_currStoragePath = CStoragePath();
  m_currDestURI = basq::CURI();
  m_currSize = -1;
  m_currCopied = 0;
}

// A part not renamed into place (a file failed or found damaged) is not the file.
void CFileCopyRestorer::dropPart() {
  // The stream is closed before its file is deleted, because some platforms refuse to delete an
  // open file. A failing close does not matter, as the data is thrown away anyway.
  if (m_dest) {
    try {
      m_dest->close();
    } catch (const std::exception&) {
    }
  }
  m_dest = nullptr;
  if (m_partURI.isEmpty()) return;
  try {
    m_destFileSystem->deleteFile(m_partURI, true);
  } catch (const basq::CError& e) {
    basq::logError(e, "Cannot remove the partly restored file '" + m_partURI.toString() + "'");
  }
  // Cleared even when the deletion failed, so a second call, such as the one handleError() makes
  // after restoreFile() has dropped the part itself, does nothing.
  m_partURI = basq::CURI();
}

CFileCopyRestorer::~CFileCopyRestorer() {
  try {
    dropPart();
  } catch (const std::exception&) {
    basq::onExceptionInDestructorIgnored("strx::CFileCopyRestorer");
  }
  // Still set only when the run did not reach the end of the queue, since nextFolder() resets it
  // there before it clears the marker.
  if (m_marked) releaseRestoreMark(m_destFolderURI);
}

void CFileCopyRestorer::begin() {
  // Read before this run sets its own mark in the same folder. The time found here decides later,
  // in restoredByKilledRestore(), which existing files count as already restored.
  m_killedRestoreBegan = endedProcessRestoreBegan(m_destFileSystem.get(), m_destFolderURI);
  if (m_killedRestoreBegan.isValid())
    basq::logInfo("Restore: finishing the restore a killed process left in '" + m_destFolderURI.toString(true) + "'.");
  try {
    // Made here rather than with its first folder, so that it holds the marker from the start.
    m_destFileSystem->ensureFolderExists(m_destFolderURI, 511);
    // A killed restore's parts, its marker's among them.
    removeDeadRestoreParts(m_destFileSystem.get(), m_destFolderURI);
    markRestoreUnfinished(m_destFileSystem.get(), m_destFolderURI);
    // Set only after the marker was made, so that neither the destructor nor the last step handles
    // a mark this run does not hold. If marking fails, the restore goes on without it.
    m_marked = true;
  } catch (const basq::CError& e) {
    basq::logWarning(e, "A killed restore into '" + m_destFolderURI.toString(true) +
                            "' could not be finished in place by the next one.");
  }
}

// The killed restore renamed it into place whole, with the revision's
// time: its entry changed after that restore began, and it has the
// revision's size and modified time. Anything else stays as it is.
bool CFileCopyRestorer::restoredByKilledRestore(basq::IFileInfoBase& there) {
  // Without a killed run before this one, nothing that stands in the destination counts as
  // restored, and prepareRestoreFile() refuses to touch it.
  if (!m_killedRestoreBegan.isValid() || there.getType() != basq::IFileInfoBase::typeFile) return false;
  // Example: the killed run began at 10:00. A file whose entry changed at 10:05 and whose modified
  // time and size equal the revision's is taken as restored. The same file with an entry last
  // changed at 09:50 stood there before that run, so it is not.
  const basq::CTime changed = there.getMetaModifiedTime();
  const basq::CTime modified = m_currRevision->getEffectiveModifiedTime();
  if (!changed.isValid() || changed < m_killedRestoreBegan || !modified.isValid() ||
      there.getDataModifiedTime() != modified)
    return false;
  // The stored file is opened for its size only where its meta file has none.
  if (m_currRevision->getSourceSize() < 0) openSource();
  // The recorded size goes first, then the length of the opened stream. When both are unknown the
  // size stays -1 and the file is not taken as restored.
  const int64_t size = m_currRevision->getSourceSize() >= 0 ? m_currRevision->getSourceSize() : m_currSize;
  return size >= 0 && there.getSize() == size;
}

void CFileCopyRestorer::openSource() {
  // restoredByKilledRestore() may have opened the stream already; prepareRestoreFile() then goes
  // on with the same one.
  if (m_source) return;
  m_source = m_storage->openFileInStream(m_currStoragePath);
  try {
    m_currSize = m_source->getLength();
  } catch (const basq::CError&) {
    // An unknown length is no reason to fail: copying runs to the end of the stream and does not
    // need it.
    m_currSize = -1;
  }
}

void CFileCopyRestorer::work() {
  try {
    // One step per call. Its errors are turned into the next state by handleError(), and only
    // those it throws on reach the caller.
    step();
  } catch (const basq::CError& e) {
    handleError(e);
  }
}

void CFileCopyRestorer::step() {
  switch (m_state) {
    case NextFolder:
      return nextFolder();
    case GetFolderContents:
      return getFolderContents();
    case NextFile:
      return nextFile();
    case PrepareRestoreFile:
      return prepareRestoreFile();
    case RestoreFile:
      return restoreFile();
    case NextSubFolder:
      return nextSubFolder();
    case ProcessSubFolder:
      return processSubFolder();
    default:
      // Finished lands here too, so work() must not be called again once the restore is finished.
      throw basq::CError("Internal error: invalid state for file copy restorer: " +
                             basq::toString(static_cast<int64_t>(m_state)),
                         String(), -1);
  }
}

void CFileCopyRestorer::nextFolder() {
  // The head is 0 only until the root is taken from the queue below, so begin() runs once.
  if (m_toDoHead == 0) begin();  // the root's turn: the restore's first step
  m_folderContents = nullptr;
  m_folderTimeline = nullptr;
  m_listing = nullptr;
  m_fileTimelines.clear();
  m_subFolderNames.clear();
  m_fileIndex = m_subFolderIndex = -1;
  // Everything that belongs to the previous folder is reset before the queue is looked at, so no
  // selection or listing leaks into the next one.
  m_currFolder.allSelected = false;
  if (m_toDoHead >= m_toDo.size()) {
    // The queue is empty, so the whole tree was visited. The marker is removed even if single
    // items failed: it tells of a run that was cut off, not of one with errors.
    m_state = Finished;
    if (m_marked) {
      m_marked = false;
      try {
        clearRestoreUnfinished(m_destFileSystem.get(), m_destFolderURI);
      } catch (const basq::CError& e) {
        basq::logWarning(e, "Cannot remove the unfinished-restore marker of '" + m_destFolderURI.toString(true) + "'.");
      }
    }
    return;
  }
  // Folders are taken in the order they were queued, which walks the tree level by level.
  m_currFolder = m_toDo[m_toDoHead++];
  m_state = GetFolderContents;
}

void CFileCopyRestorer::getFolderContents() {
  // The operation is kept in m_listing between calls. While it has not finished, the state stays
  // as it is and the next work() waits for the same listing instead of starting another.
  if (!m_listing)
    m_listing = m_storage->beginGetFolderContentsAndTimeline(m_currFolder.storagePath, false, basq::TSet<String>());
  if (!m_listing->waitFinished(100)) return;
  P<IOperation> op = m_listing;
  P<basq::IBase> result = op->getResult();
  auto* listing = dynamic_cast<IFileCopyStorage::CFolderContentsAndTimeline*>(result.get());
  if (!listing) throw basq::CCastError("IBase", "IFileCopyStorage::CFolderContentsAndTimeline");
  m_folderContents = listing->contents;
  m_folderTimeline = listing->timeline;
  m_listing = nullptr;
  // Timelines of deleted files are needed as well: a file deleted later may still have existed at
  // the time being restored. prepareRestoreFile() finds out through the revision active then.
  for (const CFolderTimeline::TimelineMap* map :
       {&m_folderTimeline->getFileTimelineMap(), &m_folderTimeline->getDeletedFileTimelineMap()})
    for (const auto& [name, timeline] : *map)
      if (timeline) m_fileTimelines.push_back(timeline);
  // Both are filled for one folder at a time and would otherwise apply names of the previous
  // folder to this one.
  m_folderNameFor.clear();
  m_folderStoodThere.clear();
  for (const CFolderItem& item : m_folderContents->getItems()) {
    if (item.getType() == basq::IFileInfoBase::typeFolder) {
      String title, extension;
      basq::CTime modified, superseded;
      // A folder a file took the place of: below, when it stood then.
      if (!m_nameManager->tryParseOldRevisionName(item.getName(), title, extension, modified, superseded))
        m_subFolderNames.push_back(item.getName());
    } else if (item.getType() == basq::IFileInfoBase::typeSymLink || item.getType() == basq::IFileInfoBase::typeOther)
      refuseNoStoredItem(item);
  }
  // Folders that stood at the restored time and whose name a file took later. Example: folder 'a'
  // gave way to a file 'a' and was kept under another name. It is queued under the kept name,
  // restored as 'a', and the file 'a' is skipped for this point in time.
  for (const auto& [name, kept] : m_folderTimeline->keptFoldersAt(*m_folderContents, *m_nameManager, m_ignoreStartTime)) {
    m_subFolderNames.push_back(kept);
    m_folderNameFor[kept] = name;
    m_folderStoodThere.insert(name);
  }
  // Both start before the first entry, because nextFile() and nextSubFolder() advance before they
  // read.
  m_fileIndex = m_subFolderIndex = -1;
  m_state = NextFile;
}

void CFileCopyRestorer::nextFile() {
  // Lets go of the previous file before the next one is chosen, whether it was restored, skipped
  // or failed.
  dropFile();
  ++m_fileIndex;
  if (m_fileIndex >= static_cast<int>(m_fileTimelines.size())) {
    m_state = NextSubFolder;
    return;
  }
  m_currTimeline = m_fileTimelines[static_cast<size_t>(m_fileIndex)];
  m_state = PrepareRestoreFile;
}

void CFileCopyRestorer::prepareRestoreFile() {
  const String name = m_currTimeline->getName();
  P<CFileRevision> revision;
  if (isSelected(name, nullptr) && !m_folderStoodThere.count(name))
    revision = m_currTimeline->findActiveRevisionAtTime(m_ignoreStartTime);
  // The file did not exist at that time, is not selected, or has no stored file behind its
  // revision. That is no error, so it is passed over silently.
  if (!revision || revision->getNameInStorageFolder().isEmpty()) {
    m_state = NextFile;
    return;
  }
  m_currRevision = revision;
  // The name in storage can differ from the original one, as with an old revision. The destination
  // name is therefore made from the timeline's name and not from the stored one.
  m_currStoragePath = m_currFolder.storagePath << revision->getNameInStorageFolder();
  m_currDestURI = appendRestoreName(m_currFolder.destURI, m_nameManager->unescapeNewestRevisionDestName(name));
  m_currCopied = 0;
  // Asked again for each file, because the destination can change while the restore runs.
  checkNoLinkBelow(m_destFileSystem.get(), m_destFolderURI, m_currFolder.destURI);
  if (m_writtenURIs.count(m_currDestURI.toString()))
    throw basq::CFileSystemError(basq::CFileSystemError::alreadyExists,
                                 "Another file of the backup was already restored under the same name",
                                 basq::CProps{{"uri", m_currDestURI.toString()}});
  P<basq::IFileInfoBase> there;
  try {
    there = m_destFileSystem->getFileInfo(m_currDestURI, false);
  } catch (const basq::CError& e) {
    // Not found is the expected case and leaves the pointer null. Any other error means the name
    // could not be examined, so the file fails instead of being written blindly.
    if (!basq::isFileOrFolderNotFoundError(e)) throw;
  }
  if (there) {
    // An existing file that this run wrote (under another spelling of its
    // name) stays as written.
    const int64_t id = there->tryGetID();
    // Catches what the comparison of URIs misses. On a file system that ignores case, 'A.txt' and
    // 'a.txt' give different URIs, but the second finds the file written for the first and its id.
    if (id >= 0 && m_writtenIDs.count({there->tryGetVolumeID(), id}))
      throw basq::CFileSystemError(basq::CFileSystemError::alreadyExists,
                                   "Another file of the backup was already restored under the same name",
                                   basq::CProps{{"uri", m_currDestURI.toString()}});
    if (restoredByKilledRestore(*there)) {
      basq::logInfo("The killed restore restored '" + m_currDestURI.toString(true) + "' already.");
      // Recorded as if this run had written it, so that a second file of the backup with the same
      // name, or a folder in its place, is still noticed.
      m_writtenURIs.insert(m_currDestURI.toString());
      if (id >= 0) m_writtenIDs.insert({there->tryGetVolumeID(), id});
      ++m_restoredFiles;
      m_state = NextFile;
      return;
    }
    const basq::IFileInfoBase::Type type = there->getType();
    throw basq::CFileSystemError(
        basq::CFileSystemError::alreadyExists,
        "Refused to restore into '" + m_currDestURI.toString(true) + "': " +
            (type == basq::IFileInfoBase::typeFile ? String(u"a file stands there already, and it is left as it is")
             : type == basq::IFileInfoBase::typeSymLink
                 ? String(u"a link stands there, and it is neither followed nor replaced")
             : type == basq::IFileInfoBase::typeFolder ? String(u"a folder stands there")
                                                       : String(u"another item stands there")),
        basq::CProps{{"uri", m_currDestURI.toString()}});
  }
  // Opened before the part is made, so a stored file that cannot be opened leaves nothing in the
  // destination.
  openSource();
  const basq::CURI part = (m_currFolder.destURI << newRestorePartName()).toNormalized();
  m_dest = m_destFileSystem->createStream(
      part, basq::IIOStream::accessReadWrite,
      basq::TFlags<basq::IIOStream::Flags>(basq::IIOStream::flagMustNotExist) | basq::IIOStream::flagNoFollow);
  // Set only after the stream was created with flagMustNotExist. dropPart() can therefore not
  // delete a file this object did not make.
  m_partURI = part;
  // The name is claimed as soon as the part exists. It stays claimed if the copying fails later.
  m_writtenURIs.insert(m_currDestURI.toString());
  try {
    // The ids are taken from the part, since a rename normally keeps them. Without them, only the
    // comparison by URI is left, which is why an error here is ignored.
    P<basq::IFileInfoBase> info = m_destFileSystem->getFileInfo(m_partURI, false);
    const int64_t id = info->tryGetID();
    if (id >= 0) m_writtenIDs.insert({info->tryGetVolumeID(), id});
  } catch (const basq::CError&) {
  }
  m_state = RestoreFile;
}

void CFileCopyRestorer::restoreFile() {
  // The folder's meta file records the size stored; more is not the
  // stored file's (an archive that inflates past it).
  // Up to one byte past it, which tells that there is more; no sum of the
  // stored number is made (it may be the largest).
  const int64_t recorded = m_currRevision->getSourceSize();
  // Example: 1000 bytes are recorded and none copied, so 1001 are asked for. Getting 1001 proves
  // the file too long; getting 1000 leaves 0, and the next step asks for a single byte to find the
  // end. With no recorded size, -1 switches the limit off.
  const int64_t left = recorded >= 0 ? recorded - m_currCopied : -1;
  const int64_t n = m_source->readLax(m_buffer.getData(), left >= 0 && left < kBufferSize ? left + 1 : kBufferSize);
  if (left >= 0 && n > left) {
    dropPart();
    throw basq::CFileCorruptedError("'" + m_currStoragePath.toString() + "' holds more than the " +
                                        basq::toString(recorded) +
                                        " bytes its folder's meta file records: the stored file is damaged",
                                    basq::CProps{{"path", m_currStoragePath.toString()}});
  }
  if (n > 0) {
    m_dest->write(m_buffer.getData(), n);
    m_currCopied += n;
    m_totalCopied += n;
    return;
  }
  // An empty read ends the file only if the stream confirms its end. Otherwise a stalled source
  // would pass as a complete file.
  if (!m_source->isEndOfStream())
    throw basq::CError("Internal error: source stream did not return any more data, but does not indicate end of stream.",
                       String(), -1);
  const basq::CTime t = m_currRevision->getEffectiveModifiedTime();
  if (t.isValid()) {
    try {
      // Through the open file where it can be, after its last byte.
      P<basq::IFileMetaModifier> meta = basq::createOpenFileMetaModifier(m_dest.get());
      if (!meta) {
        // Closed first, so that the time is set by path after the last write. The close() further
        // down then runs on a stream already closed.
        m_dest->close();
        meta = m_destFileSystem->createMetaModifier(m_partURI, false);
      }
      meta->setDataModifiedTime(t);
      meta->applyCachedChanges();
    } catch (const basq::CError&) {
    }
  }
  m_dest->close();
  m_dest = nullptr;
  // Anything that took the name meanwhile stays, and this file fails.
  m_destFileSystem->moveFileOrFolder(m_partURI, m_currDestURI, false);
  // Cleared only after the rename worked. If it throws, handleError() still finds the part and
  // removes it.
  m_partURI = basq::CURI();
  ++m_restoredFiles;
  m_state = NextFile;
}

void CFileCopyRestorer::nextSubFolder() {
  ++m_subFolderIndex;
  // Sub folders are only queued in this phase. Their contents follow when nextFolder() reaches
  // them.
  m_state = m_subFolderIndex < static_cast<int>(m_subFolderNames.size()) ? ProcessSubFolder : NextFolder;
}

void CFileCopyRestorer::processSubFolder() {
  const String stored = m_subFolderNames[static_cast<size_t>(m_subFolderIndex)];
  const auto kept = m_folderNameFor.find(stored);
  // The stored name leads to the data, while the original name decides the selection and the
  // destination.
  const String name = kept == m_folderNameFor.end() ? stored : kept->second;
  P<CBackupItem> sub;
  if (!isSelected(name, &sub)) {
    m_state = NextSubFolder;
    return;
  }
  FolderToDo todo;
  // An item with this flag adds no level of its own: its contents land directly in the current
  // folder's destination. A file 'x' below such a folder 'a' becomes 'x' and not 'a/x'.
  todo.destURI = sub && sub->getIgnoreForDestPathGeneration()
                     ? m_currFolder.destURI
                     : appendRestoreName(m_currFolder.destURI, m_nameManager->unescapeNewestRevisionDestName(name));
  todo.storagePath = m_currFolder.storagePath << stored;
  // A folder kept beside the file that took its place (a storage written
  // before such folders were renamed) held nothing of then.
  if (m_writtenURIs.count(todo.destURI.toString())) {
    basq::logWarning("The file copy storage holds the folder '" + todo.storagePath.toString() +
                     "' where the file restored as of this time stands. Leaving the folder out.");
    m_state = NextSubFolder;
    return;
  }
  checkNoLinkBelow(m_destFileSystem.get(), m_destFolderURI, todo.destURI);
  // Asked before the folder is made, because only a folder that stood there earlier can hold parts
  // of a killed run.
  const bool existed = m_destFileSystem->folderExists(todo.destURI);
  m_destFileSystem->ensureFolderExists(todo.destURI, 511);
  // The folder made may not be a link that appeared meanwhile.
  checkNoLinkBelow(m_destFileSystem.get(), m_destFolderURI, todo.destURI);
  // A restore killed while it wrote here left its files' parts behind.
  if (existed) removeDeadRestoreParts(m_destFileSystem.get(), todo.destURI);
  todo.item = sub;
  // Full selection is inherited by everything below, or begins here with a sub item marked
  // SelectedAll.
  todo.allSelected = m_currFolder.allSelected || (sub && sub->getSelected() == CBackupItem::SelectedAll);
  // Queued last, after the destination folder exists and was checked. If that fails, the whole
  // subtree is left out with a single error.
  m_toDo.push_back(todo);
  m_state = NextSubFolder;
}

// The storage's listing holds only files and folders as stored: a link or
// a device in their place is not followed, and the item it stands for is
// named as not restored instead of missing without a word.
void CFileCopyRestorer::refuseNoStoredItem(const CFolderItem& item) {
  const String& name = item.getName();
  // Names the storage uses for temporary files stand for no item, so they are passed over without
  // even a warning.
  if (CFileCopyNameManager::isTempFileName(name)) return;
  String assocID;
  basq::CTime nameModified, superseded;
  m_nameManager->parseDestName(name, assocID, nameModified, superseded);
  const CStoragePath path = m_currFolder.storagePath << name;
  // An old revision's name stands for no item of the restore.
  if (nameModified.isValid() || !isSelected(name, nullptr)) {
    basq::logWarning("The file copy storage holds '" + path.toString() +
                     "', which is not a stored file or folder. Ignoring.");
    return;
  }
  const basq::CFileCorruptedError error(
      "'" + path.toString() + "' in the storage is " +
          (item.getType() == basq::IFileInfoBase::typeSymLink ? String(u"a symbolic link")
                                                                : String(u"a device, pipe or socket")) +
          ", not a stored file or folder: it is not followed or restored.",
      basq::CProps{{"path", path.toString()}});
  basq::logError(error, "Error restoring item '" + path.toString() + "'");
  // Reported here and not thrown, because an exception would cut short the reading of the folder's
  // listing, and its other items would be lost with it.
  ++m_errorCount;
  if (m_handler) m_handler->onRestoreItemError(backupPathOf(path), error);
}

void CFileCopyRestorer::handleError(const basq::CError& error) {
  basq::logError(error, "Error in file copy restorer (state: " + basq::toString(static_cast<int64_t>(m_state)) + ")");
  ++m_errorCount;
  const String folder = m_currFolder.storagePath.toString();
  // The steps change the state only when they are done, so m_state still names the step that
  // failed. Each case picks the state that leaves out the least.
  switch (m_state) {
    case NextFolder:
      basq::logError(error, "Error advancing to next folder after '" + folder + "'.");
      if (m_handler) m_handler->onNextFolderError(backupPathOf(m_currFolder.storagePath), error);
      // Without a next folder there is nothing to go on with, so this error ends the restore.
      throw error;
    case NextFile:
      basq::logError(error, "Error advancing to next file of folder '" + folder + "'.");
      if (m_handler) m_handler->onNextItemError(backupPathOf(m_currFolder.storagePath), error);
      basq::logInfo("Skipping to sub folders.");
      m_state = NextSubFolder;
      return;
    case PrepareRestoreFile:
    case RestoreFile: {
      // The handler is given the path with the file's original name, even if the data came from a
      // revision stored under another one.
      const CStoragePath file =
          m_currFolder.storagePath << (m_currTimeline ? m_currTimeline->getName() : String());
      basq::logError(error, "Error restoring file '" + file.toString() + "'");
      // A file begun and not finished is not the stored file.
      dropPart();
      if (m_handler) m_handler->onRestoreItemError(backupPathOf(file), error);
      basq::logInfo("Skipping to next file.");
      m_state = NextFile;
      return;
    }
    case NextSubFolder:
      basq::logError(error, "Error advancing to next sub folder of folder '" + folder + "'.");
      if (m_handler) m_handler->onNextItemError(backupPathOf(m_currFolder.storagePath), error);
      basq::logInfo("Skipping to next folder.");
      m_state = NextFolder;
      return;
    case ProcessSubFolder: {
      const String name = m_subFolderIndex >= 0 && m_subFolderIndex < static_cast<int>(m_subFolderNames.size())
                              ? m_subFolderNames[static_cast<size_t>(m_subFolderIndex)]
                              : String();
      const CStoragePath sub = m_currFolder.storagePath << name;
      basq::logError(error, "Error restoring sub folder '" + sub.toString() + "'");
      if (m_handler) m_handler->onRestoreItemError(backupPathOf(sub), error);
      basq::logInfo("Skipping to next sub folder.");
      // The failed folder was not queued, so nothing below it is tried.
      m_state = NextSubFolder;
      return;
    }
    default:
      basq::logError("INTERNAL ERROR: current state not handled by error handler: " +
                     basq::toString(static_cast<int64_t>(m_state)) + ". Letting error through.");
      error.throwClone();
  }
}

}  // namespace strx
