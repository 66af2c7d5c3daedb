#pragma once
// What the core's restores and listings of backups share: the temporary
// control folder every one of them opens a storage through, the item ids
// of file backups, the selection tree a file restore takes, and the restore
// that has been started, which a restore task then follows.

#include <functional>
#include <set>
#include <string>

#include "basq/FileSystem.h"
#include "basq/Path.h"
#include "basq/TempFile.h"
#include "basq/URI.h"
#include "hgwy/ApiCoreError.h"
#include "hgwy/Enums.h"
#include "hgwy/Lists.h"
#include "hgwy/RestoreSelectionRecords.h"
#include "strx/BackupItem.h"
#include "strx/EngineEnums.h"

namespace strx {
class CFakeStorageSystem;
class CRestoreClient;
}

namespace hgwy {

// A restore on its way: the client on the restore's control server, the
// temporary control folder (logins, password, the restore log) that must
// live as long as the client is followed, and for a copy the maker of its
// result JSON (else empty).
struct StartedRestore {
  basq::P<strx::CRestoreClient> client;
  basq::P<basq::CTempFolder> tempFolder;
  std::function<std::string()> makeResultJson;
};

// A temporary folder of the system's (the user's own, 0700) holding the
// caller's logins and the encryption password file, and a local file
// system with those logins. The folder goes with the last holder of
// tempFolder.
struct RestoreControlFolder {
  basq::P<basq::IFileSystem> fileSystem;
  basq::P<basq::CTempFolder> tempFolder;
  basq::TPathImpl<basq::CWindowsPathTraits> path;
};
RestoreControlFolder prepareRestoreControlFolder(const basq::CURI& storageUri, const basq::String& password,
                                                 const Ziza::WStringMap& logins);

// An item id of a file backup: "r" (an item right below the backup's root),
// "d" (folder) or "f" (anything else) and the item's backup path, as a
// short id. Malformed Base64 is a basq::CParseError.
struct DecodedFileBackupItemId {
  basq::String path;
  bool isRoot = false;
  bool isFolder = false;
};
DecodedFileBackupItemId decodeFileBackupItemId(const basq::String& itemId);
basq::String encodeFileBackupItemId(char16_t letter, const basq::String& path);

// "fullySelected" 1, "partiallySelected" 3, "unselected" 0; anything else
// a CError "Unexpected value for selection type: ".
strx::CBackupItem::Selected toEngineSelection(const Ziza::FileRestoreSelectionType& selection);
// The entries (and the children of partially selected ones) as sub-items of
// parent, siblings by name in code-unit order; below an unnamed parent an
// item's whole path is its override path component.
void addSelectionEntriesAsSubItems(strx::CBackupItem& parent, const Ziza::FileRestoreSelectionEntryList& entries);

// 1 "file", 2 "folder"; a link or another type is a CError.
Ziza::FolderItemType toFolderItemType(int type);
// In a root listing the item's recorded source path without one leading
// "/", else its name.
basq::String getFolderItemDisplayName(const strx::CBackupItem& item, bool rootListing);
// The item wrapped in partially selected folders up to a root-level path
// (one of rootLevelPaths, which then becomes the item's override path
// component below an unnamed root) or, without one, up to the top
// component, which is named with its whole path. Returns the selection root.
basq::P<strx::CBackupItem> wrapItemInAncestorFolders(strx::CBackupItem* item, const basq::String& path,
                                                     const std::set<basq::String>& rootLevelPaths);

// The volumes of the newest finished revision restored into a storage system
// of 1 MiB volumes in memory ("testvol" and their index), on a restore
// thread of this process; storageSystem, when given, receives it (tests).
// planHasNoBackupData without a finished revision.
StartedRestore restoreImageVolumesToFakeStorage(const basq::CURI& storageUri, strx::BackupFormat format,
                                                const basq::String& password, const Ziza::WStringMap& logins,
                                                basq::P<strx::CFakeStorageSystem>* storageSystem = nullptr);

ApiCoreError makeImageBackupRevisionNotFoundError();
ApiCoreError makeImageBackupVolumeNotFoundError();
ApiCoreError makePlanHasNoBackupDataError();

}  // namespace hgwy
