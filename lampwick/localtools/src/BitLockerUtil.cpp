#include "lampwick/BitLockerUtil.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "basq/IPC.h"
#include "basq/Process.h"
#include "lampwick/PowerShellRunner.h"
#include "lampwick/PowerShellText.h"

namespace LampwickLib::Util {

using Lampwick::LogLevel;

namespace {

const char* const kUnlockScript = R"PS($ErrorActionPreference = 'Stop'
$WarningPreference = 'Continue'
$drive = $DRIVE$
$method = '$METHOD$'
$argumentName = '$PWARGNAME$'
$password = [Console]::In.ReadLine()
$volume = Get-CimInstance -Namespace 'root\cimv2\security\microsoftvolumeencryption' -ClassName Win32_EncryptableVolume |
    Where-Object { $_.DriveLetter -eq $drive } | Select-Object -First 1
if ($null -eq $volume) {
    [Console]::Error.WriteLine("BitLocker volume not found in WMI for drive '$drive'.")
    exit 3
}
$arguments = @{}
$arguments[$argumentName] = $password
$result = Invoke-CimMethod -InputObject $volume -MethodName $method -Arguments $arguments
if ($result.ReturnValue -ne 0) {
    [Console]::Error.WriteLine("$method failed with $($result.ReturnValue)")
    exit $result.ReturnValue
}
Write-Output "$method succeeded."
exit 0
)PS";

std::string trim(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return std::string();
  return s.substr(a, s.find_last_not_of(" \t\r\n") - a + 1);
}

void replaceAll(std::string& text, const std::string& marker, const std::string& value) {
  for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + value.size()))
    text.replace(at, marker.size(), value);
}

int fdOf(basq::CIPCConnectionToSubProcess& connection) {
  auto* socket = dynamic_cast<basq::CSocketStream*>(connection.getInStream().get());
  if (!socket) throw std::logic_error("a child's pipe without a descriptor");
  return socket->getFD();
}

