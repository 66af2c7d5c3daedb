#pragma once
// The API's picture of one backup plan. No field depends on another here
// (realtimeBackupEnabled and realtimeBackupParams, reportSendType and
// reportSendParams are independent); what a combination means is decided
// where the core converts the plan.

#include "hgwy/BackupParamRecords.h"
#include "hgwy/Enums.h"
#include "hgwy/LoginRecords.h"
#include "hgwy/Record.h"
#include "hgwy/ReportSendRecords.h"
#include "hgwy/ScheduleRecords.h"

namespace Ziza {

#define ZIZA_PLAN_FIELDS(F)                                                           \
  F(get, std::string, id, Id)                                                         \
  F(get, std::string, name, Name)                                                     \
  F(get, BackupPlanType, planType, PlanType)                                          \
  F(get, BackupStorageFormat, storageFormat, StorageFormat)                           \
  F(get, std::string, appLangId, AppLangId)                                           \
  F(get, Schedule, schedule, Schedule)                                                \
  F(is, bool, compressed, Compressed)                                                 \
  F(is, bool, encrypted, Encrypted)                                                   \
  F(get, std::int32_t, maxReports, MaxReports)                                        \
  F(get, BackupReportSendType, reportSendType, ReportSendType)                        \
  F(get, BackupReportSendParams, reportSendParams, ReportSendParams)                  \
  F(is, bool, shutdownAfterBackup, ShutdownAfterBackup)                               \
  F(is, bool, skipMissedBackups, SkipMissedBackups)                                   \
  F(get, SystemSleepManagement, sleepManagement, SleepManagement)                     \
  F(is, bool, verifyAfterBackup, VerifyAfterBackup)                                   \
  F(is, bool, realtimeBackupEnabled, RealtimeBackupEnabled)                           \
  F(get, RealtimeBackupParams, realtimeBackupParams, RealtimeBackupParams)            \
  F(is, bool, startOnDriveConnect, StartOnDriveConnect)                               \
  F(get, StartOnDriveConnectParams, startOnDriveConnectParams, StartOnDriveConnectParams) \
  F(get, FileBackupParams, fileBackupParams, FileBackupParams)                        \
  F(get, ImageBackupParams, imageBackupParams, ImageBackupParams)                     \
  F(get, UriLoginList, sourceUriLogins, SourceUriLogins)

class Plan {
  ZIZA_RECORD(Plan, ZIZA_PLAN_FIELDS)
};

using PlanList = SharedList<Plan>;

// What the API program sends to create a plan. The password is carried as
// plain text and neither checked nor transformed.
#define ZIZA_CREATE_PLAN_REQUEST_FIELDS(F)                        \
  F(get, Plan, plan, Plan)                                        \
  F(get, std::string, storageUrl, StorageUrl)                     \
  F(get, NameValuePairList, storageLoginInfo, StorageLoginInfo)   \
  F(get, std::string, encryptionPassword, EncryptionPassword)

class CreatePlanRequest {
  ZIZA_RECORD(CreatePlanRequest, ZIZA_CREATE_PLAN_REQUEST_FIELDS)
};

}  // namespace Ziza
