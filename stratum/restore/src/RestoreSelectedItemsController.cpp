/*
 * Restores only what the user selected, by steering the base controller through a queue of
 * folders. The constructor finds the topmost selected folders, has the path generator give them
 * destinations and queues them as to-dos. workGoToNextFolder then takes one to-do at a time and
 * opens that folder's index files, and workGoToNextItem filters the entries against the selection
 * tree and queues the subfolders that are to be restored. Paths and URIs are held as IDs of two
 * in-memory databases, so a to-do stays small.
 */
#include "strx/RestoreSelectedItemsController.h"

#include "basq/Error.h"
#include "basq/Log.h"
#include "strx/BackupParams.h"
#include "strx/CompressEncrypt.h"
#include "strx/RestoreNames.h"

namespace strx {

namespace {
// The restore's databases are opened with 10 s; in memory no other connection ever holds a lock.
constexpr int32_t kBusyTimeoutMillis = 10000;

// The item's sub-items lead the choice: one of them is selected itself.
bool hasDirectlySelectedSubItem(CBackupItem* item) {
  for (int32_t i = 0; i < item->getSubItemCount(); ++i) {
    CBackupItem::Selected s = item->getSubItem(i)->getSelected();
    if (s == CBackupItem::SelectedAll || s == CBackupItem::SelectedSelfAndSomeSubItems) return true;
  }
  return false;
}
}  // namespace

CRestoreSelectedItemsController::CRestoreSelectedItemsController(
    IReadOnlyBackupStorage* storage, reliq::CPasswordKeyCache* keyCache, basq::IFileSystem* destFileSystem,
    const basq::CURI& destFolderURI, CBackupItem* selectionBaseItem, reliq::ICipher* cipher,
    const basq::CTime& ignoreStartTime, bool includeUnlistedItems)
    : CRestoreAllController(storage, keyCache, destFileSystem, destFolderURI, ignoreStartTime),
      m_pathDatabase(new CBackupPathDatabase(u":memory:", kBusyTimeoutMillis)),
      m_uriDatabase(new CURIDatabase()),
      m_cipher(cipher ? basq::P<reliq::ICipher>(cipher) : CBackupParams().getIDCipher()),
      m_includeUnlistedItems(includeUnlistedItems) {
  basq::TArray<CBackupPath> roots;
  for (int32_t i = 0; i < selectionBaseItem->getSubItemCount(); ++i) {
    basq::P<CBackupItem> sub = selectionBaseItem->getSubItem(i);
    // The check comes before the selection test, so a non-folder directly below the base item is
    // refused even when it is not selected. An unknown type passes.
    if (sub->getType() != basq::IFileInfoBase::typeUnknown && sub->getType() != basq::IFileInfoBase::typeFolder)
      throw basq::CInvalidArgError("CRestoreSelectedItemsController constructor",
                                   "the base item contains a non-folder item ('" + sub->getName() + "' type " +
                                       basq::toString(static_cast<int64_t>(sub->getType())) + ")");
    if (sub->getSelected() != CBackupItem::SelectedNone) addSourceRootFolders(sub.get(), roots);
  }
  // The generator needs all roots at once, because a group's common ancestor depends on each of
  // them. That is why the to-dos are added in a second pass.
  m_rootDestPathGenerator = new CRestoreRootDestPathGenerator(destFolderURI, roots);
  for (int32_t i = 0; i < selectionBaseItem->getSubItemCount(); ++i) {
    basq::P<CBackupItem> sub = selectionBaseItem->getSubItem(i);
    if (sub->getSelected() != CBackupItem::SelectedNone) addToDosFromRootItem(sub.get());
  }
}

// Walks the tree as the constructor does, but without its type check, and queues nothing.
std::vector<CBackupPath> CRestoreSelectedItemsController::selectedFolders(CBackupItem* selectionBaseItem) {
  basq::TArray<CBackupPath> roots;
  for (int32_t i = 0; i < selectionBaseItem->getSubItemCount(); ++i) {
    basq::P<CBackupItem> sub = selectionBaseItem->getSubItem(i);
    if (sub->getSelected() != CBackupItem::SelectedNone) addSourceRootFolders(sub.get(), roots);
  }
  return std::vector<CBackupPath>(roots.begin(), roots.end());
}

void CRestoreSelectedItemsController::addSourceRootFolders(CBackupItem* item, basq::TArray<CBackupPath>& paths) {
  switch (item->getSelected()) {
    case CBackupItem::SelectedSomeSubItems:
      // If A holds only B, and B holds the selected folder C, the walk passes through A and stops
      // at B: B has a directly selected sub-item and becomes the root, not C.
      if (!hasDirectlySelectedSubItem(item)) {
        for (int32_t i = 0; i < item->getSubItemCount(); ++i) addSourceRootFolders(item->getSubItem(i).get(), paths);
        return;
      }
      [[fallthrough]];
    case CBackupItem::SelectedAll:
    case CBackupItem::SelectedSelfAndSomeSubItems: paths.add(item->getExternalBackupPath()); return;
    case CBackupItem::SelectedNone: return;
  }
}

// Must stop at the same items as addSourceRootFolders. An item reached only here would ask for the
// destination of a root the generator was not given.
void CRestoreSelectedItemsController::addToDosFromRootItem(CBackupItem* item) {
  switch (item->getSelected()) {
    case CBackupItem::SelectedSomeSubItems:
      if (!hasDirectlySelectedSubItem(item)) {
        for (int32_t i = 0; i < item->getSubItemCount(); ++i) addToDosFromRootItem(item->getSubItem(i).get());
        return;
      }
      [[fallthrough]];
    case CBackupItem::SelectedAll:
    case CBackupItem::SelectedSelfAndSomeSubItems: addToDo(item); return;
    case CBackupItem::SelectedNone: return;
  }
}

void CRestoreSelectedItemsController::addToDo(CBackupItem* item) {
  CBackupPath path = item->getExternalBackupPath();
  // An item marked to be ignored for the destination path adds no folder level of its own: its
  // contents go straight into the destination folder.
  basq::CURI dest = item->getIgnoreForDestPathGeneration() ? m_destFolderURI : newRootDestURI(path);
  if (dest.isEmpty()) {
    basq::logError("Restore: the selected folder '" + path.getPath() + "' has no destination. Passing it over.");
    return;
  }
  ToDo todo;
  todo.pathID = m_pathDatabase->getPathID(path);
  todo.destURIID = m_uriDatabase->getURIID(dest);
  todo.item = item;
  // Only SelectedAll counts as full. For the partial selections, names missing from the selection
  // data are left out unless m_includeUnlistedItems is set.
  todo.fullySelected = item->getSelected() == CBackupItem::SelectedAll;
  m_toDos.add(todo);
}

void CRestoreSelectedItemsController::workInit() { m_state = GoToNextFolder; }

void CRestoreSelectedItemsController::workGoToNextFolder() {
  // The state is left unchanged here and while the root loader works, so later steps come back to
  // this point until both are done. No to-do is taken before that.
  if (!knowEndedRuns()) return;
  // Which roots runs that ended named: a selected one with no index is told.
  if (!m_rootFolderLoader) m_rootFolderLoader = new CRootFolderLoader(m_storage.get(), m_keyCache.get(), m_ignoreStartTime);
  if (!m_rootFolderLoader->isFinished()) {
    m_rootFolderLoader->work();
    return;
  }
  // The selecter was built on the enum's pointer, so it is let go first.
  m_selecter = nullptr;
  m_enum = nullptr;
  if (m_toDos.isEmpty()) {
    m_state = NoMoreFolders;
    return;
  }
  m_currToDo = m_toDos.removeHead();
  // The search position belongs to the sub-items of one folder and starts anew with each to-do.
  m_nextSearchIndex = 0;
  m_currFolderDestURI = m_uriDatabase->getURIFromID(m_currToDo.destURIID);
  CBackupPath path = m_pathDatabase->getPathFromID(m_currToDo.pathID);
  m_currFolderOrigPath = path;
  basq::String encrypted = encryptPath(m_cipher.get(), m_keyCache.get(), path);
  m_enum = m_storage->createFolderBasedFileEnum(encrypted);
  m_selecter = new CRestoreFolderIndexFileSelecter(m_enum.get(), m_ignoreStartTime);
  // The enumeration goes by prefix and may also return other folders' files, so the selecter is
  // held to this one.
  m_selecter->setOnlyFolder(encrypted);
  m_selecter->setEndedRuns(m_endedRuns.getRunIDs());
  CRestoreAllController::workGoToNextFolder();
  // Nothing usable for this folder: the next step takes the next entry.
  if (m_state == NoMoreFolders || m_state == GoToNextFolder) {
    // The path is set again so that it names this folder, whatever the base step left there.
    m_currFolderOrigPath = path;
    m_state = GoToNextFolder;
    reportRootIfNeverReached(path);
  }
}

int32_t CRestoreSelectedItemsController::findSubItem(CBackupItem* item, const basq::String& name) {
  // An entry may sort before the last one matched: the search wraps round.
  int32_t index = item->findSubItemByName(name, m_nextSearchIndex);
  // With m_nextSearchIndex at 5, a miss leads to a second search from 0, of which only a hit at 0
  // to 4 counts.
  if (index < 0 && m_nextSearchIndex > 0) {
    index = item->findSubItemByName(name, 0);
    if (index >= m_nextSearchIndex) index = -1;
  }
  return index;
}

void CRestoreSelectedItemsController::workGoToNextItem() {
  CRestoreAllController::workGoToNextItem();
  if (m_state != AtItem) return;
  basq::P<CFolderIndexReader> reader = m_view->getCurrReader();
  const basq::String& name = reader->getCurrName();
  basq::P<CBackupItem> sub;
  // No item means that the folder lies in a part of the tree the selection data does not list. Its
  // entries are then all taken.
  if (m_currToDo.item) {
    int32_t index = findSubItem(m_currToDo.item.get(), name);
    if (index < 0) {
      if (m_currToDo.item->getSubItemsInitialized() && m_includeUnlistedItems)
        basq::logWarning("Error in CRestoreSelectedItemsController: item with name '" + name +
                         "' not found in selection data.");
      // An unlisted name is kept if its folder is selected as a whole or unlisted items are
      // wanted. Otherwise the entry is skipped, and a folder among them is not queued, which
      // leaves out all below it.
      if (!m_currToDo.fullySelected && !m_includeUnlistedItems) {
        m_state = GoToNextItem;
        return;
      }
    } else {
      sub = m_currToDo.item->getSubItem(index);
      // Entries that come in the order of the sub-items are found from here on without searching
      // the earlier ones again.
      m_nextSearchIndex = index + 1;
      if (sub->getSelected() == CBackupItem::SelectedNone) {
        m_state = GoToNextItem;
        return;
      }
    }
  }
  // A name that cannot be one is reported by the restorer with its entry;
  // nothing below it is queued.
  if (reader->getCurrMetaInfo().getType() == basq::IFileInfoBase::typeFolder && isSafeRestoreName(name)) {
    ToDo todo;
    todo.pathID = m_pathDatabase->getPathID(m_currToDo.pathID, name);
    // An ignored subfolder shares its parent's destination ID, so its contents are merged into the
    // parent's folder.
    todo.destURIID = sub && sub->getIgnoreForDestPathGeneration() ? m_currToDo.destURIID
                                                                   : m_uriDatabase->getURIID(m_currToDo.destURIID, name);
    todo.item = sub;
    // A folder without a sub-item counts as fully selected, so the whole tree below it is
    // restored.
    todo.fullySelected = !sub || sub->getSelected() == CBackupItem::SelectedAll;
    m_toDos.add(todo);
  }
}

}  // namespace strx
