/*
 * Walks a queue of folders one listing at a time and hands out the items through next() and the
 * item getters. listFolder() fills the listing when the previous one is used up. If it throws,
 * m_failed stays set, and the caller can go on with the following folder.
 */
#include "strx/FolderQueueIterator.h"

#include "basq/Error.h"
#include "strx/BackupFileInfo.h"

namespace strx {

bool CFolderQueueIterator::next() {
  m_onItem = false;
  // A loop, not an if: an empty folder yields no items, so the next one in the queue is tried.
  while (m_next >= m_items.size()) {
    if (m_queue.empty()) return false;
    m_current = m_queue.front();
    m_queue.pop_front();
    m_items.clear();
    m_refused.clear();
    m_next = 0;
    m_failed = true;
    m_items = listFolder(m_current);
    m_failed = false;
  }
  // m_next is one past the current item: after the first successful call it is 1 and the item is
  // m_items[0].
  ++m_next;
  m_onItem = true;
  return true;
}

void CFolderQueueIterator::skipErrorFolder() {
  if (!m_failed) return;
  m_failed = false;
  m_items.clear();
  m_next = 0;
}

IBackupFileInfo& CFolderQueueIterator::item() {
  if (!m_onItem) throw basq::CBadStateError("Iterator does not point to any item.");
  return *m_items[m_next - 1];
}

basq::IFileInfoBase::Type CFolderQueueIterator::getItemType(bool followSymLinks) {
  return getItemInfo(followSymLinks)->getType();
}

basq::P<IBackupFileInfo> CFolderQueueIterator::getItemInfo(bool followSymLinks) {
  // Called just for its check, which throws when there is no current item; without it m_next - 1
  // could wrap around at 0.
  item();
  basq::P<IBackupFileInfo>& info = m_items[m_next - 1];
  return followSymLinks && info->getType() == basq::IFileInfoBase::typeSymLink ? followLink(info) : info;
}

CFolderQueueIterator::Listing listFolderOf(IBackupFileSystem& fileSystem, const CBackupPath& folder,
                                           std::vector<CRefusedBackupItem>* refused) {
  basq::P<IBackupFileSystemIterator> it = fileSystem.createIterator();
  CFolderQueueIterator::Listing out;
  if (!it) return out;
  it->enqueueFolder(folder);
  while (it->next()) {
    out.push_back(it->getItemInfo(false));
  }
  // Asked after the loop, once the folder is read through. If the iterator stands on another
  // folder, the caller's list stays untouched.
  if (refused && it->getCurrentFolderPath() == folder) *refused = it->getRefusedItems();
  return out;
}

}  // namespace strx
