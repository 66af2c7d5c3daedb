#pragma once
// Every enum class of the API. The classes the API program sees offer one
// static operation per constant; ErrorCode, UiMessageType and
// VorInetAppCommand stay inside the bridge, which builds their values from
// the wire strings.

#include "hgwy/GenericEnum.h"

namespace Ziza {

ZIZA_ENUM(BackupPlanType, ZIZA_CONSTANT(File) ZIZA_CONSTANT(Image))
ZIZA_ENUM(ZaravoZedgressAction, ZIZA_CONSTANT(Finalizing) ZIZA_CONSTANT(Idle) ZIZA_CONSTANT(Preparing)
                                    ZIZA_CONSTANT(Verifying) ZIZA_CONSTANT(Working))
ZIZA_ENUM(BackupReportSendType, ZIZA_CONSTANT(Disabled) ZIZA_CONSTANT(Smtp) ZIZA_CONSTANT(WebAccount))
ZIZA_ENUM(BackupRunState, ZIZA_CONSTANT(Activating) ZIZA_CONSTANT(Idle) ZIZA_CONSTANT(Interrupted)
                              ZIZA_CONSTANT(Running))
ZIZA_ENUM(BackupServiceState, ZIZA_CONSTANT(NotRunning) ZIZA_CONSTANT(Ok) ZIZA_CONSTANT(Paused))
ZIZA_ENUM(BackupStorageFormat, ZIZA_CONSTANT(FileCopy) ZIZA_CONSTANT(FileStandard) ZIZA_CONSTANT(FileZip)
                                   ZIZA_CONSTANT(ImageGrist) ZIZA_CONSTANT(ImageVdke) ZIZA_CONSTANT(ImageVmdk)
                                       ZIZA_CONSTANT(Unspecified))
ZIZA_ENUM(BackupUiMode, ZIZA_CONSTANT(BackupGen) ZIZA_CONSTANT(RescueSystem))
ZIZA_ENUM(BurnDeviceMediaStatus,
          ZIZA_CONSTANT(InvalidOrUnsupported) ZIZA_CONSTANT(Ok) ZIZA_CONSTANT(Unknown))
// The codes of hgwy::ApiCoreError; their wire strings are in ApiCoreError.h.
ZIZA_ENUM(ErrorCode, )
ZIZA_ENUM(FileBackupReportLevelOfDetail,
          ZIZA_CONSTANT(Disabled) ZIZA_CONSTANT(Full) ZIZA_CONSTANT(Short) ZIZA_CONSTANT(Summary))
ZIZA_ENUM(FileBackupSmartRuleType,
          ZIZA_CONSTANT(Favorites) ZIZA_CONSTANT(Firefox) ZIZA_CONSTANT(GoogleChrome) ZIZA_CONSTANT(MicrosoftEdge)
              ZIZA_CONSTANT(Outlook) ZIZA_CONSTANT(Thunderbird) ZIZA_CONSTANT(UserDocumentsFolder)
                  ZIZA_CONSTANT(UserDownloadsFolder) ZIZA_CONSTANT(UserMusicFolder)
                      ZIZA_CONSTANT(UserPicturesFolder) ZIZA_CONSTANT(UserVideosFolder)
                          ZIZA_CONSTANT(WindowsCommApps) ZIZA_CONSTANT(WindowsContacts))
ZIZA_ENUM(FileBackupSubType, ZIZA_CONSTANT(OneToOne) ZIZA_CONSTANT(Standard))
ZIZA_ENUM(FileRestoreSelectionType,
          ZIZA_CONSTANT(FullySelected) ZIZA_CONSTANT(PartiallySelected) ZIZA_CONSTANT(Unselected))
ZIZA_ENUM(FolderItemType, ZIZA_CONSTANT(File) ZIZA_CONSTANT(Folder))
ZIZA_ENUM(InternetConnectionType, ZIZA_CONSTANT(Ssl) ZIZA_CONSTANT(Starttls) ZIZA_CONSTANT(Unencrypted))
ZIZA_ENUM(LogLevel, ZIZA_CONSTANT(Error) ZIZA_CONSTANT(Info) ZIZA_CONSTANT(Warning))
ZIZA_ENUM(LoginTypeId, ZIZA_CONSTANT(NoLogin) ZIZA_CONSTANT(Oauth) ZIZA_CONSTANT(UserAndPassword))
ZIZA_ENUM(RescueSystemArchitecture, ZIZA_CONSTANT(X64) ZIZA_CONSTANT(X86))
ZIZA_ENUM(RescueSystemDriverImport,
          ZIZA_CONSTANT(All) ZIZA_CONSTANT(Basic) ZIZA_CONSTANT(Extended) ZIZA_CONSTANT(NoImport))
ZIZA_ENUM(RescueSystemMediaType, ZIZA_CONSTANT(OpticalDisc) ZIZA_CONSTANT(UsbDrive))
ZIZA_ENUM(ScheduleEntryType, ZIZA_CONSTANT(Daily) ZIZA_CONSTANT(Monthly) ZIZA_CONSTANT(Weekly))
ZIZA_ENUM(ScheduleWeekDay, ZIZA_CONSTANT(Friday) ZIZA_CONSTANT(Monday) ZIZA_CONSTANT(Saturday)
                               ZIZA_CONSTANT(Sunday) ZIZA_CONSTANT(Thursday) ZIZA_CONSTANT(Tuesday)
                                   ZIZA_CONSTANT(Wednesday))
ZIZA_ENUM(StorageDeviceHealth, ZIZA_CONSTANT(Error) ZIZA_CONSTANT(Ok) ZIZA_CONSTANT(RiskOfFailure))
ZIZA_ENUM(StorageDriveType, ZIZA_CONSTANT(Fixed) ZIZA_CONSTANT(Optical) ZIZA_CONSTANT(Ram) ZIZA_CONSTANT(Remote)
                                ZIZA_CONSTANT(Removable) ZIZA_CONSTANT(Unknown))
ZIZA_ENUM(StorageTypeId,
          ZIZA_CONSTANT(DropBox) ZIZA_CONSTANT(Gmx) ZIZA_CONSTANT(GoogleDrive) ZIZA_CONSTANT(Local)
              ZIZA_CONSTANT(NextCloud) ZIZA_CONSTANT(OneAndOne) ZIZA_CONSTANT(OneDriveBusiness)
                  ZIZA_CONSTANT(OneDriveLegacy) ZIZA_CONSTANT(OneDrivePersonal) ZIZA_CONSTANT(OwnCloud)
                      ZIZA_CONSTANT(StratoHiDrive) ZIZA_CONSTANT(Telekom) ZIZA_CONSTANT(WebDav)
                          ZIZA_CONSTANT(WebDe))
ZIZA_ENUM(SystemSleepManagement, ZIZA_CONSTANT(Allow) ZIZA_CONSTANT(AllowInBatteryMode) ZIZA_CONSTANT(Prevent))
ZIZA_ENUM(UiGoTarget, ZIZA_CONSTANT(BackupAndShutdown) ZIZA_CONSTANT(Normal))
// "exit", "showUi", "startNormally"
ZIZA_ENUM(UiMessageType, )
// "continue", "exit"
ZIZA_ENUM(VorInetAppCommand, )
ZIZA_ENUM(VorInetMenuItemId, ZIZA_CONSTANT(ContactSupport) ZIZA_CONSTANT(Marketplace)
                                 ZIZA_CONSTANT(MoreDownloads) ZIZA_CONSTANT(ServiceChannelSettings)
                                     ZIZA_CONSTANT(UpdateCheck))

}  // namespace Ziza
