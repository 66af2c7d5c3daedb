// The enumerations: numbered from 1 in table order (the in-app menu from
// 2), unique wire strings, and the same wire strings as the bridge's
// string enums, which write the records the API program reads.

#include <gtest/gtest.h>

#include <set>

#include "ModelTestSupport.h"
#include "hgwy/ApiCoreError.h"
#include "hgwy/Enums.h"
#include "lampwick/ModelEnums.h"

namespace {

using LampwickLib::Api::ApiSerializationContext;
using LampwickLib::Util::ModelUtil;
using namespace LampwickLib::Model;

std::set<std::string> ours(const std::string& name) {
  for (const auto& e : ApiSerializationContext::Enumerations())
    if (e.Name == "LampwickLib.Model." + name) {
      std::set<std::string> wire;
      for (const auto& m : e.Members) wire.emplace(m.WireString);
      return wire;
    }
  ADD_FAILURE() << "no enumeration " << name;
  return {};
}

TEST(ModelEnums, NumberedInOrderWithUniqueWireStrings) {
  EXPECT_EQ(ApiSerializationContext::Enumerations().size(), 33u);
  for (const auto& e : ApiSerializationContext::Enumerations()) {
    SCOPED_TRACE(e.Name);
    const std::int32_t first = e.Name == "LampwickLib.Model.VorInetMenuItemId" ? 2 : 1;
    std::set<std::string_view> wire;
    for (std::size_t i = 0; i < e.Members.size(); ++i) {
      EXPECT_EQ(e.Members[i].Value, first + static_cast<std::int32_t>(i));
      EXPECT_TRUE(wire.insert(e.Members[i].WireString).second) << e.Members[i].WireString;
      // The program name is the wire string with its first letter raised.
      std::string raised(e.Members[i].WireString);
      raised[0] = static_cast<char>(std::toupper(raised[0]));
      EXPECT_EQ(e.Members[i].ProgramName, raised);
    }
  }
  EXPECT_EQ(ours("StorageTypeId").size(), 14u);
  EXPECT_EQ(ours("ErrorCode").size(), 35u);
  EXPECT_EQ(static_cast<int>(VorInetMenuItemId::UpdateCheck), 2);
  EXPECT_EQ(static_cast<int>(ErrorCode::InternetConnectionError), 35);
}

#define Z(E, C) Ziza::E::C().getValue()

TEST(ModelEnums, SameWireStringsAsTheBridge) {
  const std::pair<std::string, std::set<std::string>> bridge[] = {
      {"BackupPlanType", {Z(BackupPlanType, File), Z(BackupPlanType, Image)}},
      {"ZaravoZedgressAction", {Z(ZaravoZedgressAction, Finalizing), Z(ZaravoZedgressAction, Idle), Z(ZaravoZedgressAction, Preparing), Z(ZaravoZedgressAction, Verifying), Z(ZaravoZedgressAction, Working)}},
      {"BackupReportSendType", {Z(BackupReportSendType, Disabled), Z(BackupReportSendType, Smtp), Z(BackupReportSendType, WebAccount)}},
      {"BackupRunState", {Z(BackupRunState, Activating), Z(BackupRunState, Idle), Z(BackupRunState, Interrupted), Z(BackupRunState, Running)}},
      {"BackupServiceState", {Z(BackupServiceState, NotRunning), Z(BackupServiceState, Ok), Z(BackupServiceState, Paused)}},
      {"BackupStorageFormat", {Z(BackupStorageFormat, FileCopy), Z(BackupStorageFormat, FileStandard), Z(BackupStorageFormat, FileZip), Z(BackupStorageFormat, ImageGrist), Z(BackupStorageFormat, ImageVdke), Z(BackupStorageFormat, ImageVmdk), Z(BackupStorageFormat, Unspecified)}},
      {"BackupUiMode", {Z(BackupUiMode, BackupGen), Z(BackupUiMode, RescueSystem)}},
      {"BurnDeviceMediaStatus", {Z(BurnDeviceMediaStatus, InvalidOrUnsupported), Z(BurnDeviceMediaStatus, Ok), Z(BurnDeviceMediaStatus, Unknown)}},
      {"FileBackupReportLevelOfDetail", {Z(FileBackupReportLevelOfDetail, Disabled), Z(FileBackupReportLevelOfDetail, Full), Z(FileBackupReportLevelOfDetail, Short), Z(FileBackupReportLevelOfDetail, Summary)}},
      {"FileBackupSmartRuleType", {Z(FileBackupSmartRuleType, Favorites), Z(FileBackupSmartRuleType, Firefox), Z(FileBackupSmartRuleType, GoogleChrome), Z(FileBackupSmartRuleType, MicrosoftEdge), Z(FileBackupSmartRuleType, Outlook), Z(FileBackupSmartRuleType, Thunderbird), Z(FileBackupSmartRuleType, UserDocumentsFolder), Z(FileBackupSmartRuleType, UserDownloadsFolder), Z(FileBackupSmartRuleType, UserMusicFolder), Z(FileBackupSmartRuleType, UserPicturesFolder), Z(FileBackupSmartRuleType, UserVideosFolder), Z(FileBackupSmartRuleType, WindowsCommApps), Z(FileBackupSmartRuleType, WindowsContacts)}},
      {"FileBackupSubType", {Z(FileBackupSubType, OneToOne), Z(FileBackupSubType, Standard)}},
      {"FileRestoreSelectionType", {Z(FileRestoreSelectionType, FullySelected), Z(FileRestoreSelectionType, PartiallySelected), Z(FileRestoreSelectionType, Unselected)}},
      {"FolderItemType", {Z(FolderItemType, File), Z(FolderItemType, Folder)}},
      {"InternetConnectionType", {Z(InternetConnectionType, Ssl), Z(InternetConnectionType, Starttls), Z(InternetConnectionType, Unencrypted)}},
      {"LogLevel", {Z(LogLevel, Error), Z(LogLevel, Info), Z(LogLevel, Warning)}},
      {"LoginTypeId", {Z(LoginTypeId, NoLogin), Z(LoginTypeId, Oauth), Z(LoginTypeId, UserAndPassword)}},
      {"RescueSystemArchitecture", {Z(RescueSystemArchitecture, X64), Z(RescueSystemArchitecture, X86)}},
      {"RescueSystemDriverImport", {Z(RescueSystemDriverImport, All), Z(RescueSystemDriverImport, Basic), Z(RescueSystemDriverImport, Extended), Z(RescueSystemDriverImport, NoImport)}},
      {"RescueSystemMediaType", {Z(RescueSystemMediaType, OpticalDisc), Z(RescueSystemMediaType, UsbDrive)}},
      {"ScheduleEntryType", {Z(ScheduleEntryType, Daily), Z(ScheduleEntryType, Monthly), Z(ScheduleEntryType, Weekly)}},
      {"ScheduleWeekDay", {Z(ScheduleWeekDay, Friday), Z(ScheduleWeekDay, Monday), Z(ScheduleWeekDay, Saturday), Z(ScheduleWeekDay, Sunday), Z(ScheduleWeekDay, Thursday), Z(ScheduleWeekDay, Tuesday), Z(ScheduleWeekDay, Wednesday)}},
      {"StorageDeviceHealth", {Z(StorageDeviceHealth, Error), Z(StorageDeviceHealth, Ok), Z(StorageDeviceHealth, RiskOfFailure)}},
      {"StorageDriveType", {Z(StorageDriveType, Fixed), Z(StorageDriveType, Optical), Z(StorageDriveType, Ram), Z(StorageDriveType, Remote), Z(StorageDriveType, Removable), Z(StorageDriveType, Unknown)}},
      {"StorageTypeId", {Z(StorageTypeId, DropBox), Z(StorageTypeId, Gmx), Z(StorageTypeId, GoogleDrive), Z(StorageTypeId, Local), Z(StorageTypeId, NextCloud), Z(StorageTypeId, OneAndOne), Z(StorageTypeId, OneDriveBusiness), Z(StorageTypeId, OneDriveLegacy), Z(StorageTypeId, OneDrivePersonal), Z(StorageTypeId, OwnCloud), Z(StorageTypeId, StratoHiDrive), Z(StorageTypeId, Telekom), Z(StorageTypeId, WebDav), Z(StorageTypeId, WebDe)}},
      {"SystemSleepManagement", {Z(SystemSleepManagement, Allow), Z(SystemSleepManagement, AllowInBatteryMode), Z(SystemSleepManagement, Prevent)}},
      {"UiGoTarget", {Z(UiGoTarget, BackupAndShutdown), Z(UiGoTarget, Normal)}},
      {"VorInetMenuItemId", {Z(VorInetMenuItemId, ContactSupport), Z(VorInetMenuItemId, Marketplace), Z(VorInetMenuItemId, MoreDownloads), Z(VorInetMenuItemId, ServiceChannelSettings), Z(VorInetMenuItemId, UpdateCheck)}},
  };
  EXPECT_EQ(std::size(bridge), 27u);
  for (const auto& [name, wire] : bridge) EXPECT_EQ(ours(name), wire) << name;

  // The enums whose values the bridge builds from their texts.
  std::set<std::string> codes;
#define LWK_TEST_CODE(code) codes.insert(#code);
#define LWK_TEST_FIXED(code, message) codes.insert(#code);
  HGWY_API_ERROR_CODES(LWK_TEST_CODE, LWK_TEST_FIXED)
  const auto errorCodes = ours("ErrorCode");
  for (const auto& code : codes) EXPECT_TRUE(errorCodes.count(code)) << code;
  for (const std::string text : {"exit", "showUi", "startNormally"}) EXPECT_TRUE(ours("UiMessageType").count(text));
  for (const std::string text : {"continue", "exit"}) EXPECT_TRUE(ours("VorInetAppCommand").count(text));
}

TEST(ModelEnums, StringValuesBothWays) {
  EXPECT_EQ(ModelUtil::ParseModelEnumStringValue<StorageTypeId>("webDav"), StorageTypeId::WebDav);
  EXPECT_EQ(ModelUtil::ParseModelEnumStringValue<UiGoTarget>("backupAndShutdown"), UiGoTarget::BackupAndShutdown);
  // The text is a JSON string's content: escapes are read.
  EXPECT_EQ(ModelUtil::ParseModelEnumStringValue<VorInetMenuItemId>("\\u0075pdateCheck"), VorInetMenuItemId::UpdateCheck);
  for (const char* bad : {"WebDav", "", "2", "webDav\"", "webDav\\"}) {
    EXPECT_THROW(ModelUtil::ParseModelEnumStringValue<StorageTypeId>(bad), ModelJsonException) << bad;
  }
  EXPECT_EQ(ModelUtil::GetModelEnumStringValue(ErrorCode::InvalidRequestData), "invalidRequestData");
  EXPECT_EQ(ModelUtil::GetModelEnumStringValue(VorInetAppCommand::Continue), "continue");
  EXPECT_THROW(ModelUtil::GetModelEnumStringValue(ErrorCode{0}), std::logic_error);
  EXPECT_THROW(ModelUtil::GetModelEnumStringValue(ErrorCode{36}), std::logic_error);
}

}  // namespace
