#include "strx/VirtualFileSystem.h"

#include "basq/Error.h"
#include "strx/BackupFileInfo.h"
#include "strx/FolderQueueIterator.h"

namespace strx {

using basq::P;

namespace {

class CVirtualFileSystemIterator : public CFolderQueueIterator {
 public:
  explicit CVirtualFileSystemIterator(CVirtualFileSystem* owner) : m_owner(owner) {}

 protected:
  Listing listFolder(const CBackupPath& folder) override {
    P<CVirtualFileObject> node = m_owner->findNode(folder);
    if (!node || node->getType() != basq::IFileInfoBase::typeFolder)
      throw basq::CFileSystemError(basq::CFileSystemError::notFound, "No such virtual folder: " + folder.getPath());
    Listing out;
    for (const P<CVirtualFileObject>& child : node->listChildren()) out.push_back(child);
    return out;
  }

 private:
  P<CVirtualFileSystem> m_owner;
};

}  // namespace

P<CVirtualFileObject> CVirtualFileSystem::findNode(const CBackupPath& path) {
  P<IVirtualFolder> root = getRoot();
  if (!root) return nullptr;
  CUniversalPath rootPath(root->getBackupPath().getPath());
  if (!rootPath.isAncestorOf(path)) return nullptr;
  return root->find(CUniversalPath(path.getPath()));
}

bool CVirtualFileSystem::waitInitialized(int timeoutMillis) {
  return !m_realFileSystem || m_realFileSystem->waitInitialized(timeoutMillis);
}

// A virtual node knows what it is; its file's real system looks as before.
P<IFileStreamManager> CVirtualFileSystem::createStreamManager(const CBackupPath& path, bool followSymLinks,
                                                              basq::IFileInfoBase::Type) {
  P<CVirtualFileObject> node = findNode(path);
  if (!node)
    throw basq::CFileSystemError(basq::CFileSystemError::notFound, "No such virtual file: " + path.getPath());
  return node->createStreamManager(followSymLinks);
}

P<IFileStreamManager> CVirtualFileSystem::createStreamManagerWithState(basq::CDataInStream& state) {
  if (!m_realFileSystem) throw basq::CError("Internal error: virtual file system without a real file system");
  return m_realFileSystem->createStreamManagerWithState(state);
}

int64_t CVirtualFileSystem::tryGetTemporaryVolumeID(const CBackupPath& path, bool) {
  P<CVirtualFileObject> node = findNode(path);
  return node ? node->tryGetVolumeID() : -1;
}

void CVirtualFileSystem::tryGetFileIDs(const CBackupPath& path, bool, int64_t& volumeID, int64_t& fileID) {
  P<CVirtualFileObject> node = findNode(path);
  volumeID = node ? node->tryGetVolumeID() : -1;
  fileID = node ? node->tryGetID() : -1;
}

P<IBackupFileInfo> CVirtualFileSystem::getFileInfo(const CBackupPath& path, bool) {
  if (P<CVirtualFileObject> node = findNode(path)) return node;
  P<CBackupFileInfo> missing(new CBackupFileInfo());
  missing->setBackupPath(path);
  return missing;
}

P<IBackupFileSystemIterator> CVirtualFileSystem::createIterator() {
  return P<IBackupFileSystemIterator>(new CVirtualFileSystemIterator(this));
}

}  // namespace strx
