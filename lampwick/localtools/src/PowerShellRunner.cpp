#include "lampwick/PowerShellRunner.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "basq/IPC.h"

namespace LampwickLib::Util {

namespace {

const char* const kWrapperScript = R"PS($ErrorActionPreference = 'Stop'
$WarningPreference = 'Continue'
$InformationPreference = 'SilentlyContinue'
$ProgressPreference = 'SilentlyContinue'
$VerbosePreference = 'SilentlyContinue'

$job = $null
$block = {
    $ErrorActionPreference = 'Continue'
    $WarningPreference = 'Continue'
    $InformationPreference = 'Continue'
    $ProgressPreference = 'Continue'
    $VerbosePreference = 'SilentlyContinue'
    & { $$COMMAND$$ }
}

function Get-Records($list) {
    if ($null -eq $list) { return @() }
    return @($list)
}

try {
    $job = Start-Job -ScriptBlock $block
    if ($null -eq $job) { throw 'Failed to start job.' }
    $progressIndex = 0
    $warningIndex = 0
    $informationIndex = 0
    $errorIndex = 0
    $lastPass = $false
    while ($true) {
        $state = $job.State
        if ($job.ChildJobs.Count -gt 0) {
            $child = $job.ChildJobs[0]
            $records = Get-Records $child.Progress
            for (; $progressIndex -lt $records.Count; $progressIndex++) {
                $r = $records[$progressIndex]
                @{ type = 'progress'; percent = $r.PercentComplete; activity = $r.Activity; status = $r.StatusDescription } | ConvertTo-Json -Compress
            }
            $records = Get-Records $child.Warning
            for (; $warningIndex -lt $records.Count; $warningIndex++) {
                @{ type = 'warning'; message = "$($records[$warningIndex])" } | ConvertTo-Json -Compress
            }
            if ($null -ne $child.PSObject.Properties['Information']) {
                $records = Get-Records $child.Information
                for (; $informationIndex -lt $records.Count; $informationIndex++) {
                    @{ type = 'information'; message = "$($records[$informationIndex])" } | ConvertTo-Json -Compress
                }
            }
            $records = Get-Records $child.Error
            for (; $errorIndex -lt $records.Count; $errorIndex++) {
                $r = $records[$errorIndex]
                $message = if ($null -ne $r.Exception) { $r.Exception.Message } else { "$r" }
                $errorId = if ($null -ne $r.FullyQualifiedErrorId) { $r.FullyQualifiedErrorId } else { '' }
                @{ type = 'error'; message = $message; errorId = $errorId } | ConvertTo-Json -Compress
            }
        }
        if ($lastPass) { break }
        if ($state -ne 'Running') {
            Wait-Job -Job $job | Out-Null
            $lastPass = $true
        } else {
            Start-Sleep -Milliseconds 200
        }
    }
    $hadErrors = $errorIndex -gt 0
    $succeeded = ($job.State -eq 'Completed') -and -not $hadErrors
    @{ type = 'completed'; state = "$($job.State)"; hadErrors = $hadErrors; succeeded = $succeeded } | ConvertTo-Json -Compress
    if ($succeeded) { exit 0 } else { exit 1 }
} catch {
    @{ type = 'error'; message = $_.Exception.Message; errorId = $_.FullyQualifiedErrorId } | ConvertTo-Json -Compress
    @{ type = 'completed'; state = 'Failed'; succeeded = $false } | ConvertTo-Json -Compress
    exit 1
} finally {
    if ($null -ne $job) {
        Receive-Job -Job $job -Wait -AutoRemoveJob -ErrorAction SilentlyContinue | Out-Null
    }
}
)PS";

std::int64_t unixNow() { return static_cast<std::int64_t>(std::time(nullptr)); }

int fdOf(basq::CIPCConnectionToSubProcess& connection) {
  auto* socket = dynamic_cast<basq::CSocketStream*>(connection.getInStream().get());
  if (!socket) throw std::logic_error("a child's pipe without a descriptor");
  return socket->getFD();
}

// A text member that may be null; false when it is missing or no text.
bool textOrNull(const nlohmann::json& object, const char* name, std::string& out) {
  auto it = object.find(name);
  if (it == object.end()) return false;
  if (it->is_null()) {
    out.clear();
    return true;
  }
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

std::string trim(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return std::string();
  return s.substr(a, s.find_last_not_of(" \t\r\n") - a + 1);
}

}  // namespace

void ProcessKillAndDispose::Release() {
  if (!m_process) return;
  basq::P<basq::CProcess> process = m_process;
  m_process = nullptr;
  try {
    if (!process->hasFinished()) {
      process->kill(basq::CTimeSpan::fromMillis(0));
      process->waitFinished(-1);
    }
  } catch (const std::exception&) {
    // a process that is already gone is no failure
  }
}

std::filesystem::path PowerShellRunner::MakeTemporaryFolder(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (!::mkdtemp(pattern.data()))
    throw std::runtime_error("Cannot make a temporary folder in " + std::filesystem::temp_directory_path().string() +
                             ": " + std::strerror(errno));
  return pattern;
}

std::string PowerShellRunner::GeneratePowershellScriptCode(const std::string& command) {
  std::string script = kWrapperScript;
  const std::string marker = "$$COMMAND$$";
  script.replace(script.find(marker), marker.size(), command);
  return script;
}

std::unique_ptr<PowerShellEventStream> PowerShellRunner::RunReturningEventsAsync(const std::string& command,
                                                                                 Lampwick::CancellationToken token) {
  std::unique_ptr<PowerShellEventStream> stream(new PowerShellEventStream(MakeTemporaryFolder("powershell"), token));
  const std::filesystem::path script = stream->Folder() / "wrapper.ps1";
  {
    std::ofstream out(script, std::ios::binary);
    out << GeneratePowershellScriptCode(command);
    out.close();
    if (!out) throw std::runtime_error("Cannot write " + script.string());
  }
  stream->m_stdout = new basq::CIPCConnectionToSubProcess();
  stream->m_stderr = new basq::CIPCConnectionToSubProcess();
  basq::P<basq::CProcess> process;
  try {
    const basq::CExecCommand run(u"powershell.exe", {u"-NoProfile", u"-ExecutionPolicy", u"Bypass", u"-File",
                                                     basq::String::fromUTF8(script.string())});
    process = basq::execAsync(run, nullptr, basq::kOwnProcessGroup, nullptr, stream->m_stdout.get(),
                              stream->m_stderr.get(), nullptr, basq::String(), basq::kHidden);
  } catch (const std::exception&) {
    process = nullptr;
  }
  if (!process) throw std::runtime_error("Failed to start powershell.exe");
  stream->m_process = std::make_unique<ProcessKillAndDispose>(process);
  return stream;
}

PowerShellEventStream::PowerShellEventStream(std::filesystem::path folder, Lampwick::CancellationToken token)
    : m_folder(std::move(folder)), m_token(std::move(token)) {}

PowerShellEventStream::~PowerShellEventStream() { Dispose(); }

void PowerShellEventStream::Dispose() {
  if (m_disposed) return;
  m_disposed = true;
  if (m_process) m_process->Release();
  m_stdout = nullptr;
  m_stderr = nullptr;
  std::error_code ignored;
  std::filesystem::remove_all(m_folder, ignored);
}

pid_t PowerShellEventStream::ProcessId() const {
  return m_process ? static_cast<pid_t>(m_process->Process().getID()) : -1;
}

bool PowerShellEventStream::cancelled(const Lampwick::CancellationToken& readerToken) const {
  return m_token.IsCancellationRequested() || readerToken.IsCancellationRequested();
}

bool PowerShellEventStream::readPipes(int timeoutMs) {
  pollfd fds[2];
  int n = 0;
  int outIndex = -1, errIndex = -1;
  if (!m_outEnded) {
    outIndex = n;
    fds[n++] = {fdOf(*m_stdout), POLLIN, 0};
  }
  if (!m_errEnded) {
    errIndex = n;
    fds[n++] = {fdOf(*m_stderr), POLLIN, 0};
  }
  if (n == 0) return false;
  const int rc = ::poll(fds, static_cast<nfds_t>(n), timeoutMs);
  if (rc < 0 && errno != EINTR) throw std::runtime_error("Cannot read the output of powershell.exe");
  if (rc <= 0) return true;
  // Chosen: one event line fits most times; a longer one takes more reads.
  char buffer[8192];
  auto drain = [&](int index, std::string& into, bool& ended) {
    if (index < 0 || !(fds[index].revents & (POLLIN | POLLHUP | POLLERR))) return;
    const ssize_t got = ::read(fds[index].fd, buffer, sizeof buffer);
    if (got > 0) into.append(buffer, static_cast<size_t>(got));
    else if (got == 0 || (errno != EINTR && errno != EAGAIN)) ended = true;
  };
  drain(outIndex, m_outBuffer, m_outEnded);
  drain(errIndex, m_errText, m_errEnded);
  return true;
}

PowerShellEventStream::Step PowerShellEventStream::Next(const Lampwick::CancellationToken& readerToken,
                                                        std::chrono::milliseconds wait, PowerShellEvent& event) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (true) {
    if (!m_ready.empty()) {
      event = std::move(m_ready.front());
      m_ready.pop_front();
      return Step::Item;
    }
    if (m_finished || m_disposed) return Step::End;
    if (cancelled(readerToken)) {
      Dispose();
      throw Lampwick::OperationCanceledError();
    }
    // One line at a time: its event reaches the reader before the next is read.
    const size_t end = m_outBuffer.find('\n');
    if (end != std::string::npos) {
      const std::string line = m_outBuffer.substr(0, end);
      m_outBuffer.erase(0, end + 1);
      takeLine(line);
      continue;
    }
    if (m_outEnded) {
      if (!m_outBuffer.empty()) {
        const std::string line = std::move(m_outBuffer);
        m_outBuffer.clear();
        takeLine(line);
        continue;
      }
      finish(readerToken);
      continue;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Step::Pending;
    readPipes(static_cast<int>(std::min<std::int64_t>(left.count(), 50)));
  }
}

WrapperLine WrapperLine::Parse(const std::string& raw, std::int64_t now) {
  WrapperLine out;
  const std::string line = trim(raw);
  if (line.empty()) return out;
  const nlohmann::json object = nlohmann::json::parse(line, nullptr, false);
  if (object.is_discarded() || !object.is_object()) return out;
  std::string type;
  if (!textOrNull(object, "type", type)) return out;
  if (type == "progress") {
    auto percent = object.find("percent");
    if (percent == object.end() || !percent->is_number_integer()) return out;
    if (percent->is_number_unsigned() && percent->get<std::uint64_t>() > std::uint64_t(INT32_MAX)) return out;
    const auto value = percent->get<std::int64_t>();
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) return out;
    PowerShellProgress p;
    p.UnixTime = now;
    p.Percent = static_cast<std::int32_t>(value);
    if (!textOrNull(object, "activity", p.Activity) || !textOrNull(object, "status", p.Status)) return out;
    out.Event = std::move(p);
  } else if (type == "warning" || type == "information") {
    std::string message;
    if (!textOrNull(object, "message", message)) return out;
    if (type == "warning") out.Event = PowerShellWarning{now, std::move(message)};
    else out.Event = PowerShellInformation{now, std::move(message)};
  } else if (type == "error") {
    PowerShellError e;
    e.UnixTime = now;
    if (!textOrNull(object, "message", e.Message)) return out;
    auto id = object.find("errorId");
    if (id == object.end() || !(id->is_null() || id->is_string())) return out;
    if (id->is_string()) e.ErrorId = id->get<std::string>();
    out.Event = std::move(e);
  } else if (type == "completed") {
    std::string state;
    if (!textOrNull(object, "state", state)) return out;
    out.FinalState = object.at("state").is_null() ? "Unknown" : state;
    auto succeeded = object.find("succeeded");
    if (succeeded == object.end() || !succeeded->is_boolean()) return out;
    out.Succeeded = succeeded->get<bool>();
  }
  return out;
}

