/*
 * Forwards file system calls to the object held in m_fileSystem, so a derived class overrides just
 * the calls it wants to change. Apart from waitInitialized itself, each public call first waits
 * until the wrapped file system is ready and then passes its arguments on unchanged. No result is
 * cached here.
 */
#include "strx/FileSystemProxyBase.h"

#include "basq/Error.h"

namespace strx {

// The forwarding methods reach their target through here, so a call made before a file system is
// set ends in a CError, not in a null dereference.
IBackupFileSystem& CFileSystemProxyBase::wrapped() {
  if (!m_fileSystem) throw basq::CError("Internal error: file system proxy has no file system");
  return *m_fileSystem;
}

bool CFileSystemProxyBase::waitInitialized(int timeoutMillis) { return wrapped().waitInitialized(timeoutMillis); }

basq::P<IFileStreamManager> CFileSystemProxyBase::createStreamManager(const CBackupPath& path, bool followSymLinks,
                                                                      basq::IFileInfoBase::Type seen) {
  // An exception from the wait leaves this method before the wrapped file system is asked for
  // anything.
  waitInitialized(-1);
  return wrapped().createStreamManager(path, followSymLinks, seen);
}

basq::P<IFileStreamManager> CFileSystemProxyBase::createStreamManagerWithState(basq::CDataInStream& state) {
  waitInitialized(-1);
  return wrapped().createStreamManagerWithState(state);
}

int64_t CFileSystemProxyBase::tryGetTemporaryVolumeID(const CBackupPath& path, bool followSymLinks) {
  waitInitialized(-1);
  return wrapped().tryGetTemporaryVolumeID(path, followSymLinks);
}

void CFileSystemProxyBase::tryGetFileIDs(const CBackupPath& path, bool followSymLinks, int64_t& volumeID,
                                         int64_t& fileID) {
  waitInitialized(-1);
  wrapped().tryGetFileIDs(path, followSymLinks, volumeID, fileID);
}

basq::P<IBackupFileInfo> CFileSystemProxyBase::getFileInfo(const CBackupPath& path, bool followSymLinks) {
  waitInitialized(-1);
  return wrapped().getFileInfo(path, followSymLinks);
}

basq::P<IBackupFileSystemIterator> CFileSystemProxyBase::createIterator() {
  waitInitialized(-1);
  return wrapped().createIterator();
}

}  // namespace strx
