#pragma once
// The answers of the routes and the result bodies of long tasks: each wraps
// its value or list in an object.

#include "lampwick/ModelEnums.h"
#include "lampwick/PlanRecords.h"
#include "lampwick/StatusRecords.h"
#include "lampwick/StorageRecords.h"

namespace LampwickLib::Model {

#define LWK_RESPONSERECORDS(R) \
  R(VorInetCheckResult) \
  R(GetVorInetMenuItemsResponse) \
  R(BackupStorageDetails) \
  R(BackupStorageCheckEncryptionPasswordResponse) \
  R(ChangeVorlaneLoginResult) \
  R(CopyFileSystemItemToFolderResult) \
  R(DetectBackupsResult) \
  R(ListFileSystemFolderResponse) \
  R(ListImageBackupRevisionsResponse) \
  R(ListImageBackupVolumesResponse) \
  R(ListImageBackupDisksResponse) \
  R(ListPlanReportsResponse) \
  R(LoginUser) \
  R(OauthResult) \
  R(OpenBackupResponse) \
  R(OpenBackupContentsResponse) \
  R(RecommendedExcludesResponse) \
  R(RequiredLoginsResponse) \
  R(VerifyLoginResponse) \
  R(JustAPath)

#define LWK_RECORD_VorInetCheckResult(M) \
  M(AppCommand, "appCommand", VorInetAppCommand, Req, NotNull)
LWK_MODEL_RECORD(VorInetCheckResult)

#define LWK_RECORD_GetVorInetMenuItemsResponse(M) \
  M(MenuItems, "menuItems", ListOf<VorInetMenuItem>, Req, NotNull)
LWK_MODEL_RECORD(GetVorInetMenuItemsResponse)

#define LWK_RECORD_BackupStorageDetails(M) \
  M(Encrypted, "encrypted", Bool, Req, NotNull)
LWK_MODEL_RECORD(BackupStorageDetails)

#define LWK_RECORD_BackupStorageCheckEncryptionPasswordResponse(M) \
  M(PasswordCorrect, "passwordCorrect", Bool, Req, NotNull)
LWK_MODEL_RECORD(BackupStorageCheckEncryptionPasswordResponse)

#define LWK_RECORD_ChangeVorlaneLoginResult(M) \
  M(UpdatedPlanIds, "updatedPlanIds", ListOf<std::string>, Req, NotNull)
LWK_MODEL_RECORD(ChangeVorlaneLoginResult)

#define LWK_RECORD_CopyFileSystemItemToFolderResult(M) \
  M(Path, "path", Text, Req, NotNull)
LWK_MODEL_RECORD(CopyFileSystemItemToFolderResult)

#define LWK_RECORD_DetectBackupsResult(M) \
  M(Backups, "backups", ListOf<DetectedBackup>, Req, NotNull)
LWK_MODEL_RECORD(DetectBackupsResult)

#define LWK_RECORD_ListFileSystemFolderResponse(M) \
  M(Children, "children", ListOf<FolderItem>, Req, NotNull)
LWK_MODEL_RECORD(ListFileSystemFolderResponse)

#define LWK_RECORD_ListImageBackupRevisionsResponse(M) \
  M(Revisions, "revisions", ListOf<ImageBackupRevision>, Req, NotNull)
LWK_MODEL_RECORD(ListImageBackupRevisionsResponse)

#define LWK_RECORD_ListImageBackupVolumesResponse(M) \
  M(Volumes, "volumes", ListOf<ImageBackupVolume>, Req, NotNull)
LWK_MODEL_RECORD(ListImageBackupVolumesResponse)

#define LWK_RECORD_ListImageBackupDisksResponse(M) \
  M(Disks, "disks", ListOf<ImageBackupDisk>, Req, NotNull)
LWK_MODEL_RECORD(ListImageBackupDisksResponse)

#define LWK_RECORD_ListPlanReportsResponse(M) \
  M(Reports, "reports", ListOf<BackupReportInfo>, Req, NotNull)
LWK_MODEL_RECORD(ListPlanReportsResponse)

#define LWK_RECORD_LoginUser(M) \
  M(User, "user", Text, Req, NotNull)
LWK_MODEL_RECORD(LoginUser)

#define LWK_RECORD_OauthResult(M) \
  M(LoginInfo, "loginInfo", ListOf<NameValuePair>, Req, NotNull)
LWK_MODEL_RECORD(OauthResult)

#define LWK_RECORD_OpenBackupResponse(M) \
  M(BackupHandle, "backupHandle", Text, Req, NotNull) \
  M(PlanType, "planType", BackupPlanType, Req, NotNull)
LWK_MODEL_RECORD(OpenBackupResponse)

#define LWK_RECORD_OpenBackupContentsResponse(M) \
  M(FileSystemHandle, "fileSystemHandle", Text, Req, NotNull)
LWK_MODEL_RECORD(OpenBackupContentsResponse)

#define LWK_RECORD_RecommendedExcludesResponse(M) \
  M(Excludes, "excludes", ListOf<FileBackupRule>, Req, NotNull)
LWK_MODEL_RECORD(RecommendedExcludesResponse)

#define LWK_RECORD_RequiredLoginsResponse(M) \
  M(Logins, "logins", ListOf<UriLogin>, Req, NotNull)
LWK_MODEL_RECORD(RequiredLoginsResponse)

#define LWK_RECORD_VerifyLoginResponse(M) \
  M(LoginOk, "loginOk", Bool, Req, NotNull) \
  M(UserIfKnown, "userIfKnown", Text, Req, NotNull)
LWK_MODEL_RECORD(VerifyLoginResponse)

#define LWK_RECORD_JustAPath(M) \
  M(Path, "path", Text, Req, NotNull)
LWK_MODEL_RECORD(JustAPath)

}  // namespace LampwickLib::Model
