#pragma once
// What the system is doing: plan and service status, statistics, reports,
// long-task progress, messages for the user interface, log entries and the
// error body of every failed request.

#include "lampwick/ModelEnums.h"

namespace LampwickLib::Model {

#define LWK_STATUSRECORDS(R) \
  R(LogEntry) \
  R(ErrorDescription) \
  R(BackupIdleDetails) \
  R(ZaravoZedgress) \
  R(BackupRunningDetails) \
  R(BackupInterruptedDetails) \
  R(BackupStatus) \
  R(BackupServicePauseReasons) \
  R(BackupServiceStatus) \
  R(BackupStats) \
  R(BackupReportInfo) \
  R(TaskProgressUserConfirmation) \
  R(TaskProgressResult) \
  R(TaskProgress) \
  R(UiMessage) \
  R(UiShowPayload) \
  R(LogMessage) \
  R(ErrorResponse) \
  R(VerifyResult) \
  R(BackupConfig)

#define LWK_RECORD_LogEntry(M) \
  M(UnixTime, "unixTime", Int64, Req, NotNull) \
  M(Text, "text", Model::Text, Req, NotNull)
LWK_MODEL_RECORD(LogEntry)

#define LWK_RECORD_ErrorDescription(M) \
  M(Message, "message", Text, Req, NotNull) \
  M(Code, "code", ErrorCode, Req, NotNull) \
  M(Log, "log", ListOf<LogEntry>, Req, NotNull)
LWK_MODEL_RECORD(ErrorDescription)

#define LWK_RECORD_BackupIdleDetails(M) \
  M(RunResult, "runResult", BackupRunResult, Req, NotNull) \
  M(AbortError, "abortError", RecordOf<ErrorDescription>, Opt, Null) \
  M(LogSinceLastResume, "logSinceLastResume", ListOf<LogEntry>, Req, NotNull)
LWK_MODEL_RECORD(BackupIdleDetails)

#define LWK_RECORD_ZaravoZedgress(M) \
  M(Action, "action", ZaravoZedgressAction, Req, NotNull) \
  M(Progress, "progress", Real, Req, NotNull) \
  M(TotalSourceSize, "totalSourceSize", Int64, Req, NotNull) \
  M(TotalSourceSizeDone, "totalSourceSizeDone", Int64, Req, NotNull)
LWK_MODEL_RECORD(ZaravoZedgress)

#define LWK_RECORD_BackupRunningDetails(M) \
  M(Action, "action", BackupRunningAction, Req, NotNull) \
  M(Progress, "progress", RecordOf<ZaravoZedgress>, Opt, Null)
LWK_MODEL_RECORD(BackupRunningDetails)

#define LWK_RECORD_BackupInterruptedDetails(M) \
  M(Reason, "reason", BackupInterruptReason, Req, NotNull) \
  M(LogSinceLastResume, "logSinceLastResume", ListOf<LogEntry>, Req, NotNull)
LWK_MODEL_RECORD(BackupInterruptedDetails)

#define LWK_RECORD_BackupStatus(M) \
  M(LastStartTime, "lastStartTime", Int64, Req, NotNull) \
  M(NextStartTime, "nextStartTime", Int64, Req, NotNull) \
  M(RunState, "runState", BackupRunState, Req, NotNull) \
  M(IdleDetails, "idleDetails", RecordOf<BackupIdleDetails>, Opt, Null) \
  M(RunningDetails, "runningDetails", RecordOf<BackupRunningDetails>, Opt, Null) \
  M(InterruptedDetails, "interruptedDetails", RecordOf<BackupInterruptedDetails>, Opt, Null)
LWK_MODEL_RECORD(BackupStatus)

#define LWK_RECORD_BackupServicePauseReasons(M) \
  M(PausedByClient, "pausedByClient", OptBool, Opt, Null) \
  M(Stealth, "stealth", OptBool, Opt, Null) \
  M(ComputerSleep, "computerSleep", OptBool, Opt, Null)
LWK_MODEL_RECORD(BackupServicePauseReasons)

#define LWK_RECORD_BackupServiceStatus(M) \
  M(State, "state", BackupServiceState, Req, NotNull) \
  M(PauseReasons, "pauseReasons", RecordOf<BackupServicePauseReasons>, Req, NotNull) \
  M(ActivePlanId, "activePlanId", Text, Req, NotNull) \
  M(AutomaticComputerShutdownTime, "automaticComputerShutdownTime", Int64, Req, NotNull) \
  M(ShutdownAbortId, "shutdownAbortId", Text, Req, NotNull)
LWK_MODEL_RECORD(BackupServiceStatus)

#define LWK_RECORD_BackupStats(M) \
  M(ProcessedFileCount, "processedFileCount", Int64, Req, NotNull) \
  M(ProcessedFileSize, "processedFileSize", Int64, Req, NotNull) \
  M(BackupFileCount, "backupFileCount", Int64, Req, NotNull) \
  M(BackupFullFileSize, "backupFullFileSize", Int64, Req, NotNull) \
  M(BackupChangedFileSize, "backupChangedFileSize", Int64, Req, NotNull) \
  M(DeletedFileCount, "deletedFileCount", Int64, Req, NotNull) \
  M(HardLinkCount, "hardLinkCount", Int64, Req, NotNull) \
  M(ImageFullVolumeSize, "imageFullVolumeSize", Int64, Req, NotNull) \
  M(ImageChangedVolumeSize, "imageChangedVolumeSize", Int64, Req, NotNull) \
  M(ImageWrittenPayloadSize, "imageWrittenPayloadSize", Int64, Req, NotNull) \
  M(ImageWrittenOverheadSize, "imageWrittenOverheadSize", Int64, Req, NotNull) \
  M(BackupCount, "backupCount", Int64, Req, NotNull) \
  M(BackupRunTimeSeconds, "backupRunTimeSeconds", Int64, Req, NotNull) \
  M(BackupPrepareTimeSeconds, "backupPrepareTimeSeconds", Int64, Req, NotNull) \
  M(BackupErrorCount, "backupErrorCount", Int64, Req, NotNull)
LWK_MODEL_RECORD(BackupStats)

#define LWK_RECORD_BackupReportInfo(M) \
  M(ReportId, "reportId", Text, Req, NotNull) \
  M(Label, "label", Text, Req, NotNull) \
  M(BackupStartTime, "backupStartTime", Int64, Req, NotNull) \
  M(BackupEndTime, "backupEndTime", Int64, Req, NotNull) \
  M(ErrorCount, "errorCount", Int32, Req, NotNull)
LWK_MODEL_RECORD(BackupReportInfo)

#define LWK_RECORD_TaskProgressUserConfirmation(M) \
  M(Id, "id", Text, Req, NotNull) \
  M(Message, "message", Text, Req, NotNull)
LWK_MODEL_RECORD(TaskProgressUserConfirmation)

#define LWK_RECORD_TaskProgressResult(M) \
  M(Status, "status", Int32, Req, NotNull) \
  M(Reason, "reason", Text, Req, NotNull) \
  M(BodyJson, "bodyJson", Text, Req, NotNull)
LWK_MODEL_RECORD(TaskProgressResult)

#define LWK_RECORD_TaskProgress(M) \
  M(Progress, "progress", Real, Req, NotNull) \
  M(Action, "action", Text, Req, NotNull) \
  M(UserConfirmation, "userConfirmation", RecordOf<TaskProgressUserConfirmation>, Opt, Null) \
  M(Finished, "finished", Bool, Req, NotNull) \
  M(Result, "result", RecordOf<TaskProgressResult>, Opt, Null)
LWK_MODEL_RECORD(TaskProgress)

#define LWK_RECORD_UiMessage(M) \
  M(MessageType, "messageType", UiMessageType, Req, NotNull) \
  M(PayloadJson, "payloadJson", Text, Req, NotNull)
LWK_MODEL_RECORD(UiMessage)

#define LWK_RECORD_UiShowPayload(M) \
  M(GoTarget, "goTarget", UiGoTarget, Req, NotNull)
LWK_MODEL_RECORD(UiShowPayload)

#define LWK_RECORD_LogMessage(M) \
  M(Level, "level", LogLevel, Req, NotNull) \
  M(Message, "message", Text, Req, NotNull)
LWK_MODEL_RECORD(LogMessage)

#define LWK_RECORD_ErrorResponse(M) \
  M(Error, "error", RecordOf<ErrorDescription>, Req, NotNull)
LWK_MODEL_RECORD(ErrorResponse)

#define LWK_RECORD_VerifyResult(M) \
  M(ErrorList, "errorList", ListOf<std::string>, Req, NotNull)
LWK_MODEL_RECORD(VerifyResult)

#define LWK_RECORD_BackupConfig(M) \
  M(UiMode, "uiMode", BackupUiMode, Req, NotNull)
LWK_MODEL_RECORD(BackupConfig)

}  // namespace LampwickLib::Model
