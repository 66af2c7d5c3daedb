#pragma once
// Drives, disks, volumes, burners, storage types and URLs, backups found
// in a folder, and the revisions, disks, volumes and items of an opened
// backup.

#include "lampwick/ModelEnums.h"

namespace LampwickLib::Model {

#define LWK_STORAGERECORDS(R) \
  R(StorageDrive) \
  R(StorageDevice) \
  R(StorageVolume) \
  R(ImageSourceVolume) \
  R(BurnDevice) \
  R(BurnDeviceStatus) \
  R(BitLockerVolumeInfo) \
  R(StorageTypeInfo) \
  R(UrlDetails) \
  R(OsInfo) \
  R(DetectedBackup) \
  R(ImageBackupRevision) \
  R(ImageBackupVolume) \
  R(ImageBackupDisk) \
  R(FolderItem) \
  R(VorInetMenuItem)

#define LWK_RECORD_StorageDrive(M) \
  M(RootPath, "rootPath", Text, Req, NotNull) \
  M(Label, "label", Text, Opt, Null) \
  M(TotalSpace, "totalSpace", Int64, Req, NotNull) \
  M(FreeSpace, "freeSpace", Int64, Req, NotNull) \
  M(DriveType, "driveType", StorageDriveType, Req, NotNull) \
  M(IsOsDrive, "isOsDrive", Bool, Req, NotNull) \
  M(IsLockedWithBitLocker, "isLockedWithBitLocker", Bool, Req, NotNull)
LWK_MODEL_RECORD(StorageDrive)

#define LWK_RECORD_StorageDevice(M) \
  M(StorageDeviceId, "storageDeviceId", Text, Req, NotNull) \
  M(LogicalDeviceName, "logicalDeviceName", Text, Opt, Null) \
  M(Label, "label", Text, Opt, Null) \
  M(SerialNumber, "serialNumber", Text, Opt, Null) \
  M(Size, "size", OptInt64, Opt, Null) \
  M(Health, "health", std::optional<StorageDeviceHealth>, Opt, Null) \
  M(IsOsDevice, "isOsDevice", Bool, Req, NotNull)
LWK_MODEL_RECORD(StorageDevice)

#define LWK_RECORD_StorageVolume(M) \
  M(StorageVolumeId, "storageVolumeId", Text, Req, NotNull) \
  M(RootPath, "rootPath", Text, Req, NotNull) \
  M(Label, "label", Text, Req, NotNull) \
  M(SerialNumber, "serialNumber", Text, Req, NotNull) \
  M(FileSystem, "fileSystem", Text, Req, NotNull) \
  M(TotalSpace, "totalSpace", Int64, Req, NotNull) \
  M(FreeSpace, "freeSpace", Int64, Req, NotNull) \
  M(IsSpecialSystemVolume, "isSpecialSystemVolume", Bool, Req, NotNull) \
  M(IsOsVolume, "isOsVolume", OptBool, Opt, Null) \
  M(IsLockedWithBitLocker, "isLockedWithBitLocker", OptBool, Opt, Null) \
  M(CheckAndRepairSupported, "checkAndRepairSupported", Bool, Req, NotNull)
LWK_MODEL_RECORD(StorageVolume)

#define LWK_RECORD_ImageSourceVolume(M) \
  M(VolumeId, "volumeId", Text, Req, NotNull) \
  M(Label, "label", Text, Opt, Null) \
  M(Description, "description", Text, Opt, Null) \
  M(UserFriendliestPath, "userFriendliestPath", Text, Opt, Null) \
  M(TotalSpace, "totalSpace", OptInt64, Opt, Null) \
  M(FreeSpace, "freeSpace", OptInt64, Opt, Null) \
  M(RawSize, "rawSize", OptInt64, Opt, Null) \
  M(IsLockedWithBitLocker, "isLockedWithBitLocker", Bool, Req, NotNull)
LWK_MODEL_RECORD(ImageSourceVolume)

#define LWK_RECORD_BurnDevice(M) \
  M(BurnDeviceId, "burnDeviceId", Text, Req, NotNull) \
  M(Name, "name", Text, Req, NotNull)
LWK_MODEL_RECORD(BurnDevice)

#define LWK_RECORD_BurnDeviceStatus(M) \
  M(MediaStatus, "mediaStatus", BurnDeviceMediaStatus, Req, NotNull)
LWK_MODEL_RECORD(BurnDeviceStatus)

#define LWK_RECORD_BitLockerVolumeInfo(M) \
  M(IsLocked, "isLocked", Bool, Req, NotNull)
LWK_MODEL_RECORD(BitLockerVolumeInfo)

#define LWK_RECORD_StorageTypeInfo(M) \
  M(Name, "name", Text, Req, NotNull) \
  M(DefaultBackupParentFolderUrl, "defaultBackupParentFolderUrl", Text, Req, NotNull) \
  M(AlternateBackupParentFolderUrl, "alternateBackupParentFolderUrl", Text, Req, NotNull) \
  M(OauthServiceId, "oauthServiceId", Text, Req, NotNull)
LWK_MODEL_RECORD(StorageTypeInfo)

#define LWK_RECORD_UrlDetails(M) \
  M(Normalized, "normalized", Text, Req, NotNull) \
  M(Root, "root", Text, Req, NotNull) \
  M(StorageType, "storageType", StorageTypeId, Req, NotNull) \
  M(LoginType, "loginType", LoginTypeId, Req, NotNull) \
  M(OauthServiceId, "oauthServiceId", Text, Req, NotNull)
LWK_MODEL_RECORD(UrlDetails)

#define LWK_RECORD_OsInfo(M) \
  M(OsVersion, "osVersion", Text, Req, NotNull)
LWK_MODEL_RECORD(OsInfo)

#define LWK_RECORD_DetectedBackup(M) \
  M(BackupStorageUri, "backupStorageUri", Text, Req, NotNull) \
  M(Encrypted, "encrypted", Bool, Req, NotNull) \
  M(PlanNameIfAvailable, "planNameIfAvailable", Text, Req, NotNull) \
  M(PlanType, "planType", BackupPlanType, Req, NotNull) \
  M(StorageFormat, "storageFormat", BackupStorageFormat, Req, NotNull)
LWK_MODEL_RECORD(DetectedBackup)

#define LWK_RECORD_ImageBackupRevision(M) \
  M(Id, "id", Text, Req, NotNull) \
  M(StartTime, "startTime", Int64, Req, NotNull)
LWK_MODEL_RECORD(ImageBackupRevision)

#define LWK_RECORD_ImageBackupVolume(M) \
  M(Id, "id", Text, Req, NotNull) \
  M(VolumeId, "volumeId", Text, Req, NotNull) \
  M(DiskSignature, "diskSignature", Text, Req, NotNull) \
  M(IsFullBackup, "isFullBackup", Bool, Req, NotNull) \
  M(IsDiskMetaVolume, "isDiskMetaVolume", Bool, Req, NotNull) \
  M(WasAutoAdded, "wasAutoAdded", Bool, Req, NotNull) \
  M(DisplayLabel, "displayLabel", Text, Req, NotNull) \
  M(Size, "size", Int64, Req, NotNull)
LWK_MODEL_RECORD(ImageBackupVolume)

#define LWK_RECORD_ImageBackupDisk(M) \
  M(DiskSignature, "diskSignature", Text, Req, NotNull) \
  M(DisplayLabel, "displayLabel", Text, Req, NotNull) \
  M(Size, "size", Int64, Req, NotNull) \
  M(VolumeIds, "volumeIds", ListOf<std::string>, Req, NotNull)
LWK_MODEL_RECORD(ImageBackupDisk)

#define LWK_RECORD_FolderItem(M) \
  M(ItemId, "itemId", Text, Req, NotNull) \
  M(DisplayName, "displayName", Text, Req, NotNull) \
  M(ItemType, "itemType", FolderItemType, Req, NotNull) \
  M(Size, "size", Int64, Req, NotNull) \
  M(ModifiedTime, "modifiedTime", Int64, Req, NotNull)
LWK_MODEL_RECORD(FolderItem)

#define LWK_RECORD_VorInetMenuItem(M) \
  M(MenuItemId, "menuItemId", VorInetMenuItemId, Req, NotNull) \
  M(Label, "label", Text, Req, NotNull)
LWK_MODEL_RECORD(VorInetMenuItem)

}  // namespace LampwickLib::Model
