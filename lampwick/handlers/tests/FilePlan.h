#pragma once
// The record of a file plan as the interface makes one: all of C:\data,
// every name, reports off; as a model record and as the JSON a client
// sends.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "lampwick/PlanRecords.h"

namespace handlerstest {

inline LampwickLib::Model::Plan filePlan(const std::string& name) {
  namespace Model = LampwickLib::Model;
  Model::Plan plan;
  plan.Name = name;
  plan.PlanType = Model::BackupPlanType::File;
  plan.StorageFormat = Model::BackupStorageFormat::FileStandard;
  plan.MaxReports = 10;
  plan.ReportSendType = Model::BackupReportSendType::Disabled;
  plan.SleepManagement = Model::SystemSleepManagement::Prevent;
  plan.SourceUriLogins = std::vector<Model::UriLogin>{};
  Model::FileBackupParams params;
  params.BackupSubType = Model::FileBackupSubType::Standard;
  params.ReportLevelOfDetail = Model::FileBackupReportLevelOfDetail::Summary;
  Model::FileSet set;
  set.BaseFolderSelector = "C:\\data";
  set.Recursive = true;
  set.NamePattern = "*";
  Model::FileBackupRule rule;
  rule.FileSet = set;
  params.Includes = std::vector{rule};
  params.Excludes = std::vector<Model::FileBackupRule>{};
  params.SmartRules = std::vector<Model::FileBackupSmartRule>{};
  plan.FileBackupParams = params;
  return plan;
}

// format: the record's storageFormat ("fileStandard", "fileCopy", ...).
inline nlohmann::json filePlanJson(const std::string& name, const std::string& format = "fileStandard") {
  using nlohmann::json;
  return {{"id", nullptr},
          {"name", name},
          {"planType", "file"},
          {"storageFormat", format},
          {"maxReports", 10},
          {"reportSendType", "disabled"},
          {"shutdownAfterBackup", false},
          {"skipMissedBackups", false},
          {"sleepManagement", "prevent"},
          {"verifyAfterBackup", false},
          {"realtimeBackupEnabled", false},
          {"startOnDriveConnect", false},
          {"fileBackupParams",
           {{"backupSubType", "standard"},
            {"includes", {{{"fileSet", {{"baseFolderSelector", "C:\\data"}, {"recursive", true}, {"namePattern", "*"}}}}}},
            {"excludes", json::array()},
            {"smartRules", json::array()},
            {"reportLevelOfDetail", "summary"},
            {"dataRetentionSeconds", 0}}},
          {"sourceUriLogins", json::array()}};
}

}  // namespace handlerstest
