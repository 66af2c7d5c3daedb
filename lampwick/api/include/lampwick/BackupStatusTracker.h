#pragma once
// A plan's status made of its structured log's entries (BackupStatusTracker)
// and its last and next start times from the bridge
// (BackupStartTimeTracker). Both belong to one plan status monitor and run
// on its task only.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lampwick/BackupStatusLog.h"
#include "lampwick/StatusRecords.h"

namespace LampwickLib::Status {

class BackupStatusTracker {
 public:
  // The text a log entry shows for an error (the bridge's user-facing one
  // by default).
  using DescribeError = std::function<std::string(const BackupError&)>;

  explicit BackupStatusTracker(bool verifyEnabled, DescribeError describe = nullptr);

  // A run-state word of an info entry; other words change nothing.
  void HandleCoreBackupStatusChange(std::string_view runState);
  void HandleErrorEntry(std::int64_t unixTime, const BackupError& error);

  // Start times 0; the monitor fills them in.
  const Model::BackupStatus& Status() const { return m_status; }
  // The running details' action while running.
  Model::BackupRunningAction RunningAction() const;
  const std::vector<ErrorLogEntry>& ErrorsSinceLastResume() const { return m_errors; }

  static bool IsWarning(const BackupError& error);
  static bool IsFatal(const BackupError& error);
  static bool IsInterrupting(const BackupError& error);
  // The bridge's user-facing text of the error with an empty message.
  static std::string BridgeErrorText(const BackupError& error);

 private:
  void ResetRunState();
  void SetRunning(Model::BackupRunningAction action, Model::ZaravoZedgressAction progressAction);
  void SetInterrupted();
  void SetEnded();

  const bool m_verifyEnabled;
  const DescribeError m_describe;
  Model::BackupStatus m_status;
  std::optional<BackupError> m_fatalError;
  bool m_hasError = false, m_aborted = false, m_interruptedByError = false, m_notEnoughSpace = false;
  std::vector<ErrorLogEntry> m_errors;
  std::vector<Model::LogEntry> m_log;  // m_errors as the client sees them
};

class BackupStartTimeTracker {
 public:
  using Clock = std::chrono::steady_clock;
  // Start times are fetched at most every 30 s while no entries arrive: each fetch asks the service.
  static constexpr std::chrono::seconds kRefreshInterval{30};

  // Each source gives Unix seconds (0 for none) or throws.
  struct Sources {
    std::function<std::int64_t()> LastStartTime;  // the plan status checker's
    std::function<std::int64_t()> NextStartTime;  // the facade's next start of the plan
    std::function<Clock::time_point()> Now = [] { return Clock::now(); };
  };
  explicit BackupStartTimeTracker(Sources sources) : m_sources(std::move(sources)) {}

  // Refreshes both times unless the entry count is the last one's and the
  // last refresh is less than 30 s old. A failing source keeps its old
  // value, with one line on standard error.
  void Update(std::int64_t entryCount);
  std::int64_t LastStartTime() const { return m_lastStartTime; }
  std::int64_t NextStartTime() const { return m_nextStartTime; }

 private:
  Sources m_sources;
  std::int64_t m_lastStartTime = 0, m_nextStartTime = 0;
  std::optional<Clock::time_point> m_lastRefresh;
  std::int64_t m_lastEntryCount = 0;
};

}  // namespace LampwickLib::Status
