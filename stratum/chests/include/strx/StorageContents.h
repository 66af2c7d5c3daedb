#pragma once
// inspectStorage: what a folder holds, seen before a storage is opened or
// made in it, through any file system (a local folder, a network share, a
// WebDAV or cloud folder). Nothing is written, and nothing is opened but
// the folder's listing and its properties file.

#include "basq/FileSystem.h"
#include "basq/URI.h"
#include "strx/EngineEnums.h"

namespace strx {

enum class StorageFolderState {
  // What a run may write to.
  absent,   // no such path
  empty,    // an empty folder
  begun,    // a data-based storage whose first run was cut off after its
            // properties file and before its index: nothing was stored, and a
            // backup makes it anew
  storage,  // a storage of the format asked for
  // Refusals.
  notAFolder,
  lostIndex,    // a data-based storage's stored files without their index
  notAStorage,  // something else: no index, or no file-copy parameters file
  otherFormat,  // a storage of another format
};

// format: the storage expected, backupFormatStandard (the local storage's
// index, write cache and numbered folders) or a file-copy format (its
// parameters file, or that file's copy in the fallback folder). A failure of
// the file system passes out as its basq::CError.
StorageFolderState inspectStorage(basq::IFileSystem& files, const basq::CURI& folder, BackupFormat format);

}  // namespace strx
