#pragma once
// The enumerations of the API model: members numbered from 1 in table
// order (0 is no member), each with its wire string. The same wire strings
// are the values of the bridge's string enums.

#include "lampwick/ModelRecord.h"

namespace LampwickLib::Model {

#define LWK_MODEL_ENUMS(E) \
  E(ErrorCode) \
  E(BackupInterruptReason) \
  E(BackupPlanType) \
  E(ZaravoZedgressAction) \
  E(BackupReportSendType) \
  E(BackupRunResult) \
  E(BackupRunState) \
  E(BackupRunningAction) \
  E(BackupServiceState) \
  E(BackupStorageFormat) \
  E(BackupUiMode) \
  E(BurnDeviceMediaStatus) \
  E(FileBackupReportLevelOfDetail) \
  E(FileBackupSmartRuleType) \
  E(FileBackupSubType) \
  E(FileRestoreSelectionType) \
  E(FolderItemType) \
  E(InternetConnectionType) \
  E(LogLevel) \
  E(LoginTypeId) \
  E(RescueSystemArchitecture) \
  E(RescueSystemDriverImport) \
  E(RescueSystemMediaType) \
  E(ScheduleEntryType) \
  E(ScheduleWeekDay) \
  E(StorageDeviceHealth) \
  E(StorageDriveType) \
  E(StorageTypeId) \
  E(SystemSleepManagement) \
  E(UiGoTarget) \
  E(UiMessageType) \
  E(VorInetAppCommand) \
  E(VorInetMenuItemId)

#define LWK_ENUM_ErrorCode(E) \
  E(UnknownError, 1, "unknownError") \
  E(InternalError, 2, "internalError") \
  E(AdminElevationDeclined, 3, "adminElevationDeclined") \
  E(MissingAdminRights, 4, "missingAdminRights") \
  E(PlanNotFound, 5, "planNotFound") \
  E(PlanHasNoBackupData, 6, "planHasNoBackupData") \
  E(ErrorConnectingToBackupService, 7, "errorConnectingToBackupService") \
  E(InvalidRequestData, 8, "invalidRequestData") \
  E(AdminAccessRequired, 9, "adminAccessRequired") \
  E(StorageUnavailable, 10, "storageUnavailable") \
  E(NotEnoughFreeSpace, 11, "notEnoughFreeSpace") \
  E(AllImageBackupSourceVolumesInaccessible, 12, "allImageBackupSourceVolumesInaccessible") \
  E(PlanBlocked, 13, "planBlocked") \
  E(StorageSpeedLimitExceeded, 14, "storageSpeedLimitExceeded") \
  E(FolderNotEmpty, 15, "folderNotEmpty") \
  E(RestoreHadErrors, 16, "restoreHadErrors") \
  E(AdkError, 17, "adkError") \
  E(RescueCreationError, 18, "rescueCreationError") \
  E(AbortedByUser, 19, "abortedByUser") \
  E(InvalidBackupHandle, 20, "invalidBackupHandle") \
  E(InvalidFileSystemHandle, 21, "invalidFileSystemHandle") \
  E(InvalidBackupType, 22, "invalidBackupType") \
  E(InvalidImageBackupRevision, 23, "invalidImageBackupRevision") \
  E(InvalidFileSystemItemId, 24, "invalidFileSystemItemId") \
  E(OperationHadErrors, 25, "operationHadErrors") \
  E(InvalidImageBackupVolume, 26, "invalidImageBackupVolume") \
  E(InvalidStorageType, 27, "invalidStorageType") \
  E(UiWindowNotFound, 28, "uiWindowNotFound") \
  E(PlanAlreadyExists, 29, "planAlreadyExists") \
  E(BitLockerVolumeNotUnlocked, 30, "bitLockerVolumeNotUnlocked") \
  E(InvalidLogin, 31, "invalidLogin") \
  E(VorlaneLoginNotSet, 32, "vorlaneLoginNotSet") \
  E(NotSupported, 33, "notSupported") \
  E(DeviceNotFound, 34, "deviceNotFound") \
  E(InternetConnectionError, 35, "internetConnectionError")
LWK_MODEL_ENUM(ErrorCode)

#define LWK_ENUM_BackupInterruptReason(E) \
  E(Normal, 1, "normal") \
  E(NotEnoughSpace, 2, "notEnoughSpace") \
  E(Error, 3, "error")
LWK_MODEL_ENUM(BackupInterruptReason)

#define LWK_ENUM_BackupPlanType(E) \
  E(File, 1, "file") \
  E(Image, 2, "image")
LWK_MODEL_ENUM(BackupPlanType)

#define LWK_ENUM_ZaravoZedgressAction(E) \
  E(Idle, 1, "idle") \
  E(Preparing, 2, "preparing") \
  E(Working, 3, "working") \
  E(Finalizing, 4, "finalizing") \
  E(Verifying, 5, "verifying")
LWK_MODEL_ENUM(ZaravoZedgressAction)

#define LWK_ENUM_BackupReportSendType(E) \
  E(Disabled, 1, "disabled") \
  E(WebAccount, 2, "webAccount") \
  E(Smtp, 3, "smtp")
LWK_MODEL_ENUM(BackupReportSendType)

#define LWK_ENUM_BackupRunResult(E) \
  E(Finished, 1, "finished") \
  E(FinishedWithErrors, 2, "finishedWithErrors") \
  E(AbortedBecauseOfErrors, 3, "abortedBecauseOfErrors") \
  E(Aborted, 4, "aborted")
LWK_MODEL_ENUM(BackupRunResult)

#define LWK_ENUM_BackupRunState(E) \
  E(Idle, 1, "idle") \
  E(Activating, 2, "activating") \
  E(Running, 3, "running") \
  E(Interrupted, 4, "interrupted")
LWK_MODEL_ENUM(BackupRunState)

#define LWK_ENUM_BackupRunningAction(E) \
  E(Activating, 1, "activating") \
  E(Backup, 2, "backup") \
  E(Verify, 3, "verify") \
  E(Other, 4, "other")
LWK_MODEL_ENUM(BackupRunningAction)

#define LWK_ENUM_BackupServiceState(E) \
  E(NotRunning, 1, "notRunning") \
  E(Ok, 2, "ok") \
  E(Paused, 3, "paused")
LWK_MODEL_ENUM(BackupServiceState)

#define LWK_ENUM_BackupStorageFormat(E) \
  E(Unspecified, 1, "unspecified") \
  E(FileStandard, 2, "fileStandard") \
  E(FileCopy, 3, "fileCopy") \
  E(FileZip, 4, "fileZip") \
  E(ImageVmdk, 5, "imageVmdk") \
  E(ImageVdke, 6, "imageVdke") \
  E(ImageGrist, 7, "imageGrist")
LWK_MODEL_ENUM(BackupStorageFormat)

#define LWK_ENUM_BackupUiMode(E) \
  E(BackupGen, 1, "backupGen") \
  E(RescueSystem, 2, "rescueSystem")
LWK_MODEL_ENUM(BackupUiMode)

#define LWK_ENUM_BurnDeviceMediaStatus(E) \
  E(Unknown, 1, "unknown") \
  E(Ok, 2, "ok") \
  E(InvalidOrUnsupported, 3, "invalidOrUnsupported")
LWK_MODEL_ENUM(BurnDeviceMediaStatus)

#define LWK_ENUM_FileBackupReportLevelOfDetail(E) \
  E(Disabled, 1, "disabled") \
  E(Summary, 2, "summary") \
  E(Short, 3, "short") \
  E(Full, 4, "full")
LWK_MODEL_ENUM(FileBackupReportLevelOfDetail)

#define LWK_ENUM_FileBackupSmartRuleType(E) \
  E(UserDocumentsFolder, 1, "userDocumentsFolder") \
  E(UserPicturesFolder, 2, "userPicturesFolder") \
  E(UserMusicFolder, 3, "userMusicFolder") \
  E(UserVideosFolder, 4, "userVideosFolder") \
  E(UserDownloadsFolder, 5, "userDownloadsFolder") \
  E(Outlook, 6, "outlook") \
  E(WindowsContacts, 7, "windowsContacts") \
  E(Favorites, 8, "favorites") \
  E(Firefox, 9, "firefox") \
  E(Thunderbird, 10, "thunderbird") \
  E(GoogleChrome, 11, "googleChrome") \
  E(WindowsCommApps, 12, "windowsCommApps") \
  E(MicrosoftEdge, 13, "microsoftEdge")
LWK_MODEL_ENUM(FileBackupSmartRuleType)

#define LWK_ENUM_FileBackupSubType(E) \
  E(Standard, 1, "standard") \
  E(OneToOne, 2, "oneToOne")
LWK_MODEL_ENUM(FileBackupSubType)

#define LWK_ENUM_FileRestoreSelectionType(E) \
  E(Unselected, 1, "unselected") \
  E(PartiallySelected, 2, "partiallySelected") \
  E(FullySelected, 3, "fullySelected")
LWK_MODEL_ENUM(FileRestoreSelectionType)

#define LWK_ENUM_FolderItemType(E) \
  E(File, 1, "file") \
  E(Folder, 2, "folder")
LWK_MODEL_ENUM(FolderItemType)

#define LWK_ENUM_InternetConnectionType(E) \
  E(Unencrypted, 1, "unencrypted") \
  E(Ssl, 2, "ssl") \
  E(Starttls, 3, "starttls")
LWK_MODEL_ENUM(InternetConnectionType)

#define LWK_ENUM_LogLevel(E) \
  E(Error, 1, "error") \
  E(Warning, 2, "warning") \
  E(Info, 3, "info")
LWK_MODEL_ENUM(LogLevel)

#define LWK_ENUM_LoginTypeId(E) \
  E(NoLogin, 1, "noLogin") \
  E(UserAndPassword, 2, "userAndPassword") \
  E(Oauth, 3, "oauth")
LWK_MODEL_ENUM(LoginTypeId)

#define LWK_ENUM_RescueSystemArchitecture(E) \
  E(X86, 1, "x86") \
  E(X64, 2, "x64")
LWK_MODEL_ENUM(RescueSystemArchitecture)

#define LWK_ENUM_RescueSystemDriverImport(E) \
  E(NoImport, 1, "noImport") \
  E(Basic, 2, "basic") \
  E(Extended, 3, "extended") \
  E(All, 4, "all")
LWK_MODEL_ENUM(RescueSystemDriverImport)

#define LWK_ENUM_RescueSystemMediaType(E) \
  E(UsbDrive, 1, "usbDrive") \
  E(OpticalDisc, 2, "opticalDisc")
LWK_MODEL_ENUM(RescueSystemMediaType)

#define LWK_ENUM_ScheduleEntryType(E) \
  E(Daily, 1, "daily") \
  E(Weekly, 2, "weekly") \
  E(Monthly, 3, "monthly")
LWK_MODEL_ENUM(ScheduleEntryType)

#define LWK_ENUM_ScheduleWeekDay(E) \
  E(Monday, 1, "monday") \
  E(Tuesday, 2, "tuesday") \
  E(Wednesday, 3, "wednesday") \
  E(Thursday, 4, "thursday") \
  E(Friday, 5, "friday") \
  E(Saturday, 6, "saturday") \
  E(Sunday, 7, "sunday")
LWK_MODEL_ENUM(ScheduleWeekDay)

#define LWK_ENUM_StorageDeviceHealth(E) \
  E(Ok, 1, "ok") \
  E(Error, 2, "error") \
  E(RiskOfFailure, 3, "riskOfFailure")
LWK_MODEL_ENUM(StorageDeviceHealth)

#define LWK_ENUM_StorageDriveType(E) \
  E(Unknown, 1, "unknown") \
  E(Removable, 2, "removable") \
  E(Fixed, 3, "fixed") \
  E(Remote, 4, "remote") \
  E(Optical, 5, "optical") \
  E(Ram, 6, "ram")
LWK_MODEL_ENUM(StorageDriveType)

#define LWK_ENUM_StorageTypeId(E) \
  E(Local, 1, "local") \
  E(OneDriveLegacy, 2, "oneDriveLegacy") \
  E(OneDrivePersonal, 3, "oneDrivePersonal") \
  E(OneDriveBusiness, 4, "oneDriveBusiness") \
  E(GoogleDrive, 5, "googleDrive") \
  E(DropBox, 6, "dropBox") \
  E(OneAndOne, 7, "oneAndOne") \
  E(Telekom, 8, "telekom") \
  E(StratoHiDrive, 9, "stratoHiDrive") \
  E(Gmx, 10, "gmx") \
  E(WebDe, 11, "webDe") \
  E(OwnCloud, 12, "ownCloud") \
  E(NextCloud, 13, "nextCloud") \
  E(WebDav, 14, "webDav")
LWK_MODEL_ENUM(StorageTypeId)

#define LWK_ENUM_SystemSleepManagement(E) \
  E(Prevent, 1, "prevent") \
  E(Allow, 2, "allow") \
  E(AllowInBatteryMode, 3, "allowInBatteryMode")
LWK_MODEL_ENUM(SystemSleepManagement)

#define LWK_ENUM_UiGoTarget(E) \
  E(Normal, 1, "normal") \
  E(BackupAndShutdown, 2, "backupAndShutdown")
LWK_MODEL_ENUM(UiGoTarget)

#define LWK_ENUM_UiMessageType(E) \
  E(ShowUi, 1, "showUi") \
  E(Exit, 2, "exit") \
  E(StartNormally, 3, "startNormally")
LWK_MODEL_ENUM(UiMessageType)

#define LWK_ENUM_VorInetAppCommand(E) \
  E(Continue, 1, "continue") \
  E(Exit, 2, "exit") \
  E(GoToTray, 3, "goToTray")
LWK_MODEL_ENUM(VorInetAppCommand)

#define LWK_ENUM_VorInetMenuItemId(E) \
  E(UpdateCheck, 2, "updateCheck") \
  E(Marketplace, 3, "marketplace") \
  E(MoreDownloads, 4, "moreDownloads") \
  E(ServiceChannelSettings, 5, "serviceChannelSettings") \
  E(ContactSupport, 6, "contactSupport")
LWK_MODEL_ENUM(VorInetMenuItemId)

}  // namespace LampwickLib::Model
