#pragma once
// A table of records read from texts and written back. Each case names a
// record class, the texts read into one record in turn (the first by the
// constructor, the rest by fromJson) and what it then writes:
//   "!text"    the read throws, with this text;
//   "+{...}"   the record's full default object with these keys changed;
//   otherwise  the compact text itself.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ModelTestSupport.h"
#include "hgwy/BackupRecords.h"
#include "hgwy/DeviceRecords.h"
#include "hgwy/InterfaceRecords.h"
#include "hgwy/Plan.h"
#include "hgwy/RegistrationRecords.h"
#include "hgwy/RescueRecords.h"
#include "hgwy/RestoreSelectionRecords.h"
#include "hgwy/StatusRecords.h"

namespace hgwytest {

struct RecordCase {
  std::string record;
  std::vector<std::string> inputs;
  std::string expected;
};

struct RecordOps {
  std::function<std::string(const std::vector<std::string>&)> readAndWrite;
  std::function<nlohmann::json()> flaggedDefault;
};

using RecordTable = std::map<std::string, RecordOps>;

template <class R>
nlohmann::json flaggedDefault() {
  R record;
  record.setKnownToBeNotNull(true);
  return record.toJson();
}

template <class R>
std::string flaggedDefaultText() {
  return Ziza::toJsonText(flaggedDefault<R>());
}

template <class R>
std::pair<const std::string, RecordOps> entry(const std::string& name) {
  RecordOps ops;
  ops.readAndWrite = [](const std::vector<std::string>& inputs) {
    std::string written;
    const std::string error = errorText([&] {
      R record(inputs.at(0));
      for (std::size_t i = 1; i < inputs.size(); ++i) record.fromJson(inputs[i]);
      written = textOf(record);
    });
    return error == "(no error)" ? written : "!" + error;
  };
  ops.flaggedDefault = &flaggedDefault<R>;
  return {name, ops};
}

// Every record that reads itself, by name.
inline const RecordTable& fullRecords() {
  static const RecordTable table = {
      entry<Ziza::NameValuePair>("NameValuePair"),
      entry<Ziza::UriLogin>("UriLogin"),
      entry<Ziza::BackupReportSendParamsForSmtp>("BackupReportSendParamsForSmtp"),
      entry<Ziza::BackupReportSendParamsForWebAccount>("BackupReportSendParamsForWebAccount"),
      entry<Ziza::BackupReportSendParams>("BackupReportSendParams"),
      entry<Ziza::FileSet>("FileSet"),
      entry<Ziza::FileBackupRule>("FileBackupRule"),
      entry<Ziza::FileBackupSmartRule>("FileBackupSmartRule"),
      entry<Ziza::FileBackupParams>("FileBackupParams"),
      entry<Ziza::ImageBackupParams>("ImageBackupParams"),
      entry<Ziza::RealtimeBackupParams>("RealtimeBackupParams"),
      entry<Ziza::ScheduleMonthlyParams>("ScheduleMonthlyParams"),
      entry<Ziza::ScheduleWeeklyParams>("ScheduleWeeklyParams"),
      entry<Ziza::ScheduleEntry>("ScheduleEntry"),
      entry<Ziza::Schedule>("Schedule"),
      entry<Ziza::StartOnDriveConnectParams>("StartOnDriveConnectParams"),
      entry<Ziza::Plan>("Plan"),
      entry<Ziza::CreatePlanRequest>("CreatePlanRequest"),
      entry<Ziza::OsInfo>("OsInfo"),
      entry<Ziza::StorageDrive>("StorageDrive"),
      entry<Ziza::StorageDevice>("StorageDevice"),
      entry<Ziza::StorageVolume>("StorageVolume"),
      entry<Ziza::ImageSourceVolume>("ImageSourceVolume"),
      entry<Ziza::BurnDevice>("BurnDevice"),
      entry<Ziza::CreateRescueSystemRequest>("CreateRescueSystemRequest"),
      entry<Ziza::BurnDeviceStatus>("BurnDeviceStatus"),
      entry<Ziza::BackupServicePauseReasons>("BackupServicePauseReasons"),
      entry<Ziza::BackupServiceStatus>("BackupServiceStatus"),
      entry<Ziza::LogEntry>("LogEntry"),
      entry<Ziza::DetectedBackup>("DetectedBackup"),
      entry<Ziza::ImageBackupDisk>("ImageBackupDisk"),
      entry<Ziza::BackupLocation>("BackupLocation"),
      entry<Ziza::FolderItem>("FolderItem"),
      entry<Ziza::FileRestoreSelectionEntry>("FileRestoreSelectionEntry"),
      entry<Ziza::ImageRestoreDiskMapping>("ImageRestoreDiskMapping"),
      entry<Ziza::ImageRestoreVolumeMapping>("ImageRestoreVolumeMapping"),
      entry<Ziza::BackupReportInfo>("BackupReportInfo"),
      entry<Ziza::BackupStats>("BackupStats"),
      entry<Ziza::ZaravoZedgress>("ZaravoZedgress"),
      entry<Ziza::BackupStorageDetails>("BackupStorageDetails"),
      entry<Ziza::RegisterPlanWithServiceRequest>("RegisterPlanWithServiceRequest"),
      entry<Ziza::DeregisterPlanFromServiceRequest>("DeregisterPlanFromServiceRequest"),
      entry<Ziza::BackupLocationAndCredentials>("BackupLocationAndCredentials"),
      entry<Ziza::VerifyLoginResponse>("VerifyLoginResponse"),
      entry<Ziza::VorInetMenuItem>("VorInetMenuItem"),
      entry<Ziza::BackupConfig>("BackupConfig"),
  };
  return table;
}

inline void checkCases(const std::vector<RecordCase>& cases) {
  const RecordTable& table = fullRecords();
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.record + " read from " + c.inputs.front());
    const auto ops = table.find(c.record);
    ASSERT_NE(ops, table.end()) << "no table entry for " << c.record;
    std::string expected = c.expected;
    if (expected.starts_with("+")) {
      nlohmann::json object = ops->second.flaggedDefault();
      const nlohmann::json changes = Ziza::parseJsonText(expected.substr(1));
      for (const auto& [key, value] : changes.items()) {
        ASSERT_TRUE(object.contains(key)) << key;
        object[key] = value;
      }
      expected = Ziza::toJsonText(object);
    }
    EXPECT_EQ(ops->second.readAndWrite(c.inputs), expected);
  }
}

}  // namespace hgwytest
