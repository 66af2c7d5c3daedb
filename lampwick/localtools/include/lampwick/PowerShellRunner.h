#pragma once
// Runs one PowerShell command in a PowerShell process of its own, as a
// background job inside a wrapper script that reports the job's progress,
// warning, information and error records as one line of compact JSON each,
// and reads those lines back as events. A stream ends after exactly one
// Completed event, unless it fails or its reader stops early.
//
// A stream is read on one thread at a time. The process, the wrapper file
// and its temporary folder live exactly as long as the stream: disposing it
// (or destroying it) kills the whole process tree and deletes the folder.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "basq/Process.h"
#include "lampwick/Cancellation.h"

namespace LampwickLib::Util {

struct PowerShellProgress {
  std::int64_t UnixTime = 0;
  std::int32_t Percent = -1;  // -1: the command gave none
  std::string Activity, Status;
};
struct PowerShellWarning {
  std::int64_t UnixTime = 0;
  std::string Message;
};
struct PowerShellInformation {
  std::int64_t UnixTime = 0;
  std::string Message;
};
struct PowerShellError {
  std::int64_t UnixTime = 0;
  std::string Message;
  std::optional<std::string> ErrorId;
};
struct PowerShellCompleted {
  std::int64_t UnixTime = 0;
  bool Succeeded = false;
  std::vector<PowerShellError> ErrorList;  // every Error of the run, in order
};
using PowerShellEvent =
    std::variant<PowerShellProgress, PowerShellWarning, PowerShellInformation, PowerShellError, PowerShellCompleted>;

// Owns a started process; Release (once, also from the destructor) kills it
// with its whole process group if it still runs, and reaps it.
class ProcessKillAndDispose {
 public:
  explicit ProcessKillAndDispose(basq::P<basq::CProcess> process) : m_process(std::move(process)) {}
  ~ProcessKillAndDispose() { Release(); }
  ProcessKillAndDispose(const ProcessKillAndDispose&) = delete;
  ProcessKillAndDispose& operator=(const ProcessKillAndDispose&) = delete;
  basq::CProcess& Process() const { return *m_process; }
  void Release();

 private:
  basq::P<basq::CProcess> m_process;
};

// What one line of the wrapper's output says: an event, or (a "completed"
// line) the final state and the result. A line that is no JSON object,
// lacks a member its type needs or has one of the wrong kind says nothing,
// except the state a broken "completed" line named before its fault.
struct WrapperLine {
  std::optional<PowerShellEvent> Event;
  std::optional<std::string> FinalState;
  std::optional<bool> Succeeded;
  static WrapperLine Parse(const std::string& line, std::int64_t unixTime);
};

class PowerShellEventStream {
 public:
  enum class Step { Item, End, Pending };
  ~PowerShellEventStream();
  PowerShellEventStream(const PowerShellEventStream&) = delete;
  PowerShellEventStream& operator=(const PowerShellEventStream&) = delete;

  // Waits at most `wait` for the next event; Pending when none came, and the
  // next call goes on. Either token (the run's or the reader's) ends the
  // stream with OperationCanceledError.
  Step Next(const Lampwick::CancellationToken& readerToken, std::chrono::milliseconds wait, PowerShellEvent& event);
  // Kills the process tree and deletes the folder; later calls do nothing.
  void Dispose();

  pid_t ProcessId() const;
  const std::filesystem::path& Folder() const { return m_folder; }

 private:
  friend class PowerShellRunner;
  PowerShellEventStream(std::filesystem::path folder, Lampwick::CancellationToken token);
  bool cancelled(const Lampwick::CancellationToken& readerToken) const;
  // One line of the wrapper's output into at most one queued event.
  void takeLine(const std::string& line);
  // At the end of the output: the exit code, the result, the last events.
  void finish(const Lampwick::CancellationToken& readerToken);
  // Reads what the pipes have within the wait; false at its end.
  bool readPipes(int timeoutMs);

  std::filesystem::path m_folder;
  Lampwick::CancellationToken m_token;
  basq::P<basq::CIPCConnectionToSubProcess> m_stdout, m_stderr;
  std::unique_ptr<ProcessKillAndDispose> m_process;
  std::string m_outBuffer, m_errText;
  bool m_outEnded = false, m_errEnded = false, m_finished = false, m_disposed = false;
  std::deque<PowerShellEvent> m_ready;
  std::vector<PowerShellError> m_errors;
  std::optional<bool> m_succeeded;  // of the "completed" line
  std::string m_finalState;
};

class PowerShellRunner {
 public:
  // The wrapper script with the command in place of "$$COMMAND$$". The
  // command goes in verbatim: its builder writes every value as a quoted
  // literal.
  static std::string GeneratePowershellScriptCode(const std::string& command);
  // Starts the command; fails with "Failed to start powershell.exe" when no
  // process starts.
  static std::unique_ptr<PowerShellEventStream> RunReturningEventsAsync(const std::string& command,
                                                                        Lampwick::CancellationToken token);
  // A fresh private folder for a run's files.
  static std::filesystem::path MakeTemporaryFolder(const std::string& prefix);
};

}  // namespace LampwickLib::Util
