#pragma once
// The folder-by-folder walk that the backup file systems share: folders
// wait in a queue; each is listed whole when its turn comes, and its items
// are handed out one by one. A listing error is thrown from next(); after
// skipErrorFolder() the walk goes on with the next queued folder.

#include <deque>
#include <utility>
#include <vector>

#include "strx/BackupFileSystemInterfaces.h"

namespace strx {

class CFolderQueueIterator : public basq::CBase, public virtual IBackupFileSystemIterator {
 public:
  using Listing = std::vector<basq::P<IBackupFileInfo>>;

  bool next() override;
  void skipErrorFolder() override;
  CBackupPath getCurrentFolderPath() override { return m_current; }
  basq::IFileInfoBase::Type getItemType(bool followSymLinks) override;
  basq::String getItemBackupName() override { return item().getBackupName(); }
  CBackupPath getItemBackupPath() override { return item().getBackupPath(); }
  basq::P<IBackupFileInfo> getItemInfo(bool followSymLinks) override;
  void enqueueCurrentFolder() override { enqueueFolder(item().getBackupPath()); }
  void enqueueFolder(const CBackupPath& path) override { m_queue.push_back(path); }
  // Those of the folder listed last.
  std::vector<CRefusedBackupItem> getRefusedItems() override { return m_refused; }

 protected:
  // The items of one folder, each with its full backup path; an entry the
  // backup could not give back goes to refuse() instead.
  virtual Listing listFolder(const CBackupPath& folder) = 0;
  void refuse(const basq::String& name, const basq::String& reason) { m_refused.push_back({name, reason}); }
  // The item again, following a symbolic link; the default keeps it.
  virtual basq::P<IBackupFileInfo> followLink(const basq::P<IBackupFileInfo>& item) { return item; }

 private:
  IBackupFileInfo& item();
  std::deque<CBackupPath> m_queue;
  CBackupPath m_current;
  Listing m_items;
  std::vector<CRefusedBackupItem> m_refused;
  size_t m_next = 0;
  bool m_onItem = false;
  bool m_failed = false;
};

// The items of one folder of any backup file system, read through a new
// iterator of it.
CFolderQueueIterator::Listing listFolderOf(IBackupFileSystem& fileSystem, const CBackupPath& folder,
                                           std::vector<CRefusedBackupItem>* refused = nullptr);

}  // namespace strx
