#pragma once
// The one file system through which the engine reaches every backup
// destination: a hub from URI scheme to file system. "file" (local folders
// and network shares) is always served; every other scheme only when the
// configuration enables it ("backupLocationURIScheme.<scheme>") and this
// build has a file system for it: "http" and "https" (one WebDAV file
// system for both); the cloud schemes not yet.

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

// The schemes the hub may serve, in the order they are set up.
const char* const* getBackupFileSystemSchemes();

// Fills target with virtual folders and files that mirror the tree under
// root, depth first, the most recently found sub-folder next.
void createVirtualCopyOfFileSystemContents(CVirtualFolder* target, IBackupFileSystem* fileSystem,
                                           const CBackupPath& root);
// A new virtual file in folder for the iterator's current item.
basq::P<CVirtualFile> createVirtualFileFromFileSystemIterator(CVirtualFolder* folder, IBackupFileSystem* fileSystem,
                                                              IBackupFileSystemIterator* iterator);

}  // namespace strx
