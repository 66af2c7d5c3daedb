#pragma once
// Base of the file-system proxies: forwards every operation to a wrapped
// backup file system, after waiting without limit for this object's own
// waitInitialized (so a derived class's readiness rules apply to all of
// them). A derived class sets the wrapped file system before use.

#include "strx/BackupFileSystemInterfaces.h"

namespace strx {

class CFileSystemProxyBase : public basq::CBase, public virtual IBackupFileSystem {
 public:
  CFileSystemProxyBase() = default;
  explicit CFileSystemProxyBase(IBackupFileSystem* wrapped) : m_fileSystem(wrapped) {}

  bool waitInitialized(int timeoutMillis) override;
  basq::P<IFileStreamManager> createStreamManager(const CBackupPath& path, bool followSymLinks,
                                                  basq::IFileInfoBase::Type seen) override;
  basq::P<IFileStreamManager> createStreamManagerWithState(basq::CDataInStream& state) override;
  int64_t tryGetTemporaryVolumeID(const CBackupPath& path, bool followSymLinks) override;
  void tryGetFileIDs(const CBackupPath& path, bool followSymLinks, int64_t& volumeID, int64_t& fileID) override;
  basq::P<IBackupFileInfo> getFileInfo(const CBackupPath& path, bool followSymLinks) override;
  basq::P<IBackupFileSystemIterator> createIterator() override;

 protected:
  void setFileSystem(IBackupFileSystem* fileSystem) { m_fileSystem = fileSystem; }
  const basq::P<IBackupFileSystem>& getFileSystem() const { return m_fileSystem; }

 private:
  IBackupFileSystem& wrapped();
  basq::P<IBackupFileSystem> m_fileSystem;
};

}  // namespace strx
