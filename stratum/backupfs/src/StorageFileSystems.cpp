#include "strx/StorageFileSystems.h"

#include "basq/LocalFileSystem.h"
#include "basq/Log.h"
#include "skyvault/GoogleDriveFileSystem.h"
#include "skyvault/DropBoxFileSystem.h"
#include "skyvault/WebDAVFileSystem.h"
#include "strx/AppConfig.h"
#include "strx/BackupFileSystemInterfaces.h"
#include "strx/VirtualFolder.h"

#include <utility>
#include <vector>

namespace strx {

namespace {

const char* const kSchemes[] = {"file",          "dropbox",
                                "googledrive",   "onedrive",
                                "onedrivegraph", "onedrivegraphbusiness",
                                "http",          "https",
                                nullptr};

}  // namespace

const char* const* getBackupFileSystemSchemes() { return kSchemes; }

basq::P<basq::IFileSystem> createFileSystemForBackup() {
  basq::P<CAppConfig> config = CAppConfig::get();
  return createFileSystemForBackup(*config);
}

basq::P<basq::IFileSystem> createFileSystemForBackup(const CAppConfig& config) {
  basq::P<basq::CFileSystemHub> hub(new basq::CFileSystemHub());
  hub->registerFileSystem("file", basq::P<basq::CFileSystem>(new basq::CFileSystem()).get());
  if (config.getBackupLocationURISchemeSupported("dropbox")) {
    basq::P<skyvault::CDropBoxFileSystem> dropBox(
        new skyvault::CDropBoxFileSystem(config.getOAuthProxyBaseURI(), config.getOAuthAppID()));
    dropBox->setServiceHosts(config.getDropBoxAPIHost(), config.getDropBoxContentHost());
    hub->registerFileSystem("dropbox", dropBox.get());
  }
  if (config.getBackupLocationURISchemeSupported("googledrive"))
    hub->registerFileSystem("googledrive", basq::P<basq::IFileSystem>(new skyvault::CGoogleDriveFileSystem(
                                               new skyvault::CRequestRecycler(10), config.getOAuthProxyBaseURI(),
                                               config.getOAuthAppID(), config.getGoogleDriveAPIHost(),
                                               config.getGoogleDriveDownloadHosts()))
                                               .get());
  // One WebDAV file system and one pool of requests serve both schemes.
  basq::P<skyvault::CRequestRecycler> recycler(new skyvault::CRequestRecycler(10));
  basq::P<skyvault::CWebDAVFileSystem> webdav(new skyvault::CWebDAVFileSystem(recycler.get()));
  for (const char* scheme : {"http", "https"})
    if (config.getBackupLocationURISchemeSupported(scheme)) hub->registerFileSystem(scheme, webdav.get());
  // The other cloud file systems are not part of this build: an enabled
  // scheme is left unserved, so the hub refuses its locators with "No file
  // system serves the URI scheme".
  for (const char* const* scheme = kSchemes + 1; *scheme; ++scheme) {
    const basq::String name(*scheme);
    if (name != "googledrive" && name != "dropbox" && name != "http" && name != "https" && config.getBackupLocationURISchemeSupported(*scheme))
      basq::logWarning("The backup location scheme '" + name + "' is enabled, but this build has no file system for it");
  }
  return hub;
}

void createVirtualCopyOfFileSystemContents(CVirtualFolder* target, IBackupFileSystem* fileSystem,
                                           const CBackupPath& root) {
  basq::P<IBackupFileSystemIterator> iterator = fileSystem->createIterator();
  std::vector<std::pair<CBackupPath, basq::P<CVirtualFolder>>> work;
  work.emplace_back(root, basq::P<CVirtualFolder>(target));
  while (!work.empty()) {
    auto [path, folder] = std::move(work.back());
    work.pop_back();
    iterator->enqueueFolder(path);
    while (iterator->next()) {
      if (iterator->getItemType(false) == basq::IFileInfoBase::typeFolder) {
        basq::P<CVirtualFolder> sub = folder->newFolder(iterator->getItemBackupName());
        work.emplace_back(iterator->getItemBackupPath(), sub);
      } else {
        createVirtualFileFromFileSystemIterator(folder.get(), fileSystem, iterator.get());
      }
    }
  }
}

basq::P<CVirtualFile> createVirtualFileFromFileSystemIterator(CVirtualFolder* folder, IBackupFileSystem* fileSystem,
                                                              IBackupFileSystemIterator* iterator) {
  return folder->newFile(iterator->getItemBackupName(), fileSystem, iterator->getItemBackupPath());
}

}  // namespace strx
