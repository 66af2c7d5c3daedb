#pragma once
// The one file system through which the engine reaches every backup
// destination: a hub from URI scheme to file system. "file" (local folders
// and network shares) is always served; every other scheme only when the
// configuration enables it ("backupLocationURIScheme.<scheme>") and this
// build has a file system for it.

#include "basq/FileSystem.h"

namespace strx {

class CAppConfig;

basq::P<basq::IFileSystem> createFileSystemForBackup();
basq::P<basq::IFileSystem> createFileSystemForBackup(const CAppConfig& config);

// The schemes the hub may serve, in the order they are set up.
const char* const* getBackupFileSystemSchemes();

}  // namespace strx
