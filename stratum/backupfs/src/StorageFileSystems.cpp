/*
 * Builds the file system hub a backup works through, and copies the structure of a backup file
 * system into virtual folders. The hub gets one entry for each enabled storage scheme, taken from
 * the provider table. The copy creates folders and file entries that refer to their real paths; it
 * does not open the files.
 */
#include "strx/StorageFileSystems.h"

#include "basq/LocalFileSystem.h"
#include "strx/AppConfig.h"
#include "strx/BackupFileSystemInterfaces.h"
#include "strx/StorageProviders.h"
#include "strx/VirtualFolder.h"

#include <utility>
#include <vector>

namespace strx {

basq::P<basq::IFileSystem> createFileSystemForBackup() {
  basq::P<CAppConfig> config = CAppConfig::get();
  return createFileSystemForBackup(*config);
}

basq::P<basq::IFileSystem> createFileSystemForBackup(const CAppConfig& config) {
  basq::P<basq::CFileSystemHub> hub(new basq::CFileSystemHub());
  const StorageSettings settings = storageSettingsOf(config);
  for (const StorageProvider& provider : storageProviders()) {
    // A provider's file system is made only when one of its schemes is
    // enabled, and then once for all of them.
    basq::P<basq::IFileSystem> fs;
    for (const StorageScheme& s : provider.schemes) {
      // A provider without an enabled scheme is never created. With both schemes of a provider
      // enabled, the hub gets two entries for the same object.
      if (!isStorageSchemeEnabled(config, s.scheme)) continue;
      if (!fs) fs = provider.create(settings);
      hub->registerFileSystem(s.scheme, fs.get());
    }
  }
  return hub;
}

void createVirtualCopyOfFileSystemContents(CVirtualFolder* target, IBackupFileSystem* fileSystem,
                                           const CBackupPath& root) {
  basq::P<IBackupFileSystemIterator> iterator = fileSystem->createIterator();
  std::vector<std::pair<CBackupPath, basq::P<CVirtualFolder>>> work;
  work.emplace_back(root, basq::P<CVirtualFolder>(target));
  // An explicit stack replaces recursion, so deep trees do not use up the call stack. Each entry
  // pairs a real folder with its virtual counterpart, and the folder found last is read first.
  while (!work.empty()) {
    auto [path, folder] = std::move(work.back());
    work.pop_back();
    iterator->enqueueFolder(path);
    // The one iterator is drained before the next folder is enqueued, so each item it returns
    // belongs to the current virtual folder.
    while (iterator->next()) {
      // Links are not followed: a link to a folder becomes a file entry, and a link pointing back
      // up the tree cannot make the walk endless.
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
