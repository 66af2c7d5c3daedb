#pragma once
// A configuration of its own for plan tests, with every switch the plan
// checks set one way; single keys are then changed with set().

#include <initializer_list>

#include "strx/AppConfig.h"

namespace strxtest::plans {

inline constexpr const char* kPlanSwitches[] = {
    "standardFormatEnabled",          "fileCopyFormatEnabled",
    "fileZIPFormatEnabled",           "vmdkImageBackupFormatEnabled",
    "vdkeImageBackupFormatEnabled",   "gristImageBackupFormatEnabled",
    "networkAccessEnabled",           "advancedSchedulingEnabled",
    "missedBackupSettingsEnabled",    "powerManagementEnabled",
    "userCommandsEnabled",            "backupReportEmailsViaSMTPEnabled",
    "backupReportEmailsViaAccountEnabled", "realTimeBackup.settings.sendReportMail",
    "automaticVerificationAfterBackup", "startBackupOnFolderChangeEnabled",
    "startOnDriveConnectEnabled",     "backupReportsEnabled",
    "versioningEnabled",              "infiniteIncrementalImageBackupEnabled",
};

inline strx::CAppConfig planConfig(bool on) {
  strx::CAppConfig config(strx::CAppConfig::getDefaultConfigFolder());
  for (const char* key : kPlanSwitches) config.setValueNonPersistent(key, on ? "1" : "0");
  return config;
}

inline void set(strx::CAppConfig& config, std::initializer_list<const char*> keys, bool on) {
  for (const char* key : keys) config.setValueNonPersistent(key, on ? "1" : "0");
}

}  // namespace strxtest::plans
