#pragma once
// A backup file system served from a tree of virtual folders; a subclass
// gives the tree (the application-data file systems build theirs from what
// they find). It keeps the real file system the tree's files come from.

#include "strx/VirtualFolder.h"

namespace strx {

class CVirtualFileSystem : public basq::CBase, public virtual IBackupFileSystem {
 public:
  explicit CVirtualFileSystem(IBackupFileSystem* realFileSystem) : m_realFileSystem(realFileSystem) {}
  CVirtualFileSystem(const CVirtualFileSystem& o) = default;

  // The tree's root; null while there is none (every path then reads as
  // missing).
  virtual basq::P<IVirtualFolder> getRoot() = 0;

  bool waitInitialized(int timeoutMillis) override;
  // CFileSystemError (not found) for a path outside the tree.
  basq::P<IFileStreamManager> createStreamManager(const CBackupPath& path, bool followSymLinks,
                                                  basq::IFileInfoBase::Type seen) override;
  basq::P<IFileStreamManager> createStreamManagerWithState(basq::CDataInStream& state) override;
  int64_t tryGetTemporaryVolumeID(const CBackupPath& path, bool followSymLinks) override;
  void tryGetFileIDs(const CBackupPath& path, bool followSymLinks, int64_t& volumeID, int64_t& fileID) override;
  // A path outside the tree reads as type 0 (unknown).
  basq::P<IBackupFileInfo> getFileInfo(const CBackupPath& path, bool followSymLinks) override;
  basq::P<IBackupFileSystemIterator> createIterator() override;

  basq::P<CVirtualFileObject> findNode(const CBackupPath& path);
  const basq::P<IBackupFileSystem>& getRealFileSystem() const { return m_realFileSystem; }

 private:
  basq::P<IBackupFileSystem> m_realFileSystem;
};

}  // namespace strx
