#pragma once
// The one file system through which the engine reaches every backup
// destination: a hub from URI scheme to file system, made from the table
// of storage providers (strx/StorageProviders.h). Local folders and
// network shares are always served; every other scheme only when the
// configuration enables it; the schemes of one provider share one file
// system.

#include "basq/FileSystem.h"
#include "strx/BackupPath.h"

namespace strx {

class CAppConfig;
class CVirtualFile;
class CVirtualFolder;
class IBackupFileSystem;
class IBackupFileSystemIterator;

basq::P<basq::IFileSystem> createFileSystemForBackup();
basq::P<basq::IFileSystem> createFileSystemForBackup(const CAppConfig& config);

// Fills target with virtual folders and files that mirror the tree under
// root, depth first, the most recently found sub-folder next.
void createVirtualCopyOfFileSystemContents(CVirtualFolder* target, IBackupFileSystem* fileSystem,
                                           const CBackupPath& root);
// A new virtual file in folder for the iterator's current item.
basq::P<CVirtualFile> createVirtualFileFromFileSystemIterator(CVirtualFolder* folder, IBackupFileSystem* fileSystem,
                                                              IBackupFileSystemIterator* iterator);

}  // namespace strx
