/*
 * Backs up one folder in small steps, driven by repeated calls of work. The constructor compares
 * the listed contents with those in the state database and chooses between a full index, a diff
 * index and no index at all when nothing changed. work then takes the changes one by one through
 * the item states and finishes with the states that concern the whole folder. An error in an item
 * state makes the item fall back to its previous entry, and a second error skips it, while errors
 * that must stop the run are thrown on to the caller.
 */
#include "strx/FolderBackupManager.h"

#include <algorithm>

#include "basq/Log.h"
#include "reliq/DigestManager.h"
#include "strx/EngineEnums.h"
#include "strx/EngineErrors.h"
#include "strx/ErrorConversions.h"
#include "strx/FolderRevisionID.h"
#include "strx/RunDriverErrors.h"

// The folder backup manager: construction, the step machine and how an
// item's error is taken. Its stored state (FolderBackupManagerState.cpp),
// the work on each change (FolderBackupManagerChanges.cpp) and the writing
// of the folder's index (FolderBackupManagerIndex.cpp) have files of their
// own; one object, one class, split along the steps.

namespace strx {

using basq::P;
using basq::String;

// ---- construction

CFolderBackupManager::CFolderBackupManager(CBackupRunManager* runManager, IBackupStorage* storage,
                                           CBackupStateDB* stateDB, IBackupFileSystem* fileSystem,
                                           CVolumeIDManager* volumeIDManager, CNodeIDManager* nodeIDManager,
                                           const CBackupParams* params, CBackupReportWriter* reportWriter,
                                           const CBackupPath& folderPath, int64_t runID,
                                           const CFolderContents& contents, const basq::CTimeSpan& dataRetention,
                                           bool forceFullFolderIndex, bool skipUnchangedFolders,
                                           CPieceWorkers* workers)
    : m_runManager(runManager),
      m_storage(storage),
      m_db(stateDB),
      m_fileSystem(fileSystem),
      m_volumeIDManager(volumeIDManager),
      m_nodeIDManager(nodeIDManager),
      m_params(params),
      m_workers(workers),
      m_reportWriter(reportWriter),
      m_folderPath(folderPath),
      m_runID(runID),
      m_dataRetention(dataRetention) {
  m_blockDigestType = m_params->getBlockDigestType();
  m_fullDigestID = digestIDToInt(m_params->getFullDigestType()->getID());
  m_blockDigestID = digestIDToInt(m_blockDigestType->getID());
  m_folderRevisionID = CFolderRevisionID(m_params, m_folderPath, m_runID).toString();
  m_state = GoToNextChange;

  const int64_t folderPathID = m_db->getPathID(m_folderPath);
  basq::CTime lastFull, lastDiff;
  m_db->getFolderIndexTimes(folderPathID, lastFull, lastDiff);
  bool lastFullExists = lastFull.isValid();
  // A full index is due when a diff index exists and the last full one is missing, or is both
  // older than that diff and past the allowed age. With a limit of 7 days, a full index 10 days
  // old and a diff from yesterday, a full one is written; without a later diff, age does not
  // count. Clearing lastFullExists also bars the shortcut below, so the index is written even if
  // nothing changed.
  if (lastDiff.isValid() &&
      (!lastFull.isValid() ||
       (lastFull < lastDiff &&
        (basq::CTime::now() - lastFull).toMicros() / 1000 >= m_params->getMaxMillisBetweenFullFolderIndexes()))) {
    m_fullIndex = true;
    lastFullExists = false;
  }
  // Listed before a file of more than one name changed, the folder holds
  // its other names as they were: each goes through the run, in a full
  // index, to take the records stored now.
  const bool holdsLinkedFileStoredAnew = holdsNameOfLinkedFileStoredAnew(contents);
  const bool rewritesEndedSessionsRevision = m_runManager->endedSessionStoredRevision(m_folderRevisionID);
  if (forceFullFolderIndex || holdsLinkedFileStoredAnew || rewritesEndedSessionsRevision) m_fullIndex = true;

  m_folderFileSizeSum = contents.getFileSizeSum();
  for (const CFolderItem& item : contents.getItems()) {
    m_stats.getProcessedCountValues().add(item.getType(), 1);
    // A negative size counts as zero, so it cannot lower the total.
    if (item.getType() == basq::IFileInfoBase::typeFile)
      m_stats.setProcessedFileMainDataSize(m_stats.getProcessedFileMainDataSize() + std::max<int64_t>(0, item.getSize()));
  }

  CFolderContents previous;
  // Each item's rows are loaded in turn: kept from here, the children's
  // infos and streams take a statement for the folder, not one an item.
  constexpr bool kKeepChildRows = true;
  m_db->getFolderContents(folderPathID, previous, kKeepChildRows);
  // With nothing stored before, itemPathID asks for new path IDs straight away instead of looking
  // the names up.
  m_itemsLikelyNew = previous.getItems().isEmpty();
  // The diff is made with m_fullIndex as it stands here, so whatever demands a full index for
  // other reasons has to be decided above.
  m_folderDiff = new CFolderDiff(contents, previous.getItems().isEmpty() ? nullptr : &previous, m_fullIndex);
  // A diff index lists no unchanged item, so they are reported here.
  if (!m_fullIndex && m_reportWriter && m_folderDiff->getUnchangedCount() > 0) {
    std::set<String> changed;
    for (const CFolderDiff::Change& c : m_folderDiff->getChanges()) changed.insert(c.item.getName());
    for (const CFolderItem& item : contents.getItems())
      if (!changed.count(item.getName()))
        m_reportWriter->logFolderItem(CBackupReportFolderItemEntry::Unchanged, m_folderPath, item, nullptr);
  }
  // Sorted before any position is used: m_currChangeIndex and m_restoredChanges are positions in
  // this order.
  m_folderDiff->sortChanges();
  noteReplacedFolders(previous);

  const basq::TArray<CFolderDiff::Change>& changes = m_folderDiff->getChanges();
  // When no item is unchanged, a diff lists everything a full index would, so the index is made a
  // full one although the diff was not asked for unchanged items.
  if (m_folderDiff->getUnchangedCount() == 0 && !changes.isEmpty()) m_fullIndex = true;

  // A list that includes unchanged items is never empty for a folder with items, so the counts are
  // compared: 5 unchanged among 5 entries means nothing changed, 4 among 5 does not. Without them,
  // an empty list says the same.
  const bool nothingChanged = m_folderDiff->getIncludeUnchanged()
                                  ? size_t(m_folderDiff->getUnchangedCount()) == changes.size()
                                  : changes.isEmpty();
  // The shortcut needs an earlier full index, as no index is written for this run. The manager
  // ends in Done without an index creator, and the whole size counts as handled.
  if (nothingChanged && lastFullExists && skipUnchangedFolders && !holdsLinkedFileStoredAnew &&
      !rewritesEndedSessionsRevision) {
    // Remembered for hard links: hardLinkTargetStoredThisRun asks whether the folder of a link's
    // target was passed over.
    m_runManager->onFolderPassedUnchanged(folderPathID);
    m_handledSizeSum = m_folderFileSizeSum;
    // Items are logged once: a diff without unchanged items has an empty list here, and its items
    // were logged above.
    if (m_reportWriter)
      for (const CFolderDiff::Change& c : changes)
        m_reportWriter->logFolderItem(CBackupReportFolderItemEntry::Unchanged, m_folderPath, c.item, nullptr);
    m_state = Done;
    return;
  }
  // Comes after the test for nothing changed, because it marks unchanged items as changed; run
  // earlier, it could defeat the shortcut.
  if (m_folderDiff->getIncludeUnchanged() && !m_itemsLikelyNew) restoreItemsOfSparseBatches();
  m_folderIndexCreator = new CFolderIndexCreator(m_storage, m_folderRevisionID, m_params,
                                                 m_fullIndex ? folderIndexFileTypeFull : folderIndexFileTypeDiff,
                                                 m_folderFileSizeSum, m_workers.get());
}

// Records still queued with the workers hold the m_alive flag and do nothing once it is false, so
// they do not touch the destroyed object. Exceptions are swallowed, since one leaving a destructor
// would end the program.
CFolderBackupManager::~CFolderBackupManager() {
  *m_alive = false;
  try {
    // A read still running uses the file system the caller may let go next.
    dropReadAheadUpTo(INT32_MAX);
    m_foldersAhead = nullptr;
    // The differ goes before the creator and the input stream it was given. dropOnceRead also
    // abandons a creator whose held parts were never used.
    m_differ = nullptr;
    dropOnceRead();
    m_dataItemCreator = nullptr;
    m_currInputStream = nullptr;
    m_fileStreamManager = nullptr;
    m_fileHasher = nullptr;
    m_oldDataInfoBuilder = nullptr;
    m_dataBatchCreator = nullptr;
    m_folderIndexCreator = nullptr;
  } catch (const std::exception&) {
    basq::onExceptionInDestructorIgnored("strx::CFolderBackupManager");
  }
}

// ---- the step machine

void CFolderBackupManager::work() {
  // One call does one step, so the caller keeps calling until the state is Done or EndingInOrder.
  // Pending work of the storage takes the whole call and goes before any step of the folder.
  if (m_state == Done || m_state == EndingInOrder) return;
  if (m_storage->needsToWork()) {
    m_storage->work();
    return;
  }
  // These states belong to the folder and not to an item, so they run outside the try block and
  // their errors reach the caller.
  switch (m_state) {
    case GoToNextChange: workGoToNextChange(); return;
    case AllChangesDone: workAllChangesDone(); return;
    case WaitForUploads_Obsolete: workWaitForUploads_Obsolete(); return;
    case FinalizeFolder: workFinalizeFolder(); return;
    case PrepareRecursiveDeletedFolderList: workPrepareRecursiveDeletedFolderList(); return;
    case HandleNextRecursiveDeletedFolder: workHandleNextRecursiveDeletedFolder(); return;
    case PreWaitForDeletedFolderUploads_Obsolete: workPreWaitForDeletedFolderUploads_Obsolete(); return;
    case WaitForDeletedFolderUploads_Obsolete: workWaitForDeletedFolderUploads_Obsolete(); return;
    case FlushStorageCache: workFlushStorageCache(); return;
    case PrepareMaintenanceList: workPrepareMaintenanceList(); return;
    case NextMaintenance: workNextMaintenance(); return;
    default: break;
  }
  try {
    // Kept inside the try block, so a stream that cannot be reopened fails its item and not the
    // folder.
    if (m_reopenInputStream) {
      reopenInputStream();
    } else if (m_errorStreamPosition >= 0 && m_differ && !m_errorStreamHandedOver) {
      // Set before the call, so the differ is not handed the stream a second time even if the call
      // throws.
      m_errorStreamHandedOver = true;
      m_differ->doPostponedNewDataStreamInit(m_currInputStream);
    }
    workItemState();
  } catch (std::exception& e) {
    // The test sets properties on this same exception object, and a bare throw passes it on with
    // them.
    if (shouldLetErrorThrough(e)) throw;
    handleItemBackupError(e);
  }
}

void CFolderBackupManager::workItemState() {
  switch (m_state) {
    case HandlingChange: workHandlingChange(); return;
    case HashingFile: workHashingFile(); return;
    case GoToNextStream: workGoToNextStream(); return;
    case AddStreamToBatch: workAddStreamToBatch(); return;
    case BuildOldDataInfo: workBuildOldDataInfo(); return;
    case DiffStream: workDiffStream(); return;
    case FinishChange_CopyInfoFromHardLinkedObjectFromThisRun:
      workFinishChange_CopyInfoFromHardLinkedObjectFromThisRun();
      return;
    case FinishChange_Unchanged: workFinishChange_Unchanged(); return;
    case FinishChange_Diffed: workFinishChange_Diffed(); return;
    case DoneWithCurrChange: workDoneWithCurrChange(); return;
    default:
      throw basq::CError(u"Internal error: unknown folder backup manager state: " + basq::toString(int(m_state)));
  }
}

// Leaving a file for GoToNextChange adds its listed size to the handled sum, so code that finishes
// an item must come through here and not assign m_state. The change index still names the finished
// item, since workGoToNextChange raises it later. Deleted items and other types add nothing.
void CFolderBackupManager::setState(State state) {
  if (m_state == state) return;
  if (state == GoToNextChange && isCurrentlyWorkingOnNonDeletedFileChange())
    m_handledSizeSum += std::max<int64_t>(0, currentChange().item.getSize());
  m_state = state;
}

const CFolderDiff::Change& CFolderBackupManager::currentChange() const {
  return m_folderDiff->getChanges()[size_t(m_currChangeIndex)];
}

// The index is -1 before the first change and equals the count after the last; both give false, so
// currentChange is not reached with either.
bool CFolderBackupManager::isCurrentlyWorkingOnNonDeletedFileChange() const {
  if (m_currChangeIndex < 0 || size_t(m_currChangeIndex) >= m_folderDiff->getChanges().size()) return false;
  const CFolderDiff::Change& c = currentChange();
  return c.item.getType() == basq::IFileInfoBase::typeFile && c.changeType != CFolderDiff::changeDeleted;
}

// Hashing and storing count for half of the file each: 1000 bytes fully hashed and 400 of them
// diffed give (1000 + 400) / 2 = 700. The comparisons with >= depend on the order of the State
// values.
int64_t CFolderBackupManager::getCurrentFileHandledSize() const {
  if (!isCurrentlyWorkingOnNonDeletedFileChange()) return 0;
  const int64_t hashed = m_state >= HashingFile && m_fileHasher ? m_fileHasher->getHashedDataSize() : 0;
  int64_t stored = 0;
  if (m_state >= GoToNextStream && m_fileHasher) {
    const basq::TArray<CFileHasher::StreamInfo>& infos = m_fileHasher->getStreamInfos();
    for (int32_t i = 0; i < m_currStreamIndex && size_t(i) < infos.size(); ++i) stored += infos[size_t(i)].size;
    if (m_state == DiffStream && m_differ) {
      stored += m_differ->getCurrStreamPosition();
    } else if (m_state == DiffStream && m_onceDiffer) {
      stored += m_onceDiffer->getCurrStreamPosition();
    } else if (m_state == GoToNextStream && m_currStreamIndex >= 0 && size_t(m_currStreamIndex) < infos.size()) {
      stored += infos[size_t(m_currStreamIndex)].size;
    }
  }
  // Capped at the listed size, as the file may have grown or may have further streams.
  return std::min(currentChange().item.getSize(), (hashed + stored) / 2);
}

int64_t CFolderBackupManager::getHandledFileMainDataSizeSum() const {
  return std::min(m_folderFileSizeSum, m_handledSizeSum + getCurrentFileHandledSize());
}

bool CFolderBackupManager::isBackupSourceFileOpen() const { return m_fileHasher && m_fileHasher->isAnyStreamOpen(); }

// The error stays set until null is passed, and workHandlingChange throws a copy for each change
// it meets.
void CFolderBackupManager::setFakeErrorWhileHandlingChange(const basq::CError* error) {
  m_fakeError = error ? error->clone() : nullptr;
}

// ---- item errors

bool CFolderBackupManager::shouldLetErrorThrough(basq::CError& error) {
  // Runs first, because the tests below read the error's properties. An error that does not stop
  // the run keeps these properties too.
  setSpecialBackupErrorProps(error, m_db->getDBPathOrURI());
  if (dynamic_cast<CInterruptingError*>(&error)) return true;
  return error.getProp(u"permanentState") == u"1";
}

bool CFolderBackupManager::shouldLetErrorThrough(const std::exception& e) {
  // The cast drops const because properties are set on the error. An exception that is no CError
  // yields false and so counts as an item's error.
  auto* error = dynamic_cast<basq::CError*>(const_cast<std::exception*>(&e));
  return error && shouldLetErrorThrough(*error);
}

void CFolderBackupManager::handleItemBackupError(const std::exception& e) {
  // Its error line follows the lines of the items before it.
  settleRecords();
  // The item fails whole, whatever its data items kept.
  m_partOutcomes.clear();
  // Runs for both failures of an item, so one whose fallback fails too is reported and counted
  // twice.
  P<basq::CError> error = reportItemError(e, m_currItemPath, m_currChangeIndex);
  noteFailedFolderUnnamed();
  // The fallback itself failed, so the item is skipped here; going back to the same state would
  // repeat the failure without end.
  if (m_state == FinishChange_Unchanged) {
    logItemError(*error, m_currItemPath, true);
    setState(GoToNextChange);
    return;
  }
  logItemError(*error, m_currItemPath, false);
  // Marks the previous entry, which workFinishChange_Unchanged adds next, as kept because of an
  // error.
  m_itemHadError = true;
  m_state = FinishChange_Unchanged;
}

// On the driving thread, as the item is handled: the folder's end, which
// writes its index, may run behind the next folder's start.
void CFolderBackupManager::noteFolderGone(const CBackupPath& path) {
  if (m_foldersGoneThisRun && !path.isEmpty()) m_foldersGoneThisRun->insert(path.getPath());
}

void CFolderBackupManager::noteFailedFolderUnnamed() {
  const basq::TArray<CFolderDiff::Change>& changes = m_folderDiff->getChanges();
  if (!m_foldersGoneThisRun || m_currChangeIndex < 0 || size_t(m_currChangeIndex) >= changes.size() ||
      changes[size_t(m_currChangeIndex)].item.getType() != basq::IFileInfoBase::typeFolder || m_currItemPath.isEmpty())
    return;
  // The index keeps a failed item as it was: a folder it did not name
  // before stays unnamed, and so does what the walk listed in it.
  CFolderIndexMetaInfo previous;
  // The ID is still -1 when the item failed before its lookup was done.
  const int64_t id = m_currItemPathID != -1 ? m_currItemPathID : m_db->getPathID(m_currItemPath);
  if (!m_db->loadItemInfo(id, previous) || previous.getType() != basq::IFileInfoBase::typeFolder)
    noteFolderGone(m_currItemPath);
}

// Turns any exception into an error that names the item, reports it and counts it. An index
// outside the change list leaves out the report line but not the count.
P<basq::CError> CFolderBackupManager::reportItemError(const std::exception& e, const CBackupPath& path,
                                                      int32_t changeIndex) {
  P<basq::CError> error = basq::CStdExceptionError::exceptionToError(e)->clone();
  if (basq::isAccessDeniedError(*error) && !path.isEmpty()) {
    // Access may be denied because the file is encrypted; if so, a more telling error wraps the
    // first. If that query fails as well, it is logged and the first error stands.
    bool encrypted = false;
    try {
      encrypted = m_fileSystem->getFileInfo(path, false)->isEncrypted();
    } catch (const basq::CError& queryError) {
      basq::logError(queryError, u"Unable to determine 'encrypted' property of file.");
    }
    if (encrypted) error = new CEncryptedFileUnsupportedError(path, error.get());
  }
  // Set after the possible replacement, so that whichever error is reported carries the path.
  error->setProp(u"itempath", path.getPath());
  const basq::TArray<CFolderDiff::Change>& changes = m_folderDiff->getChanges();
  if (m_reportWriter && changeIndex >= 0 && size_t(changeIndex) < changes.size())
    m_reportWriter->logFolderItem(CBackupReportFolderItemEntry::Error, m_folderPath, changes[size_t(changeIndex)].item,
                                  error.get());
  m_stats.addErrorCount(1);
  return error;
}

// skipping is true when even keeping the previous entry failed, and false when the item falls back
// to that entry.
void CFolderBackupManager::logItemError(const basq::CError& error, const CBackupPath& path, bool skipping) {
  if (skipping)
    basq::logError(error, u"Error during backup of unchanged folder item (" + path.getPath() + u"); skipping item",
                   u"creating folder backup");
  else
    basq::logError(error, u"Error during backup of folder item (" + path.getPath() + u"); treating as unchanged",
                   u"creating folder backup");
}

// For errors met while an item's record is written, which can happen well after work has moved on
// to later items. An error that stops the run is also given to the workers, and recordDiffedItem
// rethrows it; on false it keeps the item's previous entry or, failing that, skips the item.
bool CFolderBackupManager::stopsRunFromRecord(const std::exception& e) {
  if (!shouldLetErrorThrough(e)) return false;
  if (const auto* error = dynamic_cast<const basq::CError*>(&e); error && m_workers) m_workers->breakWith(*error);
  return true;
}

}  // namespace strx
