#pragma once
// What the user browses and picks when restoring: a file backup's folder
// items, the tree of items chosen, and which backed-up disk or volume goes
// to which device or volume.

#include "hgwy/Enums.h"
#include "hgwy/Record.h"

namespace Ziza {

// itemId is opaque here (the core's short id of the item's kind and backup
// path); a selection hands it back unchanged.
#define ZIZA_FOLDER_ITEM_FIELDS(F)                  \
  F(get, std::string, itemId, ItemId)               \
  F(get, std::string, displayName, DisplayName)     \
  F(get, FolderItemType, itemType, ItemType)        \
  F(get, std::int64_t, size, Size)                  \
  F(get, std::int64_t, modifiedTime, ModifiedTime)

class FolderItem {
  ZIZA_RECORD(FolderItem, ZIZA_FOLDER_ITEM_FIELDS)
};

// One node of a selection tree, holding its children by value; the restore
// follows them only when the node is partially selected.
class FileRestoreSelectionEntry;

#define ZIZA_FILE_RESTORE_SELECTION_ENTRY_FIELDS(F)         \
  F(get, std::string, itemId, ItemId)                       \
  F(get, FileRestoreSelectionType, selection, Selection)    \
  F(get, List<FileRestoreSelectionEntry>, childrenIfPartial, ChildrenIfPartial)

class FileRestoreSelectionEntry {
  ZIZA_RECORD(FileRestoreSelectionEntry, ZIZA_FILE_RESTORE_SELECTION_ENTRY_FIELDS)
};

// Far beyond any real folder depth, and so far below what the stack holds
// that a hostile request is refused before it can exhaust it.
constexpr int kMaxSelectionDepth = 1024;

template <>
struct detail::NestingLimit<FileRestoreSelectionEntry> : std::integral_constant<int, kMaxSelectionDepth> {};

// The diskSignature of an ImageBackupDisk of the revision, to the
// storageDeviceId of the target StorageDevice.
#define ZIZA_IMAGE_RESTORE_DISK_MAPPING_FIELDS(F)                 \
  F(get, std::string, sourceDiskSignature, SourceDiskSignature)   \
  F(get, std::string, destStorageDeviceId, DestStorageDeviceId)

class ImageRestoreDiskMapping {
  ZIZA_RECORD(ImageRestoreDiskMapping, ZIZA_IMAGE_RESTORE_DISK_MAPPING_FIELDS)
};

// A volume id of the revision, to the storageVolumeId of the target
// StorageVolume.
#define ZIZA_IMAGE_RESTORE_VOLUME_MAPPING_FIELDS(F)               \
  F(get, std::string, volumeIdInBackup, VolumeIdInBackup)         \
  F(get, std::string, destStorageVolumeId, DestStorageVolumeId)

class ImageRestoreVolumeMapping {
  ZIZA_RECORD(ImageRestoreVolumeMapping, ZIZA_IMAGE_RESTORE_VOLUME_MAPPING_FIELDS)
};

using FolderItemList = SharedList<FolderItem>;
using FileRestoreSelectionEntryList = SharedList<FileRestoreSelectionEntry>;
using ImageRestoreDiskMappingList = SharedList<ImageRestoreDiskMapping>;
using ImageRestoreVolumeMappingList = SharedList<ImageRestoreVolumeMapping>;

}  // namespace Ziza
