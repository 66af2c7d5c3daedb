#pragma once
// The record of a file plan as the interface makes one: all of C:\data,
// every name, reports off.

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

}  // namespace handlerstest
