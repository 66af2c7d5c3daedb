#pragma once
// A backup plan as clients read and send it: schedule, file or image
// sources, report sending, logins and the plan's storage location. The
// bridge's plan records carry the same member names and wire strings.

#include "lampwick/ModelEnums.h"

namespace LampwickLib::Model {

#define LWK_PLANRECORDS(R) \
  R(ScheduleMonthlyParams) \
  R(ScheduleWeeklyParams) \
  R(ScheduleEntry) \
  R(Schedule) \
  R(BackupReportSendParamsForWebAccount) \
  R(BackupReportSendParamsForSmtp) \
  R(BackupReportSendParams) \
  R(RealtimeBackupParams) \
  R(StartOnDriveConnectParams) \
  R(FileSet) \
  R(FileBackupRule) \
  R(FileBackupSmartRule) \
  R(FileBackupParams) \
  R(ImageBackupParams) \
  R(NameValuePair) \
  R(UriLogin) \
  R(Plan) \
  R(BackupLocation) \
  R(BackupLocationAndCredentials)

#define LWK_RECORD_ScheduleMonthlyParams(M) \
  M(DayOfMonth, "dayOfMonth", Int32, Req, NotNull)
LWK_MODEL_RECORD(ScheduleMonthlyParams)

#define LWK_RECORD_ScheduleWeeklyParams(M) \
  M(WeekDay, "weekDay", ScheduleWeekDay, Req, NotNull)
LWK_MODEL_RECORD(ScheduleWeeklyParams)

#define LWK_RECORD_ScheduleEntry(M) \
  M(EntryType, "entryType", ScheduleEntryType, Req, NotNull) \
  M(Hour, "hour", Int32, Req, NotNull) \
  M(Minute, "minute", Int32, Req, NotNull) \
  M(Second, "second", Int32, Req, NotNull) \
  M(StepSize, "stepSize", Int32, Req, NotNull) \
  M(MonthlyParams, "monthlyParams", RecordOf<ScheduleMonthlyParams>, Opt, Null) \
  M(WeeklyParams, "weeklyParams", RecordOf<ScheduleWeeklyParams>, Opt, Null)
LWK_MODEL_RECORD(ScheduleEntry)

#define LWK_RECORD_Schedule(M) \
  M(EnableTime, "enableTime", Text, Req, NotNull) \
  M(Entries, "entries", ListOf<ScheduleEntry>, Req, NotNull)
LWK_MODEL_RECORD(Schedule)

#define LWK_RECORD_BackupReportSendParamsForWebAccount(M) \
  M(UserName, "userName", Text, Req, NotNull) \
  M(UserProfilePath, "userProfilePath", Text, Req, NotNull)
LWK_MODEL_RECORD(BackupReportSendParamsForWebAccount)

#define LWK_RECORD_BackupReportSendParamsForSmtp(M) \
  M(Host, "host", Text, Req, NotNull) \
  M(Port, "port", Int32, Req, NotNull) \
  M(ConnectionType, "connectionType", InternetConnectionType, Req, NotNull) \
  M(LoginName, "loginName", Text, Opt, Null) \
  M(Password, "password", Text, Opt, Null) \
  M(SenderEmailAddress, "senderEmailAddress", Text, Req, NotNull) \
  M(RecipientEmailAddresses, "recipientEmailAddresses", ListOf<std::string>, Req, NotNull)
LWK_MODEL_RECORD(BackupReportSendParamsForSmtp)

#define LWK_RECORD_BackupReportSendParams(M) \
  M(WebAccount, "webAccount", RecordOf<BackupReportSendParamsForWebAccount>, Opt, Null) \
  M(Smtp, "smtp", RecordOf<BackupReportSendParamsForSmtp>, Opt, Null)
LWK_MODEL_RECORD(BackupReportSendParams)

#define LWK_RECORD_RealtimeBackupParams(M) \
  M(SendBackupReports, "sendBackupReports", Bool, Req, NotNull)
LWK_MODEL_RECORD(RealtimeBackupParams)

#define LWK_RECORD_StartOnDriveConnectParams(M) \
  M(ShutdownAfterBackupAllowed, "shutdownAfterBackupAllowed", Bool, Req, NotNull)
LWK_MODEL_RECORD(StartOnDriveConnectParams)

#define LWK_RECORD_FileSet(M) \
  M(BaseFolderSelector, "baseFolderSelector", Text, Req, NotNull) \
  M(Recursive, "recursive", Bool, Req, NotNull) \
  M(NamePattern, "namePattern", Text, Req, NotNull)
LWK_MODEL_RECORD(FileSet)

#define LWK_RECORD_FileBackupRule(M) \
  M(FileSet, "fileSet", RecordOf<Model::FileSet>, Req, NotNull) \
  M(Id1, "id1", Text, Opt, Null) \
  M(Id2, "id2", Text, Opt, Null)
LWK_MODEL_RECORD(FileBackupRule)

#define LWK_RECORD_FileBackupSmartRule(M) \
  M(SmartRuleType, "smartRuleType", FileBackupSmartRuleType, Req, NotNull)
LWK_MODEL_RECORD(FileBackupSmartRule)

#define LWK_RECORD_FileBackupParams(M) \
  M(BackupSubType, "backupSubType", FileBackupSubType, Req, NotNull) \
  M(Includes, "includes", ListOf<FileBackupRule>, Req, NotNull) \
  M(Excludes, "excludes", ListOf<FileBackupRule>, Req, NotNull) \
  M(SmartRules, "smartRules", ListOf<FileBackupSmartRule>, Req, NotNull) \
  M(ReportLevelOfDetail, "reportLevelOfDetail", FileBackupReportLevelOfDetail, Req, NotNull) \
  M(DataRetentionSeconds, "dataRetentionSeconds", Int32, Req, NotNull)
LWK_MODEL_RECORD(FileBackupParams)

#define LWK_RECORD_ImageBackupParams(M) \
  M(SourceVolumeIds, "sourceVolumeIds", ListOf<std::string>, Req, NotNull) \
  M(VersionsToKeep, "versionsToKeep", Int32, Req, NotNull) \
  M(IncrementalVersionsBetweenFull, "incrementalVersionsBetweenFull", Int32, Req, NotNull)
LWK_MODEL_RECORD(ImageBackupParams)

#define LWK_RECORD_NameValuePair(M) \
  M(Name, "name", Text, Req, NotNull) \
  M(AssociatedValue, "associatedValue", Text, Req, NotNull)
LWK_MODEL_RECORD(NameValuePair)

#define LWK_RECORD_UriLogin(M) \
  M(BaseUri, "baseUri", Text, Req, NotNull) \
  M(LoginInfo, "loginInfo", ListOf<NameValuePair>, Req, NotNull)
LWK_MODEL_RECORD(UriLogin)

#define LWK_RECORD_Plan(M) \
  M(Id, "id", Text, Opt, Null) \
  M(Name, "name", Text, Req, NotNull) \
  M(PlanType, "planType", BackupPlanType, Req, NotNull) \
  M(StorageFormat, "storageFormat", BackupStorageFormat, Req, NotNull) \
  M(AppLangId, "appLangId", Text, Opt, Null) \
  M(Schedule, "schedule", RecordOf<Model::Schedule>, Opt, Null) \
  M(Compressed, "compressed", OptBool, Opt, Null) \
  M(Encrypted, "encrypted", OptBool, Opt, Null) \
  M(MaxReports, "maxReports", Int32, Req, NotNull) \
  M(ReportSendType, "reportSendType", BackupReportSendType, Req, NotNull) \
  M(ReportSendParams, "reportSendParams", RecordOf<BackupReportSendParams>, Opt, Null) \
  M(ShutdownAfterBackup, "shutdownAfterBackup", Bool, Req, NotNull) \
  M(SkipMissedBackups, "skipMissedBackups", Bool, Req, NotNull) \
  M(SleepManagement, "sleepManagement", SystemSleepManagement, Req, NotNull) \
  M(VerifyAfterBackup, "verifyAfterBackup", Bool, Req, NotNull) \
  M(RealtimeBackupEnabled, "realtimeBackupEnabled", Bool, Req, NotNull) \
  M(RealtimeBackupParams, "realtimeBackupParams", RecordOf<Model::RealtimeBackupParams>, Opt, Null) \
  M(StartOnDriveConnect, "startOnDriveConnect", Bool, Req, NotNull) \
  M(StartOnDriveConnectParams, "startOnDriveConnectParams", RecordOf<Model::StartOnDriveConnectParams>, Opt, Null) \
  M(FileBackupParams, "fileBackupParams", RecordOf<Model::FileBackupParams>, Opt, Null) \
  M(ImageBackupParams, "imageBackupParams", RecordOf<Model::ImageBackupParams>, Opt, Null) \
  M(SourceUriLogins, "sourceUriLogins", ListOf<UriLogin>, Req, NotNull)
LWK_MODEL_RECORD(Plan)

#define LWK_RECORD_BackupLocation(M) \
  M(Uri, "uri", Text, Req, NotNull)
LWK_MODEL_RECORD(BackupLocation)

#define LWK_RECORD_BackupLocationAndCredentials(M) \
  M(Uri, "uri", Text, Req, NotNull) \
  M(LoginInfo, "loginInfo", ListOf<NameValuePair>, Req, NotNull) \
  M(EncryptionPassword, "encryptionPassword", Text, Req, NotNull)
LWK_MODEL_RECORD(BackupLocationAndCredentials)

}  // namespace LampwickLib::Model
