#include "strx/FolderBackupManager.h"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "basq/Log.h"
#include "reliq/DigestManager.h"
#include "strx/DataBatchID.h"
#include "strx/EngineEnums.h"
#include "strx/FolderIndexEntryData.h"
#include "strx/FolderRevisionID.h"
#include "strx/StateDBStreamHistory.h"
#include "tabula/SQLiteTransaction.h"

// The work on one change of the folder, HandlingChange to
// DoneWithCurrChange: hashing a file, deciding whether it changed, and
// storing each stream in the folder's batch or as a diffed data item.

namespace strx {

using basq::P;
using basq::String;

namespace {

const basq::String kWinMeta(u"winmeta");

// Chosen: a changed stream up to 1 GiB is hashed and diffed in one read; a larger one keeps the second read.
constexpr int64_t kMaxOnceReadStreamSize = int64_t(1) << 30;
// A reader reads a stream up to this size whole and keeps it with its
// block hashes, so that the driving thread diffs it from memory and hashes
// none of it again; beyond the batch limit, while the files so kept in the
// read ahead window come to at most kMaxReadAheadContentBytes.
constexpr int64_t kMaxReadAheadContentSize = int64_t(1) << 20;
constexpr int64_t kMaxReadAheadContentBytes = int64_t(16) << 20;
// Chosen: a folder's child rows are read at once up to this many (a few MiB); a larger folder looks each item up.
constexpr size_t kMaxKnownChildPathIDs = 20000;

bool isWriteProtectedMediaError(const basq::CError& e) {
  return e.getDomain() == basq::sysErrorDomain() && e.getCode() == EROFS;
}

}  // namespace

// ---- changes

void CFolderBackupManager::workGoToNextChange() {
  // The records whose pieces are stored go to the database and the index.
  if (m_workers) m_workers->commitFinished();
  m_partOutcomes.clear();
  m_oldDataInfoBuilder = nullptr;
  giveBackReads(false);
  m_fileHasher = nullptr;
  m_keptForChange.release();
  m_fileStreamManager = nullptr;
  m_currInputStream = nullptr;
  m_dataItemCreator = nullptr;
  m_differ = nullptr;
  dropOnceRead();
  m_reopenInputStream = false;
  m_savedStreamPosition = -1;
  m_errorStreamPosition = -1;
  m_errorStreamHandedOver = false;
  m_itemIndexDataCount = 0;
  m_nodeID = -1;
  m_hardLinkTargetPathID = -1;
  m_hardLinkTargetPath = CBackupPath();
  m_itemSharedBackup = false;
  m_currItemPathID = -1;
  m_currStreamIndex = -1;
  m_itemHadError = false;
  m_itemChangeTime = basq::CTime();
  m_streamInfos.clear();
  m_blockHashInfos.clear();
  ++m_currChangeIndex;
  dropReadAheadUpTo(m_currChangeIndex - 1);
  readAhead();
  m_state = size_t(m_currChangeIndex) < m_folderDiff->getChanges().size() ? HandlingChange : AllChangesDone;
}

void CFolderBackupManager::workHandlingChange() {
  const CFolderDiff::Change& change = currentChange();
  m_currChangeType = int32_t(change.changeType);
  // A file read ahead has its path made already.
  const auto ahead = m_readAhead.find(m_currChangeIndex);
  m_currItemPath = ahead != m_readAhead.end() ? ahead->second.path
                                              : m_folderPath.cloneAddBackupPathComponent(change.item.getName());
  m_currItemPathID = itemPathID(m_currItemPath);
  // Once the item is known: its error names it, and a full index keeps its
  // previous entry.
  if (m_fakeError) m_fakeError->throwClone();
  m_itemMetaInfo.setBackupStartTime(basq::CTime::now());
  m_itemMetaInfo.setBackupEndTime(basq::CTime());

  if (m_currChangeType == CFolderDiff::changeDeleted) {
    handleDeletedChange();
    setState(GoToNextChange);
    return;
  }

  int64_t persistentVolumeID = -1, idOnVolume = -1;
  P<IBackupFileInfo> info;
  // A file a reader hashed comes with what the reader found after hashing
  // it, which describes what was hashed.
  P<CFileHasher> readHasher = takeReadAhead(info);
  if (!obtainItemIdentity(change, info, persistentVolumeID, idOnVolume)) {
    setState(GoToNextChange);
    return;
  }
  m_itemMetaInfo.setPersistentVolumeID(persistentVolumeID);
  m_itemMetaInfo.setIDOnVolume(idOnVolume);

  assignItemNode(persistentVolumeID, idOnVolume, info != nullptr);
  if (m_hardLinkTargetPathID == -1) {
    m_hardLinkTargetPath = CBackupPath();
  } else if (hardLinkTargetStoredThisRun()) {
    m_state = FinishChange_CopyInfoFromHardLinkedObjectFromThisRun;
    return;
  }
  // An unchanged file whose records were another name's until now (their
  // link broken since): kept, its entry would read data stored for that
  // name under a node of its own, which no restore takes; it is stored anew.
  if (m_currChangeType == CFolderDiff::changeUnchanged && m_itemSharedBackup && m_hardLinkTargetPathID == -1 &&
      change.item.getType() == basq::IFileInfoBase::typeFile) {
    if (!info) info = m_fileSystem->getFileInfo(m_currItemPath, false);
    if (info->getType() == basq::IFileInfoBase::typeFile) m_currChangeType = CFolderDiff::changeChanged;
  }
  switch (m_currChangeType) {
    case CFolderDiff::changeChanged:
      beginHashingChangedItem(change, *info, readHasher, persistentVolumeID, idOnVolume);
      return;
    case CFolderDiff::changeUnchanged: m_state = FinishChange_Unchanged; return;
    default: throw basq::CError(u"Internal error: invalid folder item change type.");
  }
}

void CFolderBackupManager::assignItemNode(int64_t persistentVolumeID, int64_t idOnVolume, bool lookedAt) {
  if (persistentVolumeID == -1 || idOnVolume == -1) {
    m_nodeID = -1;
    m_hardLinkTargetPathID = -1;
    return;
  }
  // A file that took the place of this path's file: its records were
  // another path's where the point of the file they were made for says so;
  // the point moves to the new file below. (A folder's first items have none.)
  CBackupStateDB::NodePoint old;
  const bool replacedShared = m_currChangeType == CFolderDiff::changeChanged && !m_itemsLikelyNew &&
                              m_db->loadNodePoint(m_currItemPathID, old) && old.hardLinkedPathID != -1 &&
                              (old.idOnVolume != idOnVolume || old.persVolumeID != persistentVolumeID);
  // Not looked at: the identity is the listing's (an unchanged item).
  m_nodeID = m_nodeIDManager->assignBackupNodeID(persistentVolumeID, idOnVolume, m_currItemPath, m_currItemPathID,
                                                 m_hardLinkTargetPathID, m_itemHadError, &m_itemSharedBackup,
                                                 !lookedAt);
  m_itemSharedBackup = m_itemSharedBackup || replacedShared;
}

void CFolderBackupManager::beginHashingChangedItem(const CFolderDiff::Change& change, IBackupFileInfo& info,
                                                   const P<CFileHasher>& readHasher, int64_t persistentVolumeID,
                                                   int64_t idOnVolume) {
  // Gone since the walk listed it: the file system answers with an
  // item of no type, whose size no one can tell.
  if (info.getType() == basq::IFileInfoBase::typeUnknown)
    throw basq::CFileSystemError(basq::CFileSystemError::notFound,
                                 u"The item '" + m_currItemPath.getPath() +
                                     u"' was gone when the run came to it, after its folder was listed: it is "
                                     u"kept as the last run stored it.",
                                 basq::CProps{{u"itempath", m_currItemPath.getPath()}});
  m_itemMetaInfo.copyFromFileInfo(info);
  // Listed as a folder, now something else: the walk passes it over,
  // and the folder's index of this run says it is gone.
  if (change.item.getType() == basq::IFileInfoBase::typeFolder && info.getType() != basq::IFileInfoBase::typeFolder) {
    m_deletedFolderIDs.add(m_currItemPathID);
    noteFolderGone(m_currItemPath);
  }
  m_itemChangeTime = info.getMetaModifiedTime();
  if (info.getType() == basq::IFileInfoBase::typeFile && info.getHardLinkCount() > 1 && m_nodeID != -1)
    m_runManager->onLinkedFileStoredAnew(persistentVolumeID, idOnVolume);
  m_fileHasher = readHasher ? readHasher : makeFileHasher(m_currItemPath, info.getType());
  m_hasherRead = static_cast<bool>(readHasher);
  m_state = HashingFile;
}

void CFolderBackupManager::handleDeletedChange() {
  settleRecords();
  CFolderIndexMetaInfo previous;
  const bool known = m_db->loadItemInfo(m_currItemPathID, previous);
  // The database forgets the item first, so that a failure leaves the
  // index without the item's deleted mark (the item is then kept as it
  // was) instead of with the mark and the old entry after it.
  {
    CBackupStateDB::CItemTransaction transaction(*m_db);
    m_db->storeItemInfo(m_currItemPathID, nullptr);
    m_folderIndexCreator->markAsDeleted(currentItemName());
    transaction.commit();
  }
  if (known) {
    if (previous.getType() == basq::IFileInfoBase::typeFolder) {
      m_deletedFolderIDs.add(m_currItemPathID);
      noteFolderGone(m_currItemPath);
    }
    m_stats.getDeletedCountValues().add(previous.getType(), 1);
  }
}

bool CFolderBackupManager::obtainItemIdentity(const CFolderDiff::Change& change, P<IBackupFileInfo>& info,
                                              int64_t& persistentVolumeID, int64_t& idOnVolume) {
  try {
    // An unchanged item is kept as the walk listed it, and so is its
    // identity where the listing's own look at the entry gave it whole: a
    // second look would cost a look per file of the tree, and could only
    // see a change that the next run sees.
    const CFolderItem& listed = change.item;
    const bool listedIdentity = !info && change.changeType == CFolderDiff::changeUnchanged &&
                                listed.getTemporaryVolumeID_NonPersistent() != -1 &&
                                listed.getIDOnVolume_NonPersistent() != -1;
    if (!info && !listedIdentity) info = m_fileSystem->getFileInfo(m_currItemPath, false);
    // The walk descends only into what it listed as a folder: an entry
    // naming a folder that this run stores no index of restores nothing.
    if (info && info->getType() == basq::IFileInfoBase::typeFolder &&
        listed.getType() != basq::IFileInfoBase::typeFolder)
      throw basq::CError(u"The item '" + m_currItemPath.getPath() +
                             u"' became a folder after its folder was listed: it is kept as the last run stored it, "
                             u"and the next run backs up the folder.",
                         String(), -1);
    const int64_t temporaryVolumeID =
        listedIdentity ? listed.getTemporaryVolumeID_NonPersistent() : info->tryGetTemporaryVolumeID();
    if (temporaryVolumeID != -1)
      persistentVolumeID = m_volumeIDManager->getPersistentVolumeID(temporaryVolumeID, m_currItemPath, false);
    idOnVolume = listedIdentity ? listed.getIDOnVolume_NonPersistent() : info->tryGetID();
    return true;
  } catch (const std::exception& e) {
    settleRecords();
    P<basq::CError> error = basq::CStdExceptionError::exceptionToError(e);
    if (isWriteProtectedMediaError(*error)) {
      basq::logWarning(e, u"write protected media '" + m_currItemPath.getPath() + u"'. Treating as non-existent.");
      return false;
    }
    basq::logError(e, u"error obtaining node ID '" + m_currItemPath.getPath() + u"'. Treating as unchanged.");
    m_stats.addErrorCount(1);
    if (m_reportWriter)
      m_reportWriter->logFolderItem(CBackupReportFolderItemEntry::Error, m_folderPath, change.item, error.get());
    m_itemHadError = true;
    CFolderIndexMetaInfo known;
    if (!m_db->loadItemInfo(m_currItemPathID, known)) {
      basq::logInfo(u"Unaccessible item was never backed up. Treating as non-existent.");
      return false;
    }
    persistentVolumeID = known.getPersistentVolumeID();
    idOnVolume = known.getIDOnVolume();
    m_currChangeType = CFolderDiff::changeUnchanged;
    return true;
  }
}

bool CFolderBackupManager::hardLinkTargetStoredThisRun() {
  // Whether and where its target was stored this run, the target's
  // records say.
  settleRecords();
  m_stats.addHardLinkCount(1);
  m_hardLinkTargetPath = m_db->getPathFromID(m_hardLinkTargetPathID);
  int64_t storedPathID = -1;
  if (!m_runManager->wasNodeSuccessfullyBackedUp(m_nodeID, &storedPathID)) {
    // The file changed after the walk passed over the target's folder as
    // unchanged: that folder's index keeps the target's records, and a name
    // of the file stored anew would tie records of two sizes to one node.
    // The names keep one content, the target's, and the next run reads it.
    if (m_currChangeType != CFolderDiff::changeChanged ||
        !m_runManager->wasFolderPassedUnchanged(m_db->getPathID(m_hardLinkTargetPath.getParent())))
      return false;
    m_runManager->onNodeSuccessfullyBackedUp(m_nodeID, m_hardLinkTargetPathID);
    return true;
  }
  if (storedPathID != -1) {
    if (storedPathID != m_hardLinkTargetPathID) {
      m_hardLinkTargetPathID = storedPathID;
      m_hardLinkTargetPath = m_db->getPathFromID(storedPathID);
    }
    return true;
  }
  basq::logWarning(u"Found hard link to node backed up in this run, but do not know path ID that was used (item path: '" +
                   m_currItemPath.getPath() + u"', hard linked to: '" + m_hardLinkTargetPath.getPath() +
                   u"'). Doing full diff of file.");
  return false;
}

// The items of a folder share their parent's ID: one lookup per item, not
// one per level of its path. The parent's row was made before any item's
// transaction, so no item's rollback takes it. The rows of the parent's
// children are read once, in one statement; a rollback since may have
// taken one, and then each item asks the database again.
int64_t CFolderBackupManager::itemPathID(const CBackupPath& itemPath) {
  const CBackupPath parent = itemPath.getParent();
  if (parent.getPathType().getTypeID() == IBackupPathType::emptyPath) return m_db->getPathID(itemPath);
  if (m_parentPathID == -1 || parent.getPath() != m_parentPath) {
    m_parentPathID = m_db->getPathID(parent);
    m_parentPath = parent.getPath();
    m_childPathIDs.clear();
    m_childPathIDsRollbacks = m_db->getRollbackCount();
    m_childPathIDsComplete =
        !m_itemsLikelyNew && m_db->getPathChildren(m_childPathIDs, m_parentPathID, kMaxKnownChildPathIDs);
  }
  const String name = itemPath.getPathType().getName(itemPath.getPath());
  if (m_childPathIDsComplete && m_childPathIDsRollbacks == m_db->getRollbackCount()) {
    const auto it = m_childPathIDs.find(name);
    if (it != m_childPathIDs.end()) return it->second;
    return m_db->getNewPathID(m_parentPathID, name);
  }
  return m_itemsLikelyNew ? m_db->getNewPathID(m_parentPathID, name) : m_db->getPathID(m_parentPathID, name);
}

P<CFileHasher> CFolderBackupManager::makeFileHasher(const CBackupParams* params, IBackupFileSystem* fileSystem,
                                                    const CBackupPath& path, basq::IFileInfoBase::Type seen,
                                                    bool keepWhole) {
  P<CFileHasher> hasher(new CFileHasher(params, fileSystem, path, nullptr, seen));
  const int64_t keep = std::max<int64_t>(params->getMaxBatchStreamSize(), keepWhole ? kMaxReadAheadContentSize : 0);
  hasher->keepContentUpTo(keep);
  // The one read of a deferred stream is not stored with the state: an
  // interrupted run reads it again from its start, so only streams that
  // read quickly are deferred, and larger ones keep their resumable
  // hashing.
  if (params->getMaxHeldPartBytes() >= 0) hasher->deferStreams(keep, kMaxOnceReadStreamSize);
  return hasher;
}

// ---- reading ahead

int32_t CFolderBackupManager::readAheadWindow() const {
  // Chosen: a window of 32 files per reader (64 KiB or less of content
  // each), refilled by halves: with 16, the readers kept less ahead through
  // a tree of small files, and the driving thread found 1 in 15 of its
  // reads not started and read them itself, with 32 1 in 25 (4 readers, 8
  // loaded cores).
  return 32 * m_readers->getThreadCount();
}

// What the walk listed stands for the look before the read: a file that
// changed since the walk, or while it was read, is hashed again by the
// driving thread. Where the walk could not tell its change time (or the
// listing came from a stored state), the reader looks first.
CFolderBackupManager::ReadAhead CFolderBackupManager::makeReadAhead(const CBackupPath& path,
                                                                    const CFolderItem& listed, bool keepWhole,
                                                                    std::function<void()>& work) const {
  ReadAhead r;
  r.path = path;
  // Kept whole only while the run's bound has room for it now; else the
  // driving thread reads it at its turn, as a deferred stream. So no
  // reader ever waits for room that only the driving thread frees.
  if (keepWhole && m_workers) {
    r.kept = m_workers->tryCharge(listed.getSize());
    keepWhole = !r.kept.isEmpty();
    if (keepWhole) r.keptIn = m_workers;
  }
  r.keptSize = keepWhole ? listed.getSize() : 0;
  r.seen = std::make_shared<ReadAhead::Seen>();
  const bool listedWhole = listed.getChangeTime_NonPersistent().isValid();
  if (listedWhole) {
    r.seen->size = listed.getSize();
    r.seen->dataModified = listed.getDataModifiedTime();
    r.seen->metaModified = listed.getChangeTime_NonPersistent();
  }
  // Whatever fails here is left to the driving thread, which reads the
  // file again and fails it as it would have.
  work = [params = m_params, fs = m_fileSystem, path = r.path, type = listed.getType(), keepWhole, seen = r.seen,
          listedWhole] {
    if (!listedWhole) {
      P<IBackupFileInfo> before = fs->getFileInfo(path, false);
      seen->dataModified = before->getDataModifiedTime();
      seen->metaModified = before->getMetaModifiedTime();
      seen->size = before->getSize();
    }
    P<CFileHasher> hasher = makeFileHasher(params, fs, path, type, keepWhole);
    while (!hasher->isFinished()) hasher->work();
    P<IBackupFileInfo> after = fs->getFileInfo(path, false);
    if (seen->size == after->getSize() && seen->dataModified == after->getDataModifiedTime() &&
        seen->metaModified == after->getMetaModifiedTime()) {
      seen->hasher = std::move(hasher);
      seen->after = std::move(after);
    }
  };
  return r;
}

// Hands the hashing of the next changed files to the readers. Only files
// whose hashing reads at most the batch limit per stream (or somewhat more
// within a bound for the window, see kMaxReadAheadContentSize) go ahead;
// larger streams are deferred to their one read, or hashed resumably, so
// what is held ahead stays small. The window is refilled once half of it
// is used, in one hand-off, and the change at hand is never handed over:
// it is wanted at once, so this thread reads it while the readers start on
// the next ones. A file that an earlier folder's manager handed over
// already (the change at hand too) is taken from there.
void CFolderBackupManager::readAhead() {
  if (!m_readers) return;
  const basq::TArray<CFolderDiff::Change>& changes = m_folderDiff->getChanges();
  const int32_t ahead = readAheadWindow();
  const int64_t maxSize =
      m_params->getMaxHeldPartBytes() >= 0 ? kMaxOnceReadStreamSize : int64_t(m_params->getMaxBatchStreamSize());
  const auto wanted = [&](const CFolderDiff::Change& change) {
    return change.changeType == CFolderDiff::changeChanged && change.item.getType() == basq::IFileInfoBase::typeFile &&
           change.item.getSize() <= maxSize;
  };
  const auto adopt = [&](int32_t index) {
    if (!m_foldersAhead) return false;
    const CFolderDiff::Change& change = changes[size_t(index)];
    const auto it = m_foldersAhead->reads.find(change.item.getName());
    if (it == m_foldersAhead->reads.end()) return false;
    ReadAhead r = std::move(it->second);
    m_foldersAhead->reads.erase(it);
    if (!wanted(change)) {
      m_readers->drop(r.read);
      return false;
    }
    // Wanted in order now, not only once the readers have nothing else.
    m_readers->hurry(r.read);
    m_readAhead.emplace(index, std::move(r));
    return true;
  };
  if (m_readAheadEnd <= m_currChangeIndex && size_t(m_currChangeIndex) < changes.size()) adopt(m_currChangeIndex);
  m_readAheadEnd = std::max(m_readAheadEnd, m_currChangeIndex + 1);
  if (m_readAheadEnd >= int32_t(changes.size()) || m_readAheadEnd > m_currChangeIndex + ahead / 2) {
    // What an earlier folder read of this one and this one does not want.
    if (m_readAheadEnd >= int32_t(changes.size())) m_foldersAhead = nullptr;
    return;
  }
  std::vector<int32_t> indexes;
  std::vector<ReadAhead> reads;
  std::vector<std::function<void()>> work;
  int64_t kept = 0;
  for (const auto& [index, r] : m_readAhead) kept += r.keptSize;
  for (; m_readAheadEnd < int32_t(changes.size()) && m_readAheadEnd <= m_currChangeIndex + ahead; ++m_readAheadEnd) {
    const CFolderDiff::Change& change = changes[size_t(m_readAheadEnd)];
    if (adopt(m_readAheadEnd)) {
      kept += m_readAhead[m_readAheadEnd].keptSize;
      continue;
    }
    if (!wanted(change)) continue;
    const int64_t size = change.item.getSize();
    const bool keepWhole = maxSize > m_params->getMaxBatchStreamSize() && size > m_params->getMaxBatchStreamSize() &&
                           size <= kMaxReadAheadContentSize && kept + size <= kMaxReadAheadContentBytes;
    work.emplace_back();
    reads.push_back(
        makeReadAhead(m_folderPath.cloneAddBackupPathComponent(change.item.getName()), change.item, keepWhole,
                      work.back()));
    kept += reads.back().keptSize;
    indexes.push_back(m_readAheadEnd);
  }
  if (m_readAheadEnd >= int32_t(changes.size())) m_foldersAhead = nullptr;
  std::vector<CSourceReaders::ReadP> submitted = m_readers->submitAll(std::move(work));
  for (size_t i = 0; i < reads.size(); ++i) {
    reads[i].read = submitted[i];
    m_readAhead.emplace(indexes[i], std::move(reads[i]));
  }
}

CFolderBackupManager::FolderReadsAhead::~FolderReadsAhead() {
  try {
    for (auto& [name, r] : reads) readers->drop(r.read);
  } catch (const std::exception&) {
    basq::onExceptionInDestructorIgnored("strx::CFolderBackupManager::FolderReadsAhead");
  }
}

void CFolderBackupManager::takeFolderReadsAhead(std::unique_ptr<FolderReadsAhead> ahead) {
  if (ahead && m_readers && ahead->readers.get() == m_readers.get() && ahead->folderPath == m_folderPath.getPath() &&
      m_state == GoToNextChange && m_currChangeIndex < 0)
    m_foldersAhead = std::move(ahead);
}

int CFolderBackupManager::roomForFoldersAhead(int aheadElsewhere) const {
  if (!m_readers || !m_itemsLikelyNew || !m_folderDiff || m_state == Done || m_state == EndingInOrder) return 0;
  if (m_readAheadEnd < int32_t(m_folderDiff->getChanges().size()) || m_currChangeIndex < 0) return 0;
  const int room = readAheadWindow() - int(m_readAhead.size()) - aheadElsewhere;
  // Refilled by halves, as this folder's own window is.
  return room >= readAheadWindow() / 2 ? room : 0;
}

// The same reads, in the same order, as a manager of that folder makes when
// none of its items were stored before: its diff then finds every listed
// item changed.
std::unique_ptr<CFolderBackupManager::FolderReadsAhead> CFolderBackupManager::readFolderAhead(
    const CBackupPath& folder, const CFolderContents& contents, int maxReads, int64_t keptElsewhere) const {
  if (!m_readers || maxReads <= 0) return nullptr;
  CFolderDiff diff(contents, nullptr, false);
  diff.sortChanges();
  const int64_t maxSize =
      m_params->getMaxHeldPartBytes() >= 0 ? kMaxOnceReadStreamSize : int64_t(m_params->getMaxBatchStreamSize());
  std::unique_ptr<FolderReadsAhead> ahead(new FolderReadsAhead());
  ahead->folderPath = folder.getPath();
  ahead->readers = m_readers;
  int64_t kept = keptElsewhere;
  for (const auto& [index, r] : m_readAhead) kept += r.keptSize;
  std::vector<String> names;
  std::vector<ReadAhead> reads;
  std::vector<std::function<void()>> work;
  for (const CFolderDiff::Change& change : diff.getChanges()) {
    if (int(reads.size()) >= maxReads) break;
    const int64_t size = change.item.getSize();
    if (change.changeType != CFolderDiff::changeChanged || change.item.getType() != basq::IFileInfoBase::typeFile ||
        size > maxSize)
      continue;
    const bool keepWhole = maxSize > m_params->getMaxBatchStreamSize() && size > m_params->getMaxBatchStreamSize() &&
                           size <= kMaxReadAheadContentSize && kept + size <= kMaxReadAheadContentBytes;
    work.emplace_back();
    reads.push_back(makeReadAhead(folder.cloneAddBackupPathComponent(change.item.getName()), change.item, keepWhole,
                                  work.back()));
    kept += reads.back().keptSize;
    names.push_back(change.item.getName());
  }
  if (reads.empty()) return nullptr;
  // Behind whatever the folder at hand hands in meanwhile (its own reads,
  // the hashing of its large files).
  std::vector<CSourceReaders::ReadP> submitted = m_readers->submitAll(std::move(work), true);
  for (size_t i = 0; i < reads.size(); ++i) {
    reads[i].read = submitted[i];
    ahead->keptSize += reads[i].keptSize;
    ahead->reads.emplace(names[i], std::move(reads[i]));
  }
  return ahead;
}

// The hasher read ahead for the current change, when the file stood still
// from the walk's look through its read; info is then what the reader
// found after the read.
P<CFileHasher> CFolderBackupManager::takeReadAhead(P<IBackupFileInfo>& info) {
  auto it = m_readAhead.find(m_currChangeIndex);
  if (it == m_readAhead.end()) return nullptr;
  ReadAhead r = std::move(it->second);
  m_readAhead.erase(it);
  if (m_readers->take(r.read)) return nullptr;
  if (!r.seen->after) return nullptr;
  info = r.seen->after;
  m_readInfo = info;
  m_keptForChange = std::move(r.kept);
  return std::move(r.seen->hasher);
}

void CFolderBackupManager::giveBackReads(bool now) {
  if (!m_readers) return;
  // Content kept whole counts against the run's bound until it is let go:
  // that goes here, at once, as the charge ends.
  if (m_readInfo) m_spentReads.push_back(std::move(m_readInfo));
  if (m_hasherRead && m_fileHasher && m_keptForChange.isEmpty()) m_spentReads.push_back(std::move(m_fileHasher));
  m_hasherRead = false;
  // Chosen: a hand-over every 16 things (8 files), a lock of the readers' each.
  if (now || m_spentReads.size() >= 16) m_readers->giveBack(m_spentReads);
}

void CFolderBackupManager::dropReadAheadUpTo(int32_t changeIndex) {
  while (!m_readAhead.empty() && m_readAhead.begin()->first <= changeIndex) {
    m_readers->drop(m_readAhead.begin()->second.read);
    m_readAhead.erase(m_readAhead.begin());
  }
}

void CFolderBackupManager::workHashingFile() {
  if (m_fileHasher->isFinished()) {
    m_state = GoToNextStream;
    m_currStreamIndex = -1;
  } else {
    m_fileHasher->work();
  }
}

void CFolderBackupManager::workFinishChange_Unchanged() {
  settleRecords();
  addPreviousEntry(m_currItemPath, m_currItemPathID, m_nodeID, m_itemHadError);
  m_state = DoneWithCurrChange;
}

void CFolderBackupManager::workFinishChange_CopyInfoFromHardLinkedObjectFromThisRun() {
  settleRecords();
  const basq::CTime startTime = m_itemMetaInfo.getBackupStartTime();
  if (!m_db->loadItemInfo(m_hardLinkTargetPathID, m_itemMetaInfo))
    throw basq::CError(
        u"Internal error in CFolderBackupManager: Found hard link to object backed up in this run, but the "
        u"information for that object is not in the history database.");
  m_db->loadStreamInfos(m_hardLinkTargetPathID, m_streamInfos);
  initIndexDataFromDBInfo();
  const basq::CTime endTime = basq::CTime::now();
  m_itemMetaInfo.setBackupStartTime(startTime);
  m_itemMetaInfo.setHadError(m_itemHadError);
  m_itemMetaInfo.setBackupEndTime(endTime);
  // The database first, in a transaction of the item's own, the entry last.
  CBackupStateDB::CItemTransaction transaction(*m_db);
  m_db->copyAllInfo(m_currItemPathID, m_hardLinkTargetPathID, startTime, endTime, m_itemHadError);
  addIndexEntry(m_currChangeType != CFolderDiff::changeUnchanged, true);
  transaction.commit();
  m_state = DoneWithCurrChange;
}

// The item goes on to the next change at once; its records follow its
// pieces (recordInOrder).
void CFolderBackupManager::workFinishChange_Diffed() {
  m_itemMetaInfo.setBackupEndTime(basq::CTime::now());
  m_itemMetaInfo.setHadError(m_itemHadError);
  recordInOrder(currentItemRecord());
  // Its part failures are its record's now.
  m_partOutcomes.clear();
  setState(GoToNextChange);
}

void CFolderBackupManager::workDoneWithCurrChange() {
  completeItem(m_currChangeIndex, m_currChangeType, m_currItemPathID, m_nodeID, m_itemHadError);
  setState(GoToNextChange);
}

CFolderBackupManager::ItemRecord CFolderBackupManager::currentItemRecord() const {
  ItemRecord r;
  r.changeIndex = m_currChangeIndex;
  r.changeType = m_currChangeType;
  r.path = m_currItemPath;
  r.pathID = m_currItemPathID;
  r.nodeID = m_nodeID;
  r.hadError = m_itemHadError;
  r.metaInfo = m_itemMetaInfo;
  r.changeTime = m_itemChangeTime;
  r.streamInfos = m_streamInfos;
  r.blockHashInfos = m_blockHashInfos;
  r.partOutcomes = m_partOutcomes;
  return r;
}

// Behind the workers' pieces only where it must be: behind its own pieces
// still in flight, or behind a record that waits for its own. An item kept
// in a data batch, or whose data item was there already, is written at
// once, so a folder of such items never waits for the sealing of the
// batches before it.
void CFolderBackupManager::recordInOrder(ItemRecord record) {
  bool waits = recordsInFlight() > 0;
  for (const std::shared_ptr<const CDataItemCreator::PartOutcome>& outcome : record.partOutcomes)
    if (outcome->uncommitted > 0) waits = true;
  if (!waits) {
    recordDiffedItem(record);
    return;
  }
  auto r = std::make_shared<ItemRecord>(std::move(record));
  m_workers->submitRecord([this, alive = m_alive, r] {
    if (*alive) recordDiffedItem(*r);
  });
}

void CFolderBackupManager::orderRecordsBehind(CDataItemCreator& creator) {
  if (m_workers) creator.leaveCommitsToCaller();
  m_partOutcomes.push_back(creator.partOutcome());
}

void CFolderBackupManager::recordDiffedItem(ItemRecord& r) {
  try {
    for (const std::shared_ptr<const CDataItemCreator::PartOutcome>& outcome : r.partOutcomes)
      if (outcome->failure) std::rethrow_exception(outcome->failure);
    storeDiffedItem(r);
  } catch (const std::exception& e) {
    if (stopsRunFromRecord(e)) throw;
    logItemError(*reportItemError(e, r.path, r.changeIndex), r.path, false);
    r.hadError = true;
    try {
      addPreviousEntry(r.path, r.pathID, r.nodeID, true);
    } catch (const std::exception& again) {
      if (stopsRunFromRecord(again)) throw;
      logItemError(*reportItemError(again, r.path, r.changeIndex), r.path, true);
      return;
    }
  }
  completeItem(r.changeIndex, r.changeType, r.pathID, r.nodeID, r.hadError);
}

void CFolderBackupManager::completeItem(int32_t changeIndex, int32_t changeType, int64_t pathID, int64_t nodeID,
                                        bool hadError) {
  if (!hadError && nodeID != -1) m_runManager->onNodeSuccessfullyBackedUp(nodeID, pathID);
  const CFolderDiff::Change& change = m_folderDiff->getChanges()[size_t(changeIndex)];
  // An item stored again only to move its data is unchanged all the same.
  const bool restored = std::find(m_restoredChanges.begin(), m_restoredChanges.end(), int64_t(changeIndex)) !=
                        m_restoredChanges.end();
  if (change.changeType == CFolderDiff::changeChanged && !restored)
    m_stats.getChangedCountValues().add(change.item.getType(), 1);
  if (m_reportWriter && !hadError) {
    CBackupReportFolderItemEntry::BackupItemStatus status = CBackupReportFolderItemEntry::Changed;
    if (changeType == CFolderDiff::changeUnchanged || restored) {
      status = CBackupReportFolderItemEntry::Unchanged;
    } else if (changeType != CFolderDiff::changeChanged) {
      basq::logError(u"Internal error: CFolderBackupManager::completeItem has unexpected change type " +
                     basq::toString(changeType) + u". Logging in report as 'changed'.");
    }
    m_reportWriter->logFolderItem(status, m_folderPath, change.item, nullptr);
  }
}

void CFolderBackupManager::settleRecords() {
  if (recordsInFlight() > 0) m_workers->commitAll();
}

// ---- streams

void CFolderBackupManager::workGoToNextStream() {
  // The old data is that of this stream's own previous version: a builder
  // kept from the file's last stream would diff against another stream.
  m_oldDataInfoBuilder = nullptr;
  m_dataItemCreator = nullptr;
  m_currInputStream = nullptr;
  m_differ = nullptr;
  dropOnceRead();
  ++m_currStreamIndex;
  m_reopenInputStream = false;
  m_savedStreamPosition = -1;
  m_errorStreamPosition = -1;
  m_errorStreamHandedOver = false;
  const basq::TArray<CFileHasher::StreamInfo>& infos = m_fileHasher->getStreamInfos();
  if (size_t(m_currStreamIndex) < infos.size()) {
    m_currStreamName = infos[size_t(m_currStreamIndex)].name;
    initiateHandleCurrStream();
  } else {
    m_state = FinishChange_Diffed;
  }
}

void CFolderBackupManager::initiateHandleCurrStream() {
  const CFileHasher::StreamInfo& h = m_fileHasher->getStreamInfos()[size_t(m_currStreamIndex)];
  CBackupStateDB::StreamInfo stored;
  // A deferred stream is read (and found unchanged or not) in DiffStream.
  // Unchanged data is kept only where it was stored under this item's own
  // name: a restore refuses an entry that reads data stored for another
  // (a hard link's other name, which may be gone), so that data is stored
  // again under this one.
  if (!h.deferred && m_db->loadStreamInfo(stored, m_currItemPathID, m_currStreamName) && stored.size == h.size &&
      stored.fullDigest == h.fullDigest && stored.fullDigestID == m_fullDigestID && stored.blockSize == h.blockSize &&
      stored.blockDigestID == m_blockDigestID && keptDataIsOwn(stored) &&
      !(stored.containerType == DataBatchContainer && m_emptiedBatches.count(stored.containerID))) {
    m_streamInfos.add(stored);
    m_blockHashInfos.add(BlockHashInfo{nullptr, false});
    m_state = GoToNextStream;
    return;
  }
  m_state = h.size > int64_t(m_params->getMaxBatchStreamSize()) ? BuildOldDataInfo : AddStreamToBatch;
}

// A data item's ID carries the name it was stored for. A batch holds the
// items of one folder, so one of another folder is another name's; within
// the folder, a path whose point shared another path's backup holds that
// path's records (a mark an earlier version's run may have dropped, which
// the batch's folder still tells where the names' folders differ).
bool CFolderBackupManager::keptDataIsOwn(const CBackupStateDB::StreamInfo& stored) const {
  if (m_itemSharedBackup) return false;
  // A file replaced by another (a copy of the same bytes and time): where
  // another path's point holds the file the records were made for, they may
  // be that path's (its hard link's), whose handling may have dropped this
  // path's point already.
  CFolderIndexMetaInfo recorded;
  if (m_itemMetaInfo.getIDOnVolume() != -1 && m_db->loadItemInfo(m_currItemPathID, recorded) &&
      recorded.getIDOnVolume() != -1 && recorded.getIDOnVolume() != m_itemMetaInfo.getIDOnVolume()) {
    basq::TArray<CBackupStateDB::NodePoint> points;
    m_db->findNodePoints(points, recorded.getPersistentVolumeID(), recorded.getIDOnVolume());
    for (const CBackupStateDB::NodePoint& p : points)
      if (p.pathID != m_currItemPathID) return false;
  }
  if (stored.containerType == DataItemContainer)
    return dataItemStoredForOneOf(CDataItemID(stored.containerID), m_currStreamName, {currentItemName()});
  if (stored.containerType != DataBatchContainer) return true;
  return batchOfOwnFolder(stored.containerID);
}

bool CFolderBackupManager::batchOfOwnFolder(const String& batchID) const {
  try {
    String batchRevision, batchFolder, ownFolder;
    int32_t number = 0;
    int64_t run = 0;
    CDataBatchID(batchID).extractFields(batchRevision, number);
    CFolderRevisionID(batchRevision).extractFields(batchFolder, run);
    CFolderRevisionID(m_folderRevisionID).extractFields(ownFolder, run);
    return batchFolder == ownFolder;
  } catch (const basq::CError&) {
    return false;  // a record of ours that does not read: stored again
  }
}

void CFolderBackupManager::restoreItemsOfSparseBatches() {
  const basq::TArray<CFolderDiff::Change>& changes = m_folderDiff->getChanges();
  struct Use {
    int64_t bytes = 0;
    std::vector<size_t> changes;
  };
  std::map<String, Use> uses;
  basq::TArray<CBackupStateDB::StreamInfo> streams;
  for (size_t i = 0; i < changes.size(); ++i) {
    const CFolderDiff::Change& change = changes[i];
    if (change.changeType != CFolderDiff::changeUnchanged || change.item.getType() != basq::IFileInfoBase::typeFile)
      continue;
    m_db->loadStreamInfos(itemPathID(m_folderPath.cloneAddBackupPathComponent(change.item.getName())), streams);
    for (const CBackupStateDB::StreamInfo& s : streams) {
      if (s.containerType != DataBatchContainer || !batchOfOwnFolder(s.containerID)) continue;
      Use& use = uses[s.containerID];
      use.bytes += s.size;
      if (use.changes.empty() || use.changes.back() != i) use.changes.push_back(i);
    }
  }
  const int64_t sparseBelow = m_params->getPartFinishUncompressedDataSize() / kSparseBatchShare;
  std::vector<std::pair<int64_t, String>> sparse;
  for (const auto& [batchID, use] : uses)
    if (use.bytes < sparseBelow) sparse.emplace_back(use.bytes, batchID);
  if (sparse.size() <= kMaxSparseBatches) return;
  // The fullest first; among equals, by name, so every run chooses alike.
  std::sort(sparse.begin(), sparse.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  std::set<size_t> restored;
  for (size_t k = kSparseBatchesKept; k < sparse.size(); ++k) {
    m_emptiedBatches.insert(sparse[k].second);
    for (size_t i : uses[sparse[k].second].changes) restored.insert(i);
  }
  for (size_t i : restored) {
    m_folderDiff->markUnchangedAsChanged(i);
    m_restoredChanges.add(int64_t(i));
  }
}

void CFolderBackupManager::workAddStreamToBatch() {
  const CFileHasher::StreamInfo& hashed = m_fileHasher->getStreamInfos()[size_t(m_currStreamIndex)];
  const int32_t limit = m_params->getMaxBatchStreamSize();
  // The hasher's read of a small stream is the one stored, with its digest,
  // when it used this batch's block size and digest types.
  const bool reuse = hashed.hasContent && hashed.size <= limit &&
                     hashed.blockSize == m_params->calcBlockSize(hashed.size) &&
                     m_blockDigestType->getID() == m_params->getBlockDigestType()->getID();
  // The hasher's bytes go into the batch as they are, not through a copy.
  const basq::TBuffer<unsigned char>& content = reuse ? *hashed.content : m_batchReadBuffer;
  if (!reuse) {
    ensureFileStreamManagerInitialized();
    P<basq::IInStream> stream = m_fileStreamManager->openStream(m_currStreamName);
    m_batchReadBuffer.setUsed(size_t(limit));
    const int64_t read = stream->readLax(m_batchReadBuffer.getData(), limit);
    m_batchReadBuffer.setUsed(size_t(read));
    if (!stream->isEndOfStream()) {
      // Grown past the batch limit since it was hashed: a data item instead.
      m_batchReadBuffer.clear();
      m_state = BuildOldDataInfo;
      return;
    }
  }
  const int64_t n = int64_t(content.getUsed());
  ensureDataBatchCreatorInitialized();
  CDataBatchID batchID;
  int32_t offset = -1;
  if (reuse)
    m_dataBatchCreator->addData(currentItemName(), m_currStreamName, hashed.content, &batchID, &offset);
  else
    m_dataBatchCreator->addData(currentItemName(), m_currStreamName, content, &batchID, &offset);

  CBackupStateDB::StreamInfo info;
  info.name = m_currStreamName;
  info.size = n;
  info.blockDigestID = m_blockDigestID;
  info.fullDigestID = m_fullDigestID;
  if (reuse) {
    info.blockSize = hashed.blockSize;
    info.fullDigest = hashed.fullDigest;
  } else {
    P<CDiffDataAnalyzer> analyzer(new CDiffDataAnalyzer(m_params->calcBlockSize(n), m_blockDigestType,
                                                        m_params->getFullDigestType(), nullptr));
    analyzer->blockDiffed(0, n, content.getData(), int32_t(n), kNoSecondPiece, 0, kNoOldBlock, kNoOldInfo);
    analyzer->finish();
    info.blockSize = analyzer->getBlockSize();
    info.fullDigest = analyzer->getFullDigestData();
  }
  info.containerType = DataBatchContainer;
  info.containerID = batchID.toString();
  info.batchOffset = offset;
  m_streamInfos.add(info);
  m_writtenKeys.insert(u"B" + batchID.toString());
  m_blockHashInfos.add(BlockHashInfo{nullptr, true});
  if (m_currStreamName != kWinMeta) {
    m_stats.getChangedFullSizeValues().add(currentChange().item.getType(), n);
    m_stats.getChangedDiffSizeValues().add(currentChange().item.getType(), n);
  }
  m_batchReadBuffer.clear();
  m_state = GoToNextStream;
}

void CFolderBackupManager::workBuildOldDataInfo() {
  ensureDataInfoBuilderInitialized();
  if (m_oldDataInfoBuilder->isFinished())
    m_state = DiffStream;
  else
    m_oldDataInfoBuilder->work();
}

void CFolderBackupManager::workDiffStream() {
  if (m_fileHasher->getStreamInfos()[size_t(m_currStreamIndex)].deferred) {
    workReadDeferredStream();
    return;
  }
  if (m_onceCreator) {
    workWriteOnceRead();
    return;
  }
  ensureDataItemCreatorInitialized();
  if (m_dataItemCreator->isInitDone()) {
    ensureFileStreamManagerInitialized();
    ensureCurrStreamInitialized();
    ensureStreamDifferInitialized();
    if (!m_differ->isFinished()) {
      m_differ->work();
      return;
    }
    finishCurrStream(m_dataItemCreator->getDataItemID(), m_dataItemCreator->getDiffDataAnalyzer());
    return;
  }
  switch (m_dataItemCreator->doInit()) {
    case CDataItemCreator::initPending: return;
    case CDataItemCreator::initReady: return;
    case CDataItemCreator::initItemExists:
      ++m_preExistingDataItemCount;
      finishCurrStream(m_dataItemCreator->getDataItemID(), nullptr);
      return;
  }
}

// The one read of a large stream: hashed, diffed against its old data and
// sealed into parts together, the parts held until the digest names the
// item. The creator's digests are the hasher's: the same blocks of the same
// size, the full digest over their digests.
void CFolderBackupManager::workReadDeferredStream() {
  const CFileHasher::StreamInfo& h = m_fileHasher->getStreamInfos()[size_t(m_currStreamIndex)];
  if (!m_onceDiffer) {
    ensureFileStreamManagerInitialized();
    m_onceStream = m_fileStreamManager->openStream(m_currStreamName);
    int64_t maxHeld = m_params->getMaxHeldPartBytes();
    // Beside the pieces in flight: a small share of their bound, the rest
    // waits in the spill file.
    if (m_workers) maxHeld = std::min(maxHeld, m_workers->getMaxBytesInFlight() / 8);
    m_onceCreator = CDataItemCreator::holding(m_storage, m_currItemPath, m_currStreamName, h.size,
                                              m_folderRevisionID, m_oldDataInfoBuilder->getDataItemID(), m_params,
                                              m_workers.get(), maxHeld);
    orderRecordsBehind(*m_onceCreator);
    P<CBackupDataInfo> old = m_oldDataInfoBuilder->getDataInfo();
    m_onceDiffer = new CDiffer(m_onceCreator, m_onceStream, old.get());
    m_onceDiffer->setWorkers(m_workers.get());
    // Past what the readers read whole, they hash the blocks too, in two
    // runs at least, so that one is read and hashed while the one before
    // goes to the sink: this thread has the rest of the run to keep in
    // order, and the readers are idle while it hashes.
    if (h.size > kMaxReadAheadContentSize)
      m_onceDiffer->setBlockHashers(m_readers.get(), m_onceCreator->getDiffDataAnalyzer().get(),
                                    std::min(CDiffer::kDefaultHashRunBytes, (h.size + 1) / 2));
  }
  if (!m_onceDiffer->isFinished()) {
    m_onceDiffer->work();
    return;
  }
  P<CDataItemCreator> creator = m_onceCreator;
  P<CDiffDataAnalyzer> analyzer = creator->getDiffDataAnalyzer();
  const int64_t size = analyzer->getTotalDataSize();
  const int32_t blockSize = h.blockSize;
  m_fileHasher->setDeferredStreamHash(size_t(m_currStreamIndex), size, blockSize, analyzer->getFullDigestData());
  m_onceCreator = nullptr;
  dropOnceRead();
  // The item's own block size follows the size it came to; with another
  // one the held parts are not the ones the item's diff would make.
  if (creator->holdsAll() && m_params->calcBlockSize(size) == blockSize)
    m_onceCreator = creator;
  else
    creator->abandon();
  initiateHandleCurrStream();
  // A stream found unchanged, or shrunk into the batch limit, goes where it
  // would have, and its item is never announced.
  if (m_state != BuildOldDataInfo)
    dropOnceRead();
  else if (m_onceCreator)
    m_onceCreator->announceHeld();
}

void CFolderBackupManager::workWriteOnceRead() {
  switch (m_onceCreator->doInit()) {
    case CDataItemCreator::initPending: return;
    case CDataItemCreator::initReady:
      finishCurrStream(m_onceCreator->getDataItemID(), m_onceCreator->getDiffDataAnalyzer().get());
      break;
    case CDataItemCreator::initItemExists:
      ++m_preExistingDataItemCount;
      finishCurrStream(m_onceCreator->getDataItemID(), nullptr);
      break;
  }
  // Its held parts are on their way.
  m_onceCreator = nullptr;
  dropOnceRead();
}

// A creator still here when its stream is dropped was not used: what it
// still seals or holds goes nowhere.
void CFolderBackupManager::dropOnceRead() {
  m_onceDiffer = nullptr;
  m_onceStream = nullptr;
  if (m_onceCreator) m_onceCreator->abandon();
  m_onceCreator = nullptr;
}

void CFolderBackupManager::finishCurrStream(const CDataItemID& dataItemID, CDiffDataAnalyzer* analyzer) {
  CBackupStateDB::StreamInfo info;
  info.name = m_currStreamName;
  info.blockDigestID = m_blockDigestID;
  info.fullDigestID = m_fullDigestID;
  info.containerType = DataItemContainer;
  info.containerID = dataItemID.toString();
  info.batchOffset = -1;
  const basq::IFileInfoBase::Type type = currentChange().item.getType();
  if (analyzer) {
    info.size = analyzer->getTotalDataSize();
    info.blockSize = analyzer->getBlockSize();
    info.fullDigest = analyzer->getFullDigestData();
    if (m_currStreamName != kWinMeta) {
      m_stats.getChangedFullSizeValues().add(type, analyzer->getTotalDataSize());
      m_stats.getChangedDiffSizeValues().add(type, analyzer->getChangedDataSize());
    }
  } else {
    P<reliq::IDigestType> blockType, fullType, nameType;
    basq::TBuffer<unsigned char> nameHash;
    dataItemID.extractFields(info.size, info.blockSize, blockType, fullType, info.fullDigest, nameType, nameHash);
    if (m_currStreamName != kWinMeta) m_stats.getChangedFullSizeValues().add(type, info.size);
  }
  m_streamInfos.add(info);
  m_writtenKeys.insert(u"D" + dataItemID.toString());
  m_blockHashInfos.add(BlockHashInfo{analyzer ? analyzer->getBlockHashes() : nullptr, true});
  m_state = GoToNextStream;
}

void CFolderBackupManager::ensureFileStreamManagerInitialized() {
  // The type as the item is recorded, the one its hasher was made with.
  if (!m_fileStreamManager)
    m_fileStreamManager = m_fileSystem->createStreamManager(m_currItemPath, false, m_itemMetaInfo.getType());
}

void CFolderBackupManager::ensureCurrStreamInitialized() {
  if (m_currInputStream) return;
  const CFileHasher::StreamInfo& h = m_fileHasher->getStreamInfos()[size_t(m_currStreamIndex)];
  if (!h.hasContent) {
    m_currInputStream = m_fileStreamManager->openStream(m_currStreamName);
    return;
  }
  // The bytes the hasher kept are the ones its digest describes, read
  // where they are; a stored state keeps the position, and a resumed run
  // reads on from the file.
  m_currInputStream = new basq::CBufferStream(h.content.get());
  // Without old data the differ hands over exactly these bytes in blocks,
  // and their hashes came from the same read.
  if (!m_differ && !m_oldDataInfoBuilder->getDataInfo())
    m_dataItemCreator->getDiffDataAnalyzer()->lendBlockHashes(h.blockHashes.get(), h.blockSize, h.size);
}

void CFolderBackupManager::ensureDataInfoBuilderInitialized() {
  if (!m_oldDataInfoBuilder)
    m_oldDataInfoBuilder =
        new CBackupDataInfoBuilder(new CStateDBStreamHistory(m_db), m_storage, m_currItemPath, m_currStreamName);
}

void CFolderBackupManager::ensureDataItemCreatorInitialized() {
  if (m_dataItemCreator) return;
  ensureDataInfoBuilderInitialized();
  const CFileHasher::StreamInfo& h = m_fileHasher->getStreamInfos()[size_t(m_currStreamIndex)];
  m_dataItemCreator = new CDataItemCreator(m_storage, m_currItemPath, m_currStreamName, h.blockSize, h.fullDigest,
                                           h.size, m_folderRevisionID, m_oldDataInfoBuilder->getDataItemID(), m_params,
                                           m_workers.get());
  orderRecordsBehind(*m_dataItemCreator);
}

void CFolderBackupManager::ensureStreamDifferInitialized() {
  if (!m_differ) {
    P<CBackupDataInfo> old = m_oldDataInfoBuilder->getDataInfo();
    m_differ = new CDiffer(m_dataItemCreator, m_currInputStream, old.get());
    m_differ->setWorkers(m_workers.get());
  }
}

void CFolderBackupManager::ensureDataBatchCreatorInitialized() {
  if (!m_dataBatchCreator)
    m_dataBatchCreator = new CDataBatchCreator(m_storage, m_params, m_folderRevisionID, m_workers.get());
}

}  // namespace strx
