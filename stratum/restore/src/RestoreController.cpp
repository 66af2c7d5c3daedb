#include "strx/RestoreController.h"

#include <algorithm>

#include "basq/Error.h"
#include "basq/Log.h"
#include "strx/BackupParams.h"
#include "strx/CompressEncrypt.h"
#include "strx/EngineErrors.h"
#include "strx/RestoreNames.h"
#include "strx/RestoreTimeKept.h"

namespace strx {

namespace {

int64_t newestRunOf(const basq::TArray<CFolderRevisionParts>& revisions) {
  int64_t newest = -1;
  for (const CFolderRevisionParts& r : revisions) newest = std::max(newest, r.runID);
  return newest;
}

}  // namespace

CRestoreFolderIndexFileSelecter::CRestoreFolderIndexFileSelecter(IFolderBasedFileEnum* fileEnum,
                                                                 const basq::CTime& ignoreStartTime)
    : CFolderBasedFileGrouper(fileEnum), m_ignoreStartTime(ignoreStartTime) {}

bool CRestoreFolderIndexFileSelecter::nextFolder() {
  m_folderError = nullptr;
  while (CFolderBasedFileGrouper::nextFolder()) {
    if (!m_onlyFolder.isEmpty() && getCurrEncryptedFolderPath() != m_onlyFolder) continue;
    m_problems.clear();
    try {
      m_revisions = selectFolderRevisions(getCurrDescs(), m_ignoreStartTime, m_endedRuns, &m_problems, &m_deletedIn);
    } catch (const basq::CError& e) {
      m_revisions.clear();
      m_deletedIn = -1;
      m_folderError = e.clone();
      return true;
    }
    if (!m_revisions.isEmpty() || !m_problems.empty()) return true;
    if (m_deletedIn >= 0 && !m_onlyFolder.isEmpty()) return true;
  }
  m_problems.clear();
  m_revisions.clear();
  m_deletedIn = -1;
  return false;
}

CRestoreAllController::CRestoreAllController(IReadOnlyBackupStorage* storage, reliq::CPasswordKeyCache* keyCache,
                                             basq::IFileSystem* destFileSystem, const basq::CURI& destFolderURI,
                                             const basq::CTime& ignoreStartTime)
    : m_storage(storage),
      m_keyCache(keyCache),
      m_destFileSystem(destFileSystem),
      m_destFolderURI(destFolderURI),
      m_ignoreStartTime(ignoreStartTime),
      m_endedRuns(ignoreStartTime) {
  requireAbsoluteDestFolderURI(destFolderURI, "CRestoreAllController constructor");
}

bool CRestoreAllController::advanceToNextFolder(bool& hasFolder) {
  switch (m_state) {
    case GoToNextFolderIndexPart:
    case DownloadingFolderIndexPart:
    case ReadyForNextItem:
    case AtItem:
    case NoMoreItems:
    case GoToNextItem: m_state = GoToNextFolder; break;
    default: break;
  }
  work();
  if (m_state == NoMoreFolders) {
    hasFolder = false;
    return true;
  }
  if (m_state == ReadyForNextItem) {
    hasFolder = true;
    return true;
  }
  return false;
}

bool CRestoreAllController::advanceToNextItem(bool& hasItem) {
  if (m_state == AtItem || m_state == ReadyForNextItem) m_state = GoToNextItem;
  work();
  if (m_state == AtItem) {
    hasItem = true;
    return true;
  }
  if (m_state == NoMoreItems) {
    hasItem = false;
    return true;
  }
  return false;
}

basq::P<CFolderIndexReader> CRestoreAllController::getCurrItemReader() {
  if (m_state != AtItem || !m_view || !m_view->getCurrReader())
    throw basq::CBadStateError(
        "CRestoreAllController::getCurrItemReader can only be called after successfully advancing to an item.");
  return m_view->getCurrReader();
}

void CRestoreAllController::work() {
  switch (m_state) {
    case Init: workInit(); return;
    case LoadRootFolders: workLoadRootFolders(); return;
    case GoToNextFolder: workGoToNextFolder(); return;
    case GoToNextFolderIndexPart:
    case DownloadingFolderIndexPart: workDownloadingFolderIndexPart(); return;
    case GoToNextItem: workGoToNextItem(); return;
    case ReadyForNextItem:
    case NoMoreFolders:
    case AtItem:
    case NoMoreItems: return;
  }
  throw basq::CError("Internal error: invalid restoreAll controller state.", basq::String(), -1);
}

bool CRestoreAllController::isRootFolder(const CBackupPath& folder) const {
  for (const CBackupPath& root : m_rootFolders)
    if (root.getPath() == folder.getPath()) return true;
  return false;
}

void CRestoreAllController::workInit() {
  m_enum = m_storage->createFolderBasedFileEnum(basq::String());
  m_selecter = new CRestoreFolderIndexFileSelecter(m_enum.get(), m_ignoreStartTime);
  m_state = LoadRootFolders;
}

void CRestoreAllController::workLoadRootFolders() {
  if (!m_rootFolderLoader) m_rootFolderLoader = new CRootFolderLoader(m_storage.get(), m_keyCache.get(), m_ignoreStartTime);
  m_rootFolderLoader->work();
  if (!m_rootFolderLoader->isFinished()) return;
  m_rootFolders.clear();
  for (const CBackupPath& root : m_rootFolderLoader->getRootFolders()) m_rootFolders.add(root);
  m_rootDestPathGenerator = new CRestoreRootDestPathGenerator(m_destFolderURI, m_rootFolders);
  m_rootFolderDestURIs.clear();
  std::vector<int> outer(m_rootFolders.getCount(), -1);
  for (size_t i = 0; i < m_rootFolders.getCount(); ++i) {
    outer[i] = outermostRootAbove(i);
    m_rootFolderDestURIs.add(outer[i] < 0 ? newRootDestURI(m_rootFolders[i]) : basq::CURI());
  }
  // A root below another one (a run may have named a folder of a backed-up
  // tree a root of its own) is part of that tree: it goes where that tree's
  // destination puts it, never beside the tree into an earlier restore.
  for (size_t i = 0; i < m_rootFolders.getCount(); ++i) {
    if (outer[i] < 0) continue;
    const CBackupPath& root = m_rootFolders[static_cast<size_t>(outer[i])];
    const basq::CURI& rootDest = m_rootFolderDestURIs[static_cast<size_t>(outer[i])];
    if (rootDest.isEmpty()) continue;
    try {
      checkRestorePathBelow(m_rootFolders[i], root);
      const CNativePath relative = CUniversalPath(m_rootFolders[i]).cloneCutOffAncestor(root).toRelativeNativePath();
      m_rootFolderDestURIs[i] = appendRestoreRelativePath(rootDest, relative);
    } catch (const basq::CError& e) {
      basq::logError(e, "Restore: the root folder '" + m_rootFolders[i].getPath() + "' has no destination.",
                     basq::String());
    }
  }
  m_state = GoToNextFolder;
}

int CRestoreAllController::outermostRootAbove(size_t index) const {
  const CBackupPath& folder = m_rootFolders[index];
  int found = -1;
  for (size_t i = 0; i < m_rootFolders.getCount(); ++i) {
    const CBackupPath& root = m_rootFolders[i];
    if (i == index || !root.isAncestorOfPath(folder.getPath()) || folder.isAncestorOfPath(root.getPath())) continue;
    if (found < 0 || root.getPath().length() < m_rootFolders[static_cast<size_t>(found)].getPath().length())
      found = static_cast<int>(i);
  }
  return found;
}

bool CRestoreAllController::knowEndedRuns() {
  constexpr int32_t kWaitMillis = 50;
  if (!m_endedRuns.load(m_storage.get(), kWaitMillis)) return false;
  if (m_selecter) m_selecter->setEndedRuns(m_endedRuns.getRunIDs());
  return true;
}

void CRestoreAllController::setFolderReadAhead(basq::IMutex* storageLock, CBatchReadAhead* batches) {
  dropWantedFolder();
  if (m_folderReadAhead) {
    for (const SelectedFolder& f : m_ahead) m_folderReadAhead->drop(f.revisions);
    m_folderReadAhead->stop();
  }
  if (m_view) m_view->setPartSource(nullptr);
  // Folders selected already are taken in order either way.
  m_folderReadAhead = storageLock ? new CFolderReadAhead(m_storage.get(), storageLock, batches) : nullptr;
  if (m_folderReadAhead)
    for (const SelectedFolder& f : m_ahead) m_folderReadAhead->want(f.revisions);
}

CRestoreAllController::SelectedFolder CRestoreAllController::selectNextFolder() {
  SelectedFolder f;
  f.has = m_selecter->nextFolder();
  if (!f.has) return f;
  f.encryptedPath = m_selecter->getCurrEncryptedFolderPath();
  if (const basq::CError* e = m_selecter->getFolderError()) f.folderError = e->clone();
  f.revisions = m_selecter->getSelectedRevisions();
  f.problems = m_selecter->getFolderProblems();
  return f;
}

CRestoreAllController::SelectedFolder CRestoreAllController::takeSelectedFolder() {
  auto ended = [&] { return !m_ahead.empty() && (!m_ahead.back().has || m_ahead.back().enumError); };
  while (m_folderReadAhead && m_ahead.size() <= kFoldersAhead && !ended()) {
    SelectedFolder f;
    try {
      f = selectNextFolder();
    } catch (const CInterruptingError&) {
      throw;
    } catch (const basq::CError& e) {
      // The folders before it are restored first, as without the read-ahead.
      f.enumError = e.clone();
    }
    if (f.has) m_folderReadAhead->want(f.revisions);
    m_ahead.push_back(std::move(f));
  }
  if (m_ahead.empty()) return selectNextFolder();
  SelectedFolder f = std::move(m_ahead.front());
  m_ahead.pop_front();
  if (f.enumError) f.enumError->throwClone();
  return f;
}

void CRestoreAllController::dropWantedFolder() {
  if (m_folderReadAhead && !m_wanted.isEmpty()) m_folderReadAhead->drop(m_wanted);
  m_wanted.clear();
}

void CRestoreAllController::workGoToNextFolder() {
  // A run that had ended by the time keeps every part, also one stored
  // back later: its entries are restored or refused, never left out.
  if (!knowEndedRuns()) return;
  dropWantedFolder();
  // An error of the enumeration itself (a damaged index) would come again
  // at every try: it ends the restore.
  SelectedFolder next = takeSelectedFolder();
  if (m_folderReadAhead && next.has) m_wanted = next.revisions;
  if (const basq::CError* e = next.has ? next.folderError.get() : nullptr) {
    // A folder whose revisions cannot be put together: reported, the others go on.
    CBackupPath folder;
    try {
      folder = decryptPath(next.encryptedPath, *m_keyCache);
    } catch (const basq::CError&) {
    }
    basq::logError(*e, "Restore: passing over the folder '" + folder.getPath() + "'.", basq::String());
    m_reachedFolders.insert(folder.getPath());
    ++m_passedOverFolders;
    if (m_handler) m_handler->onNextFolderError(folder, *e);
    return;
  }
  if (!next.has) {
    reportRootsNeverReached();
    m_state = NoMoreFolders;
    return;
  }
  m_view = nullptr;
  m_walkWhole = false;
  m_currFolderOrigPath = CBackupPath();
  try {
    m_currFolderOrigPath = decryptPath(next.encryptedPath, *m_keyCache);
    m_reachedFolders.insert(m_currFolderOrigPath.getPath());
    initDestPathForCurrFolder();
  } catch (const basq::CError& e) {
    // A folder the storage gives an unreadable or climbing path: passed over.
    basq::logError(e, "Restore: passing over the folder '" + m_currFolderOrigPath.getPath() + "'.", basq::String());
    ++m_passedOverFolders;
    if (m_handler) m_handler->onNextFolderError(m_currFolderOrigPath, e);
    return;
  }
  // Told before its entries: the restore goes on with what the storage holds.
  const int64_t newest = newestRunOf(next.revisions);
  if (next.problems.empty()) {
    if (isReplacedAfterItsLastRevision(m_currFolderOrigPath, newest)) {
      basq::logInfo("Restore: the folder '" + m_currFolderOrigPath.getPath() +
                    "' is not restored: a later run found another item in its place, or none.");
      return;
    }
  }
  for (const basq::String& problem : next.problems) {
    const basq::CFileCorruptedError e("The storage is damaged: " + problem + ".", basq::CProps{{"damage", problem}});
    basq::logError(e, "Restore: the folder '" + m_currFolderOrigPath.getPath() + "' is not restored whole.",
                   basq::String());
    ++m_passedOverFolders;
    if (m_handler) m_handler->onNextFolderError(m_currFolderOrigPath, e);
  }
  m_view = new CFolderIndexView(m_storage.get(), m_keyCache.get(), next.revisions, 50);
  if (m_batchEntries) m_view->setBatchEntrySource(m_batchEntries);
  if (m_folderReadAhead)
    m_view->setPartSource([readAhead = m_folderReadAhead](const CFolderIndexFileID& part) {
      return readAhead->downloadFolderIndexPart(part);
    });
  // As readParent would read it: the same revisions, judged only when the
  // folder has no problems.
  m_walkRead = ParentRead();
  m_walkRead.newestRun = newest;
  m_walkWhole = next.problems.empty();
  m_state = ReadyForNextItem;
}

bool CRestoreAllController::isReplacedAfterItsLastRevision(const CBackupPath& folder, int64_t newestRun) {
  if (isRootFolder(folder)) return false;
  const CBackupPath parent = folder.getParent();
  if (parent.getPath().isEmpty() || parent.getPath() == folder.getPath()) return false;
  auto known = m_replaced.find(folder.getPath());
  if (known != m_replaced.end()) return known->second;
  bool replaced = false;
  const ParentRead& read = readParent(parent);
  // The parent's revision of the folder's own run is the later word where
  // it names only another kind of item there: a run killed after it stored
  // the folder, resumed after the folder became that item, stored the
  // parent again. A deleted parent holds nothing.
  const basq::String& name = folder.getName();
  const bool noFolder = !read.folders.contains(name);
  if (read.deleted || (read.newestRun > newestRun && noFolder) ||
      (read.newestRun == newestRun && noFolder && read.others.contains(name))) {
    replaced = true;
  } else if ((read.newestRun >= 0 || read.indexless) && noFolder && isRootOfEarlierRunsOnly(folder)) {
    // A root of earlier runs only, never named by its parent (a plan that
    // takes a folder's files, not the folder; its parent may have no index
    // at all): the runs restored found it gone, or holding none of those
    // files, and stored nothing of it.
    replaced = true;
  } else if (read.newestRun >= 0) {
    // Below a folder that is not restored, nothing of it is.
    replaced = isReplacedAfterItsLastRevision(parent, read.newestRun);
  }
  m_replaced[folder.getPath()] = replaced;
  return replaced;
}

std::set<basq::String> CRestoreAllController::rootFoldersOf(bool everyRun) {
  // The restored runs' roots are what the walk itself loaded.
  basq::P<CRootFolderLoader> loader = everyRun ? nullptr : m_rootFolderLoader;
  if (!loader || !loader->isFinished()) {
    loader = new CRootFolderLoader(m_storage.get(), m_keyCache.get(), m_ignoreStartTime);
    if (everyRun) loader->setEveryRun();
    while (!loader->isFinished()) loader->work();
  }
  std::set<basq::String> roots;
  for (const CBackupPath& root : loader->getRootFolders()) roots.insert(root.getPath());
  return roots;
}

bool CRestoreAllController::isRootOfEarlierRunsOnly(const CBackupPath& folder) {
  if (!m_restoredRoots) m_restoredRoots = rootFoldersOf(false);
  if (m_restoredRoots->count(folder.getPath())) return false;
  // Only inside what the runs restored back up (a folder the plan no longer
  // names at all, or another plan's, is restored as it was).
  bool inside = false;
  for (const basq::String& root : *m_restoredRoots)
    inside = inside || CBackupPath(root).isAncestorOfPath(folder.getPath());
  if (!inside) return false;
  if (!m_everyRunsRoots) m_everyRunsRoots = rootFoldersOf(true);
  return m_everyRunsRoots->count(folder.getPath()) > 0;
}

const CRestoreAllController::ParentRead& CRestoreAllController::readParent(const CBackupPath& parent) {
  auto known = m_parentsRead.find(parent.getPath());
  if (known != m_parentsRead.end()) return known->second;
  ParentRead& read = m_parentsRead[parent.getPath()];
  const basq::String encrypted = encryptPath(CBackupParams().getIDCipher().get(), m_keyCache.get(), parent);
  CRestoreFolderIndexFileSelecter selecter(m_storage->createFolderBasedFileEnum(encrypted).get(), m_ignoreStartTime);
  selecter.setEndedRuns(m_endedRuns.getRunIDs());
  selecter.setOnlyFolder(encrypted);
  if (!selecter.nextFolder()) {
    read.indexless = true;
    return read;
  }
  if (selecter.getFolderError() || !selecter.getFolderProblems().empty()) return read;
  const basq::TArray<CFolderRevisionParts>& revisions = selecter.getSelectedRevisions();
  if (revisions.isEmpty()) {
    // A parent deleted by a run holds no folders as of that run.
    read.newestRun = selecter.getDeletedIn();
    read.deleted = read.newestRun >= 0;
    read.indexless = !read.deleted;
    return read;
  }
  const int64_t newest = newestRunOf(revisions);
  try {
    CFolderIndexView view(m_storage.get(), m_keyCache.get(), revisions, 50, CFolderIndexView::itemLoaderUse);
    for (;;) {
      bool has = false;
      if (!view.advance(has)) continue;
      if (!has) break;
      read.add(*view.getCurrReader());
    }
  } catch (const basq::CError&) {
    // Its own walk names what it cannot read.
    read.folders.clear();
    read.others.clear();
    return read;
  }
  // Only a parent read whole judges its folders.
  read.compact();
  read.newestRun = newest;
  return read;
}

void CRestoreAllController::reportRootsNeverReached() {
  for (const CBackupPath& root : m_rootFolders) reportRootIfNeverReached(root);
}

void CRestoreAllController::reportRootIfNeverReached(const CBackupPath& root) {
  if (!m_rootFolderLoader || !m_rootFolderLoader->isFinished()) return;
  const int64_t run = m_rootFolderLoader->getLastEndedRunOf(root);
  if (run < 0 || m_reachedFolders.count(root.getPath())) return;
  m_reachedFolders.insert(root.getPath());
  ++m_passedOverFolders;
  const basq::String encrypted = encryptPath(CBackupParams().getIDCipher().get(), m_keyCache.get(), root);
  CRunsEndedBefore ended{basq::CTime()};
  constexpr int32_t kNoLimit = -1;
  ended.load(m_storage.get(), kNoLimit);
  // Its retention is the plan's: any later revision may have let it go.
  const CFolderStateKept kept = judgeFolderStateKept(m_storage.get(), encrypted, m_ignoreStartTime,
                                                     m_endedRuns.getRunIDs(), ended.getRunIDs(), basq::CTimeSpan::invalid());
  if (kept.removed) {
    const basq::CError e("The folder '" + root.getPath() +
                             "' cannot be restored as of this time: the maintenance after later runs removed its "
                             "state of then, as the plan's retention period lets it; the oldest run that keeps it is "
                             "run " + basq::toString(kept.oldestRunID) + ".",
                         basq::String(), -1, basq::CProps{{kStateNotKeptProp, "1"}});
    basq::logError(e, "Restore: passing over the root folder '" + root.getPath() + "'.", basq::String());
    if (m_handler) m_handler->onNextFolderError(root, e);
    return;
  }
  // A run that ended stored an index of each root it could read; without
  // one the restore would leave an empty folder in its place without a word.
  const basq::String damage = "(run " + basq::toString(run) +
                              " named it a root) is not in the storage as of that time (the run could not read "
                              "the folder, or its index was lost); nothing of the folder is restored";
  const basq::CFileCorruptedError e("The storage is damaged: its folder index " + damage + ".",
                                    basq::CProps{{"damage", damage}, {"run", basq::toString(run)}});
  basq::logError(e, "Restore: passing over the root folder '" + root.getPath() + "'.", basq::String());
  if (m_handler) m_handler->onNextFolderError(root, e);
}

void CRestoreAllController::initDestPathForCurrFolder() { m_currFolderDestURI = getDestURIForFolder(m_currFolderOrigPath); }

void CRestoreAllController::workDownloadingFolderIndexPart() { workGoToNextItem(); }

void CRestoreAllController::workGoToNextItem() {
  bool has = false;
  if (!m_view) {
    m_state = NoMoreItems;
    return;
  }
  bool ready = false;
  try {
    ready = m_view->advance(has);
  } catch (...) {
    // What a walk that met an error gave is not the folder's whole.
    m_walkWhole = false;
    throw;
  }
  if (!ready) {
    m_state = DownloadingFolderIndexPart;
    return;
  }
  if (m_walkWhole) {
    if (has) {
      m_walkRead.add(*m_view->getCurrReader());
    } else {
      m_walkRead.compact();
      m_parentsRead.emplace(m_currFolderOrigPath.getPath(), std::move(m_walkRead));
      m_walkWhole = false;
    }
  }
  m_state = has ? AtItem : NoMoreItems;
}

basq::CURI CRestoreAllController::getDestURIForFolder(const CBackupPath& folder) {
  int found = -1;
  for (size_t i = 0; i < m_rootFolders.getCount(); ++i) {
    if (!m_rootFolders[i].isAncestorOfPath(folder.getPath())) continue;
    if (found < 0 || m_rootFolders[i].getPath().length() > m_rootFolders[static_cast<size_t>(found)].getPath().length())
      found = static_cast<int>(i);
  }
  if (found >= 0) {
    const CBackupPath& root = m_rootFolders[static_cast<size_t>(found)];
    const basq::CURI& rootDest = m_rootFolderDestURIs[static_cast<size_t>(found)];
    if (rootDest.isEmpty())
      throw basq::CBadPathError("The root folder '" + root.getPath() + "' has no destination", root.getPath());
    checkRestorePathBelow(folder, root);
    CNativePath relative = CUniversalPath(folder).cloneCutOffAncestor(root).toRelativeNativePath();
    return relative.isEmpty() ? rootDest : appendRestoreRelativePath(rootDest, relative);
  }
  basq::logWarning("Restore: no matching original root path for path '" + folder.getPath() +
                   "' was found. Not using truncated folder names.");
  checkRestorePathBelow(folder, CBackupPath());
  return appendRestoreRelativePath(m_destFolderURI, folder.toRelativeNativePath());
}

basq::CURI CRestoreAllController::newRootDestURI(const CBackupPath& rootFolder) {
  basq::CURI first = m_rootDestPathGenerator->findDestURIForSourceRootPath(rootFolder);
  if (first.isEmpty()) return first;
  basq::CURI uri = first;
  basq::CURI parent = first.getParent();
  basq::String name = first.getName();
  // A link under the name counts as taken, whatever it leads to.
  for (int n = 2; m_destFileSystem->pathExists(uri); ++n) {
    if (isRestoreOfEndedProcessUnfinished(m_destFileSystem.get(), uri) ||
        isRestoreKilledBeforeItsMarker(m_destFileSystem.get(), uri)) {
      basq::logInfo("Restore: finishing the restore a killed process left in '" + uri.toString(true) + "'.");
      break;
    }
    uri = parent << (name + u"#" + basq::toString(n));
  }
  m_destFileSystem->ensureFolderExists(uri, 511);
  // Nothing is written through a link that took the name meanwhile.
  checkNoLinkBelow(m_destFileSystem.get(), m_destFolderURI, uri);
  markRestoreUnfinished(m_destFileSystem.get(), uri);
  m_markedDestURIs.push_back(uri);
  m_rootDestURIs.push_back(uri);
  return uri;
}

CRestoreAllController::~CRestoreAllController() {
  for (const basq::CURI& uri : m_markedDestURIs) releaseRestoreMark(uri);
}

void CRestoreAllController::onRestoreFinished() {
  for (const basq::CURI& uri : m_markedDestURIs) {
    try {
      clearRestoreUnfinished(m_destFileSystem.get(), uri);
    } catch (const basq::CError& e) {
      basq::logWarning(e, "Cannot remove the unfinished-restore marker of '" + uri.toString(true) + "'.");
    }
  }
  m_markedDestURIs.clear();
}

}  // namespace strx