void PowerShellEventStream::takeLine(const std::string& line) {
  WrapperLine said = WrapperLine::Parse(line, unixNow());
  if (said.FinalState) m_finalState = *said.FinalState;
  if (said.Succeeded) m_succeeded = said.Succeeded;
  if (!said.Event) return;
  if (const auto* e = std::get_if<PowerShellError>(&*said.Event)) m_errors.push_back(*e);
  m_ready.push_back(std::move(*said.Event));
}

void PowerShellEventStream::finish(const Lampwick::CancellationToken& readerToken) {
  while (!m_errEnded) {
    if (cancelled(readerToken)) {
      Dispose();
      throw Lampwick::OperationCanceledError();
    }
    readPipes(50);
  }
  basq::CProcess& process = m_process->Process();
  // Chosen: 50 ms, as for the pipes above, so a cancellation is seen soon.
  while (!process.waitFinished(50)) {
    if (cancelled(readerToken)) {
      Dispose();
      throw Lampwick::OperationCanceledError();
    }
  }
  if (cancelled(readerToken)) {
    Dispose();
    throw Lampwick::OperationCanceledError();
  }
  const int exitCode = process.getExitCode();
  const bool succeeded = exitCode != 0 ? false : m_succeeded.value_or(m_errors.empty());
  if (!succeeded && m_errors.empty()) {
    PowerShellError e;
    e.UnixTime = unixNow();
    e.Message = trim(m_errText);
    if (e.Message.empty())
      e.Message = exitCode != 0 ? "Powershell command failed with exit code " + std::to_string(exitCode)
                                : "Command failed with an unknown problem. Final state: " + m_finalState;
    if (exitCode != 0) e.ErrorId = "PowerShell.ExitCode " + std::to_string(exitCode);
    m_errors.push_back(e);
    m_ready.emplace_back(std::move(e));
  }
  m_ready.emplace_back(PowerShellCompleted{unixNow(), succeeded, m_errors});
  m_finished = true;
  // The process has ended; the folder goes now, not when the reader lets go.
  Dispose();
}

}  // namespace LampwickLib::Util
