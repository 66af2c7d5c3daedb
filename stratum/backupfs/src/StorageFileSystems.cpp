#include "strx/StorageFileSystems.h"

#include "basq/LocalFileSystem.h"
#include "basq/Log.h"
#include "skyvault/GoogleDriveFileSystem.h"
#include "skyvault/DropBoxFileSystem.h"
#include "skyvault/OneDriveFileSystem.h"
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
  // OneDrive: "onedrive" with the flag off, the Graph schemes with it on;
  // both Graph schemes share one instance when both are enabled.
  auto makeOneDrive = [&](bool graph) {
    return basq::P<skyvault::COneDriveFileSystem>(new skyvault::COneDriveFileSystem(
        new skyvault::CRequestRecycler(10), config.getOAuthProxyBaseURI(), config.getOAuthAppID(), graph,
        config.getUserAgentVendorName(), config.getUserAgentAppName(), config.getVersion()));
  };
  const bool anyOneDrive = config.getBackupLocationURISchemeSupported("onedrive") ||
                           config.getBackupLocationURISchemeSupported("onedrivegraph") ||
                           config.getBackupLocationURISchemeSupported("onedrivegraphbusiness");
  if (anyOneDrive) skyvault::COneDriveFileSystem::setGraphHost(config.getOneDriveGraphHost());
  if (config.getBackupLocationURISchemeSupported("onedrive")) hub->registerFileSystem("onedrive", makeOneDrive(false).get());
  basq::P<skyvault::COneDriveFileSystem> graph;
  if (config.getBackupLocationURISchemeSupported("onedrivegraph")) {
    graph = makeOneDrive(true);
    hub->registerFileSystem("onedrivegraph", graph.get());
  }
  if (config.getBackupLocationURISchemeSupported("onedrivegraphbusiness"))
    hub->registerFileSystem("onedrivegraphbusiness", (graph ? graph : makeOneDrive(true)).get());
  // One WebDAV file system and one pool of requests serve both schemes.
  basq::P<skyvault::CRequestRecycler> recycler(new skyvault::CRequestRecycler(10));
  basq::P<skyvault::CWebDAVFileSystem> webdav(new skyvault::CWebDAVFileSystem(recycler.get()));
  skyvault::CWebDAVFileSystem::setMaxMultiStatusBytes(config.getWebDAVMaxMultiStatusBytes());
  for (const char* scheme : {"http", "https"})
    if (config.getBackupLocationURISchemeSupported(scheme)) hub->registerFileSystem(scheme, webdav.get());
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
