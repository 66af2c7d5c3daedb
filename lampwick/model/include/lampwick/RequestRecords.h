#pragma once
// The bodies clients send, and the records nested in them. The reader
// checks presence and kind only; the facade checks the rest.

#include "lampwick/ModelEnums.h"
#include "lampwick/PlanRecords.h"

namespace LampwickLib::Model {

#define LWK_REQUESTRECORDS(R) \
  R(AbortShutdownRequest) \
  R(VorInetCheckRequest) \
  R(BackupAndShutdownRequest) \
  R(BackupPauseRequest) \
  R(BackupStorageDetailsRequest) \
  R(BackupStorageCheckEncryptionPasswordRequest) \
  R(GetPlanFromBackupStorageRequest) \
  R(RequiredSourceLoginsForImportRequest) \
  R(ImportPlanRequest) \
  R(ImportPlanCustomizedRequest) \
  R(OpenBackupRequest) \
  R(DetectBackupsRequest) \
  R(OpenFileBackupContentsRequest) \
  R(CopyFileSystemItemToFolderRequest) \
  R(BitLockerVolumeInfoRequest) \
  R(BitLockerUnlockWithSystemUiRequest) \
  R(BitLockerUnlockWithPasswordRequest) \
  R(ChangePlanLocationRequest) \
  R(CreatePlanRequest) \
  R(RegisterPlanWithServiceRequest) \
  R(DeregisterPlanFromServiceRequest) \
  R(CreateRescueSystemRequest) \
  R(CreateShortcutFileRequest) \
  R(LanguageSetting) \
  R(MountVolumeRequest) \
  R(UnmountVolumeRequest) \
  R(OauthRequest) \
  R(OpenPowerShellRequest) \
  R(FileRestoreSelectionEntry) \
  R(RestoreFileBackupRequest) \
  R(ImageRestoreDiskMapping) \
  R(RestoreImageBackupDisksRequest) \
  R(ImageRestoreVolumeMapping) \
  R(RestoreImageBackupVolumesRequest) \
  R(UrlExistsRequest) \
  R(VerifyLoginRequest) \
  R(JustAnUrl) \
  R(UserConfirmationRequest) \
  R(UserPasswordLogin)

#define LWK_RECORD_AbortShutdownRequest(M) \
  M(AbortId, "abortId", Text, Req, NotNull)
LWK_MODEL_RECORD(AbortShutdownRequest)

#define LWK_RECORD_VorInetCheckRequest(M) \
  M(UiProcessId, "uiProcessId", Int64, Req, NotNull)
LWK_MODEL_RECORD(VorInetCheckRequest)

#define LWK_RECORD_BackupAndShutdownRequest(M) \
  M(PlanIds, "planIds", ListOf<std::string>, Req, NotNull)
LWK_MODEL_RECORD(BackupAndShutdownRequest)

#define LWK_RECORD_BackupPauseRequest(M) \
  M(Pause, "pause", Bool, Req, NotNull)
LWK_MODEL_RECORD(BackupPauseRequest)

#define LWK_RECORD_BackupStorageDetailsRequest(M) \
  M(BackupStorageUri, "backupStorageUri", Text, Req, NotNull) \
  M(BackupStorageLoginInfo, "backupStorageLoginInfo", ListOf<NameValuePair>, Req, NotNull)
LWK_MODEL_RECORD(BackupStorageDetailsRequest)

#define LWK_RECORD_BackupStorageCheckEncryptionPasswordRequest(M) \
  M(BackupStorageUri, "backupStorageUri", Text, Req, NotNull) \
  M(BackupStorageLoginInfo, "backupStorageLoginInfo", ListOf<NameValuePair>, Req, NotNull) \
  M(BackupEncryptionPassword, "backupEncryptionPassword", Text, Opt, Null)
LWK_MODEL_RECORD(BackupStorageCheckEncryptionPasswordRequest)

#define LWK_RECORD_GetPlanFromBackupStorageRequest(M) \
  M(BackupStorageUri, "backupStorageUri", Text, Req, NotNull) \
  M(BackupStorageLoginInfo, "backupStorageLoginInfo", ListOf<NameValuePair>, Req, NotNull) \
  M(BackupEncryptionPassword, "backupEncryptionPassword", Text, Opt, Null)
LWK_MODEL_RECORD(GetPlanFromBackupStorageRequest)

#define LWK_RECORD_RequiredSourceLoginsForImportRequest(M) \
  M(BackupStorageUri, "backupStorageUri", Text, Req, NotNull) \
  M(BackupStorageLoginInfo, "backupStorageLoginInfo", ListOf<NameValuePair>, Req, NotNull) \
  M(BackupEncryptionPassword, "backupEncryptionPassword", Text, Opt, Null)
LWK_MODEL_RECORD(RequiredSourceLoginsForImportRequest)

#define LWK_RECORD_ImportPlanRequest(M) \
  M(BackupStorageUri, "backupStorageUri", Text, Req, NotNull) \
  M(BackupStorageLoginInfo, "backupStorageLoginInfo", ListOf<NameValuePair>, Req, NotNull) \
  M(BackupEncryptionPassword, "backupEncryptionPassword", Text, Opt, Null) \
  M(SourceLogins, "sourceLogins", ListOf<UriLogin>, Req, NotNull)
LWK_MODEL_RECORD(ImportPlanRequest)

#define LWK_RECORD_ImportPlanCustomizedRequest(M) \
  M(BackupStorageUri, "backupStorageUri", Text, Req, NotNull) \
  M(BackupStorageLoginInfo, "backupStorageLoginInfo", ListOf<NameValuePair>, Req, NotNull) \
  M(BackupEncryptionPassword, "backupEncryptionPassword", Text, Opt, Null) \
  M(Plan, "plan", RecordOf<Model::Plan>, Req, NotNull)
LWK_MODEL_RECORD(ImportPlanCustomizedRequest)

#define LWK_RECORD_OpenBackupRequest(M) \
  M(BackupStorageUri, "backupStorageUri", Text, Req, NotNull) \
  M(BackupStorageLoginInfo, "backupStorageLoginInfo", ListOf<NameValuePair>, Req, NotNull) \
  M(BackupEncryptionPassword, "backupEncryptionPassword", Text, Opt, Null)
LWK_MODEL_RECORD(OpenBackupRequest)

#define LWK_RECORD_DetectBackupsRequest(M) \
  M(FolderUri, "folderUri", Text, Req, NotNull) \
  M(AlternateFolderUri, "alternateFolderUri", Text, Req, NotNull) \
  M(LoginInfo, "loginInfo", ListOf<NameValuePair>, Req, NotNull)
LWK_MODEL_RECORD(DetectBackupsRequest)

#define LWK_RECORD_OpenFileBackupContentsRequest(M) \
  M(AtTime, "atTime", Int64, Req, NotNull)
LWK_MODEL_RECORD(OpenFileBackupContentsRequest)

#define LWK_RECORD_CopyFileSystemItemToFolderRequest(M) \
  M(DestFolderPath, "destFolderPath", Text, Req, NotNull)
LWK_MODEL_RECORD(CopyFileSystemItemToFolderRequest)

#define LWK_RECORD_BitLockerVolumeInfoRequest(M) \
  M(RootPath, "rootPath", Text, Req, NotNull)
LWK_MODEL_RECORD(BitLockerVolumeInfoRequest)

#define LWK_RECORD_BitLockerUnlockWithSystemUiRequest(M) \
  M(RootPath, "rootPath", Text, Req, NotNull)
LWK_MODEL_RECORD(BitLockerUnlockWithSystemUiRequest)

#define LWK_RECORD_BitLockerUnlockWithPasswordRequest(M) \
  M(RootPath, "rootPath", Text, Req, NotNull) \
  M(Password, "password", Text, Req, NotNull)
LWK_MODEL_RECORD(BitLockerUnlockWithPasswordRequest)

#define LWK_RECORD_ChangePlanLocationRequest(M) \
  M(Uri, "uri", Text, Req, NotNull) \
  M(LoginInfo, "loginInfo", ListOf<NameValuePair>, Req, NotNull) \
  M(CopyData, "copyData", Bool, Req, NotNull)
LWK_MODEL_RECORD(ChangePlanLocationRequest)

#define LWK_RECORD_CreatePlanRequest(M) \
  M(Plan, "plan", RecordOf<Model::Plan>, Req, NotNull) \
  M(StorageUrl, "storageUrl", Text, Req, NotNull) \
  M(StorageLoginInfo, "storageLoginInfo", ListOf<NameValuePair>, Req, NotNull) \
  M(EncryptionPassword, "encryptionPassword", Text, Opt, Null)
LWK_MODEL_RECORD(CreatePlanRequest)

#define LWK_RECORD_RegisterPlanWithServiceRequest(M) \
  M(Plan, "plan", RecordOf<Model::Plan>, Req, NotNull) \
  M(StorageUrl, "storageUrl", Text, Req, NotNull) \
  M(ControlFolder, "controlFolder", Text, Req, NotNull)
LWK_MODEL_RECORD(RegisterPlanWithServiceRequest)

#define LWK_RECORD_DeregisterPlanFromServiceRequest(M) \
  M(PlanId, "planId", Text, Req, NotNull) \
  M(ControlFolder, "controlFolder", Text, Req, NotNull)
LWK_MODEL_RECORD(DeregisterPlanFromServiceRequest)

#define LWK_RECORD_CreateRescueSystemRequest(M) \
  M(MediaType, "mediaType", RescueSystemMediaType, Req, NotNull) \
  M(Architecture, "architecture", RescueSystemArchitecture, Req, NotNull) \
  M(TargetUsbDrive, "targetUsbDrive", Text, Req, NotNull) \
  M(TargetBurnDeviceId, "targetBurnDeviceId", Text, Req, NotNull) \
  M(DriverImport, "driverImport", RescueSystemDriverImport, Req, NotNull) \
  M(CustomDriverImportFolder, "customDriverImportFolder", Text, Req, NotNull)
LWK_MODEL_RECORD(CreateRescueSystemRequest)

#define LWK_RECORD_CreateShortcutFileRequest(M) \
  M(Path, "path", Text, Req, NotNull) \
  M(ExePath, "exePath", Text, Req, NotNull) \
  M(ExeArguments, "exeArguments", Text, Req, NotNull) \
  M(IconPath, "iconPath", Text, Req, NotNull)
LWK_MODEL_RECORD(CreateShortcutFileRequest)

#define LWK_RECORD_LanguageSetting(M) \
  M(IsoCode, "isoCode", Text, Req, NotNull)
LWK_MODEL_RECORD(LanguageSetting)

#define LWK_RECORD_MountVolumeRequest(M) \
  M(MountPath, "mountPath", Text, Req, NotNull)
LWK_MODEL_RECORD(MountVolumeRequest)

#define LWK_RECORD_UnmountVolumeRequest(M) \
  M(MountPath, "mountPath", Text, Req, NotNull)
LWK_MODEL_RECORD(UnmountVolumeRequest)

#define LWK_RECORD_OauthRequest(M) \
  M(ServiceId, "serviceId", Text, Req, NotNull)
LWK_MODEL_RECORD(OauthRequest)

#define LWK_RECORD_OpenPowerShellRequest(M) \
  M(WorkingDirectory, "workingDirectory", Text, Req, NotNull)
LWK_MODEL_RECORD(OpenPowerShellRequest)

#define LWK_RECORD_FileRestoreSelectionEntry(M) \
  M(ItemId, "itemId", Text, Req, NotNull) \
  M(Selection, "selection", FileRestoreSelectionType, Req, NotNull) \
  M(ChildrenIfPartial, "childrenIfPartial", ListOf<FileRestoreSelectionEntry>, Req, NotNull)
LWK_MODEL_RECORD(FileRestoreSelectionEntry)

#define LWK_RECORD_RestoreFileBackupRequest(M) \
  M(BackupStorageUri, "backupStorageUri", Text, Req, NotNull) \
  M(BackupStorageLoginInfo, "backupStorageLoginInfo", ListOf<NameValuePair>, Req, NotNull) \
  M(BackupEncryptionPassword, "backupEncryptionPassword", Text, Opt, Null) \
  M(DestFolderUri, "destFolderUri", Text, Req, NotNull) \
  M(RestorePermissions, "restorePermissions", Bool, Req, NotNull) \
  M(AtTime, "atTime", Int64, Req, NotNull) \
  M(SelectionRoots, "selectionRoots", ListOf<FileRestoreSelectionEntry>, Req, NotNull)
LWK_MODEL_RECORD(RestoreFileBackupRequest)

#define LWK_RECORD_ImageRestoreDiskMapping(M) \
  M(SourceDiskSignature, "sourceDiskSignature", Text, Req, NotNull) \
  M(DestStorageDeviceId, "destStorageDeviceId", Text, Req, NotNull)
LWK_MODEL_RECORD(ImageRestoreDiskMapping)

#define LWK_RECORD_RestoreImageBackupDisksRequest(M) \
  M(BackupStorageUri, "backupStorageUri", Text, Req, NotNull) \
  M(BackupStorageLoginInfo, "backupStorageLoginInfo", ListOf<NameValuePair>, Req, NotNull) \
  M(BackupEncryptionPassword, "backupEncryptionPassword", Text, Opt, Null) \
  M(RevisionId, "revisionId", Text, Req, NotNull) \
  M(DiskMappings, "diskMappings", ListOf<ImageRestoreDiskMapping>, Req, NotNull)
LWK_MODEL_RECORD(RestoreImageBackupDisksRequest)

#define LWK_RECORD_ImageRestoreVolumeMapping(M) \
  M(VolumeIdInBackup, "volumeIdInBackup", Text, Req, NotNull) \
  M(DestStorageVolumeId, "destStorageVolumeId", Text, Req, NotNull)
LWK_MODEL_RECORD(ImageRestoreVolumeMapping)

#define LWK_RECORD_RestoreImageBackupVolumesRequest(M) \
  M(BackupStorageUri, "backupStorageUri", Text, Req, NotNull) \
  M(BackupStorageLoginInfo, "backupStorageLoginInfo", ListOf<NameValuePair>, Req, NotNull) \
  M(BackupEncryptionPassword, "backupEncryptionPassword", Text, Opt, Null) \
  M(RevisionId, "revisionId", Text, Req, NotNull) \
  M(VolumeMappings, "volumeMappings", ListOf<ImageRestoreVolumeMapping>, Req, NotNull)
LWK_MODEL_RECORD(RestoreImageBackupVolumesRequest)

#define LWK_RECORD_UrlExistsRequest(M) \
  M(Uri, "uri", Text, Req, NotNull) \
  M(LoginInfo, "loginInfo", ListOf<NameValuePair>, Req, NotNull)
LWK_MODEL_RECORD(UrlExistsRequest)

#define LWK_RECORD_VerifyLoginRequest(M) \
  M(Url, "url", Text, Req, NotNull) \
  M(LoginInfo, "loginInfo", ListOf<NameValuePair>, Req, NotNull)
LWK_MODEL_RECORD(VerifyLoginRequest)

#define LWK_RECORD_JustAnUrl(M) \
  M(Url, "url", Text, Req, NotNull)
LWK_MODEL_RECORD(JustAnUrl)

#define LWK_RECORD_UserConfirmationRequest(M) \
  M(Id, "id", Text, Req, NotNull)
LWK_MODEL_RECORD(UserConfirmationRequest)

#define LWK_RECORD_UserPasswordLogin(M) \
  M(User, "user", Text, Req, NotNull) \
  M(Password, "password", Text, Req, NotNull)
LWK_MODEL_RECORD(UserPasswordLogin)

}  // namespace LampwickLib::Model
