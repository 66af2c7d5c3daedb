#include "lampwick/BackupStatusTracker.h"

#include <charconv>

#include "hgwy/Lists.h"
#include "hgwy/UtilForCS.h"
#include "lampwick/ApiException.h"
#include "lampwick/ApiLogger.h"

namespace LampwickLib::Status {

namespace {

using Model::BackupRunningAction;
using Model::BackupRunState;
using Model::ZaravoZedgressAction;

std::optional<bool> readBoolean(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (text == "true") return true;
  if (text == "false") return false;
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+') return std::nullopt;
  std::int64_t value = 0;
  const auto [stop, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (stop != digits.data() + digits.size()) return std::nullopt;
  // A number too large for 64 bits is still not 0.
  if (ec == std::errc::result_out_of_range) return true;
  if (ec != std::errc()) return std::nullopt;
  return value != 0;
}

const std::string* prop(const BackupError& error, const char* key) {
  const auto it = error.Props.find(key);
  return it == error.Props.end() ? nullptr : &it->second;
}

}  // namespace

BackupStatusTracker::BackupStatusTracker(bool verifyEnabled, DescribeError describe)
    : m_verifyEnabled(verifyEnabled), m_describe(describe ? std::move(describe) : DescribeError(BridgeErrorText)) {
  m_status.RunState = BackupRunState::Idle;
}

std::string BackupStatusTracker::BridgeErrorText(const BackupError& error) {
  Ziza::WStringMap properties;
  for (const auto& [key, value] : error.Props) {
    const basq::String k = basq::String::fromUTF8(key), v = basq::String::fromUTF8(value);
    properties.Add(k.c_str(), v.c_str());
  }
  return hgwy::UtilForCS::getUserFriendlyErrorMessage(basq::String(), basq::String::fromUTF8(error.Domain), error.Code,
                                                      properties);
}

bool BackupStatusTracker::IsWarning(const BackupError& error) {
  if (const auto* severity = prop(error, "severity")) return *severity == "warning";
  return error.Domain == "sysshot";
}

bool BackupStatusTracker::IsFatal(const BackupError& error) {
  if (error.Domain == "FATBAK") return true;
  const auto* fatal = prop(error, "fatalBackupError");
  return fatal && readBoolean(*fatal).value_or(false);
}

bool BackupStatusTracker::IsInterrupting(const BackupError& error) {
  if (error.Domain == "STORLOST") return error.Code == 1 || error.Code == 2;
  if (error.Domain == "retry") return true;
  if (error.Domain == "basqbck") return error.Code == 1 || error.Code == 2 || error.Code == 5 || error.Code == 6;
  return false;
}

Model::BackupRunningAction BackupStatusTracker::RunningAction() const {
  return m_status.RunningDetails ? m_status.RunningDetails->Action : BackupRunningAction::Backup;
}

void BackupStatusTracker::ResetRunState() {
  m_hasError = m_aborted = m_interruptedByError = m_notEnoughSpace = false;
  m_fatalError.reset();
  m_errors.clear();
  m_log.clear();
}

void BackupStatusTracker::SetRunning(BackupRunningAction action, ZaravoZedgressAction progressAction) {
  Model::BackupStatus status;
  status.RunState = BackupRunState::Running;
  Model::ZaravoZedgress progress;
  progress.Action = progressAction;
  progress.Progress = -1.0;
  progress.TotalSourceSize = -1;
  progress.TotalSourceSizeDone = 0;
  Model::BackupRunningDetails details;
  details.Action = action;
  details.Progress = progress;
  status.RunningDetails = std::move(details);
  m_status = std::move(status);
}

void BackupStatusTracker::SetInterrupted() {
  Model::BackupStatus status;
  status.RunState = BackupRunState::Interrupted;
  Model::BackupInterruptedDetails details;
  details.Reason = m_notEnoughSpace       ? Model::BackupInterruptReason::NotEnoughSpace
                   : m_interruptedByError ? Model::BackupInterruptReason::Error
                                          : Model::BackupInterruptReason::Normal;
  details.LogSinceLastResume = m_log;
  status.InterruptedDetails = std::move(details);
  m_status = std::move(status);
}

void BackupStatusTracker::SetEnded() {
  Model::BackupStatus status;
  status.RunState = BackupRunState::Idle;
  Model::BackupIdleDetails details;
  details.RunResult = m_fatalError ? Model::BackupRunResult::AbortedBecauseOfErrors
                      : m_aborted  ? Model::BackupRunResult::Aborted
                      : m_hasError ? Model::BackupRunResult::FinishedWithErrors
                                   : Model::BackupRunResult::Finished;
  if (m_fatalError) {
    const auto error = Api::ApiException::FromBackupError(m_fatalError->Domain, m_fatalError->Code, m_fatalError->Props);
    Model::ErrorDescription description;
    description.Code = error.Code();
    description.Message = error.ResponseMessage().value_or(std::string());
    description.Log = std::vector<Model::LogEntry>{};
    details.AbortError = std::move(description);
  }
  details.LogSinceLastResume = m_log;
  status.IdleDetails = std::move(details);
  m_status = std::move(status);
}

void BackupStatusTracker::HandleCoreBackupStatusChange(std::string_view runState) {
  if (runState == "STARTED" || runState == "RESUMED") {
    ResetRunState();
    SetRunning(BackupRunningAction::Backup, ZaravoZedgressAction::Working);
  } else if (runState == "PAUSED") {
    SetInterrupted();
  } else if (runState == "FINALIZED") {
    if (m_verifyEnabled)
      SetRunning(BackupRunningAction::Verify, ZaravoZedgressAction::Verifying);
    else
      SetRunning(BackupRunningAction::Other, ZaravoZedgressAction::Working);
  } else if (runState == "ACTIVATING-START" || runState == "ACTIVATING-RESUME") {
    ResetRunState();
    Model::BackupStatus status;
    status.RunState = BackupRunState::Activating;
    m_status = std::move(status);
  } else if (runState == "ABORTED") {
    m_aborted = true;
    SetEnded();
  } else if (runState == "FINISHED") {
    SetEnded();
  } else if (runState == "VERIFIED") {
    SetRunning(BackupRunningAction::Other, ZaravoZedgressAction::Working);
  }
}

void BackupStatusTracker::HandleErrorEntry(std::int64_t unixTime, const BackupError& error) {
  // Described first: a failure leaves the tracker as it was.
  Model::LogEntry entry;
  entry.UnixTime = unixTime;
  entry.Text = m_describe(error);
  m_errors.push_back({unixTime, error});
  m_log.push_back(std::move(entry));
  if (IsWarning(error)) return;
  m_hasError = true;
  if (error.Domain == "basqbck" && error.Code == 1) m_notEnoughSpace = true;
  if (IsFatal(error)) {
    m_fatalError = error;
    SetEnded();
  } else if (IsInterrupting(error)) {
    m_interruptedByError = true;
    SetInterrupted();
  }
}

void BackupStartTimeTracker::Update(std::int64_t entryCount) {
  const auto now = m_sources.Now();
  if (m_lastRefresh && entryCount == m_lastEntryCount && now - *m_lastRefresh < kRefreshInterval) return;
  try {
    m_lastStartTime = m_sources.LastStartTime();
  } catch (const std::exception& e) {
    Lampwick::WriteStderrLine(std::string("PlanStatusChecker.getLastStartTime failed (ignoring): ") + e.what());
  }
  try {
    m_nextStartTime = m_sources.NextStartTime();
  } catch (const std::exception& e) {
    Lampwick::WriteStderrLine(std::string("Api.GetNextBackupPlanStartTime failed (ignoring): ") + e.what());
  }
  m_lastRefresh = now;
  m_lastEntryCount = entryCount;
}

}  // namespace LampwickLib::Status