// Both outputs to their ends at once, so that neither pipe stalls the child.
void collect(basq::CIPCConnectionToSubProcess& out, basq::CIPCConnectionToSubProcess& err, std::string& outText,
             std::string& errText) {
  pollfd fds[2] = {{fdOf(out), POLLIN, 0}, {fdOf(err), POLLIN, 0}};
  std::string* into[2] = {&outText, &errText};
  int open = 2;
  // Chosen: the tool's output is a few lines; any size works.
  char buffer[4096];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("Cannot read the output of powershell.exe");
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        into[i]->append(buffer, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

}  // namespace

std::string BitLockerUtil::MakeUnlockScript(const std::string& drive, const std::string& methodName,
                                            const std::string& argumentName) {
  std::string script = kUnlockScript;
  replaceAll(script, "$DRIVE$", PowerShellLiteral(drive));
  replaceAll(script, "$METHOD$", methodName);
  replaceAll(script, "$PWARGNAME$", argumentName);
  return script;
}

void BitLockerUtil::UnlockVolumeWithSystemUi(const std::string& rootPath, Lampwick::IApiLogger& logger) {
  basq::P<basq::CProcess> process =
      basq::windowsShellExecute(u"unlock-bde", basq::String::fromUTF8(rootPath), basq::String(), true);
  if (!process) {
    logger.Log(LogLevel::Error, "ShellExecute unlock-bde did not return a process object");
    return;
  }
  process->waitFinished(-1);
  logger.Log(LogLevel::Error, "ShellExecute unlock-bde exited with code " + std::to_string(process->getExitCode()));
}

BitLockerUtil::UnlockResult BitLockerUtil::UnlockVolumeWithPasswordAsAdmin(const std::string& rootPath,
                                                                         const std::string& password,
                                                                         Lampwick::IApiLogger& logger) {
  const UnlockResult first = UnlockWithWmi(rootPath, "UnlockWithPassphrase", "Passphrase", password, logger);
  if (first.ExitCode == 0) return first;
  LogUnlockError("Bitlocker unlock with password failed. Trying again using the password as recover password.", first,
                 logger);
  const UnlockResult second =
      UnlockWithWmi(rootPath, "UnlockWithNumericalPassword", "NumericalPassword", password, logger);
  if (second.ExitCode == 0) return second;
  LogUnlockError("Bitlocker unlock failed.", second, logger);
  const std::string firstLine = trim(first.StdErr.substr(0, first.StdErr.find('\n')));
  throw BitLockerUnlockError(firstLine.empty() ? "Bitlocker unlock failed." : firstLine);
}

BitLockerUtil::UnlockResult BitLockerUtil::UnlockWithWmi(const std::string& rootPath, const std::string& methodName,
                                                         const std::string& argumentName, const std::string& password,
                                                         Lampwick::IApiLogger& logger) {
  std::string drive = rootPath;
  while (!drive.empty() && drive.back() == '\\') drive.pop_back();
  logger.Log(LogLevel::Info, "Trying to unlock BitLocker drive " + drive + " with WMI method " + methodName + ".");

  struct Folder {
    std::filesystem::path path = PowerShellRunner::MakeTemporaryFolder("bitlocker");
    ~Folder() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  } folder;
  const std::filesystem::path script = folder.path / "unlock.ps1";
  {
    std::ofstream out(script, std::ios::binary);
    out << MakeUnlockScript(drive, methodName, argumentName);
    out.close();
    if (!out) throw std::runtime_error("Cannot write " + script.string());
  }
  basq::P<basq::CIPCConnectionToSubProcess> in(new basq::CIPCConnectionToSubProcess());
  basq::P<basq::CIPCConnectionToSubProcess> out(new basq::CIPCConnectionToSubProcess());
  basq::P<basq::CIPCConnectionToSubProcess> err(new basq::CIPCConnectionToSubProcess());
  const basq::CExecCommand command(
      u"powershell.exe",
      {u"-NoProfile", u"-NonInteractive", u"-ExecutionPolicy", u"Bypass", u"-Command",
       basq::String::fromUTF8("& " + PowerShellLiteral(script.string()) + "; exit $LASTEXITCODE")});
  basq::P<basq::CProcess> started;
  try {
    started = basq::execAsync(command, nullptr, basq::kOwnProcessGroup, in.get(), out.get(), err.get(), nullptr,
                              basq::String(), basq::kHidden);
  } catch (const std::exception&) {
    started = nullptr;
  }
  if (!started) throw std::runtime_error("Failed to start powershell.exe");
  ProcessKillAndDispose process(started);
  {
    std::string line = password + "\n";
    try {
      in->getOutStream()->write(line.data(), static_cast<int64_t>(line.size()));
    } catch (const std::exception&) {
      // a process that reads nothing says so through its exit code
    }
    std::fill(line.begin(), line.end(), '\0');
    in->closeChildInput();
  }
  std::string outText, errText;
  collect(*out, *err, outText, errText);
  process.Process().waitFinished(-1);
  UnlockResult result;
  result.ExitCode = static_cast<std::int32_t>(process.Process().getExitCode());
  result.StdOut = trim(outText);
  result.StdErr = trim(errText);
  if (result.ExitCode == 0)
    logger.Log(LogLevel::Info,
               "Volume successfully unlocked.\nOutput: " + result.StdOut + "\nError Output: " + result.StdErr);
  return result;
}

void BitLockerUtil::LogUnlockError(const std::string& prefix, const UnlockResult& result,
                                   Lampwick::IApiLogger& logger) {
  logger.Log(LogLevel::Error, prefix + "\nExit Code: " + std::to_string(result.ExitCode) + "\nOutput: " +
                                  result.StdOut + "\nError Output: " + result.StdErr);
}

}  // namespace LampwickLib::Util
