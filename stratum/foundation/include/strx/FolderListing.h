#pragma once
// Folder listings from the file systems' iterators, stored meta data
// written back onto a restored entry, and a folder printed for diagnostics.

#include "basq/FileSystem.h"
#include "basq/String.h"
#include "basq/URI.h"
#include "strx/BackupFileSystemInterfaces.h"
#include "strx/BackupPath.h"
#include "strx/FolderIndexMetaInfo.h"
#include "strx/FolderItem.h"

namespace strx {

// The entry the iterator stands on. An entry whose information cannot be
// read comes back faulty with its name only; the error is not passed on.
CFolderItem getFolderItemFromFileIterator(IBackupFileSystemIterator* iterator, bool followSymLinks);

// Replaces the listing's items with the folder's entries, in iterator order.
void fillFolderContents(IBackupFileSystem* fileSystem, const CBackupPath& folder, CFolderContents& contents,
                        bool followSymLinks);

// Writes the stored attributes, mode and times onto the entry at uri.
void restoreMetaInfo(basq::IFileSystem* fileSystem, const basq::CURI& uri, const CFolderIndexMetaInfo& metaInfo);
// The same through a modifier of the entry (one of an open file, say).
void applyMetaInfo(basq::IFileMetaModifier& modifier, const CFolderIndexMetaInfo& metaInfo);

// One line per entry: type mark, name, size, created and modified times;
// "[empty]" for none, and an "ERROR: " line where listing failed.
basq::String folderContentsToString(basq::IFileSystem* fileSystem, const basq::CURI& folder);

}  // namespace strx
