#include "hgwy/RMBBatchRunner.h"

#include "RMBFiles.h"
#include "basq/Files.h"
#include "basq/Log.h"
#include "basq/Path.h"
#include "basq/Process.h"
#include "basq/SystemPaths.h"
#include "basq/TempFile.h"
#include "win/ProcessApi.h"

namespace RescueMediaBuilderLibrary {

using WinPath = basq::TPathImpl<basq::CWindowsPathTraits>;

void logErrorText(const basq::String& text) { basq::logError(text); }
void logInfoText(const basq::String& text) { basq::logInfo(text); }
void logWarningText(const basq::String& text) { basq::logWarning(text); }

basq::String makeTempFileName(const basq::String& prefix) {
  // Three tries, as the temporary file's name is asked for.
  for (int attempt = 0; attempt < 3; ++attempt) {
    try {
      return basq::createTempFile(prefix, basq::String()).toString();
    } catch (const std::exception&) {
    }
  }
  return basq::String();
}

int32_t runCommand(const basq::String& commandLine, basq::String* output, bool logFailure) {
  basq::String line = commandLine;
  basq::String outFile;
  if (output) {
    outFile = makeTempFileName("rmc_out");
    line = "\"" + line + " > \"" + outFile + "\" 2>&1\"";
  }
  line = "cmd.exe /C " + line;
  logInfoText("Command: " + line);
  int32_t exitCode = -1;
  win::STARTUPINFOW startup;
  startup.dwFlags = win::STARTF_USESHOWWINDOW;
  startup.wShowWindow = win::SW_HIDE;
  win::PROCESS_INFORMATION info;
  if (win::CreateProcessW(nullptr, line.c_str(), nullptr, nullptr, 0, win::CREATE_NO_WINDOW, nullptr, nullptr,
                          &startup, &info)) {
    win::WaitForSingleObject(info.hProcess, win::INFINITE);
    win::DWORD code = 0;
    exitCode = win::GetExitCodeProcess(info.hProcess, &code) ? static_cast<int32_t>(code) : -2;
    win::CloseHandle(info.hProcess);
  }
  if (!outFile.isEmpty()) {
    std::string bytes;
    if (output && files::readBytes(outFile, bytes) && !bytes.empty()) {
      size_t zero = bytes.find('\0');
      if (zero != std::string::npos) bytes.resize(zero);
      *output = basq::String::fromUTF8(bytes);
    }
    files::removeFile(outFile);
  }
  if (exitCode != 0 && logFailure) {
    basq::String text = "Command failed with " + basq::toString(static_cast<uint64_t>(static_cast<uint32_t>(exitCode))) +
                        ": " + line;
    if (output) text += "\nOutput:\n" + *output;
    logErrorText(text);
  }
  return exitCode;
}

int32_t runWithDeploymentToolsEnvironment(const basq::String& setEnvScript, const basq::String& commandText) {
  basq::CTempFile batch(basq::CSystemPaths::getTempFolder(), basq::String(), ".bat");
  const basq::String text = "chcp 65001>nul\r\ncall \"" + setEnvScript + "\"\r\n" + commandText + "\r\n";
  // No byte-order mark: cmd.exe would read it as part of the first command.
  files::writeBytes(batch.getPath().toString(), text.toUTF8());
  const WinPath cmd = basq::CSystemPaths::getWindowsSystemFolder() << "cmd.exe";
  logInfoText("Executing command with ADK environment using this batch file code:\n" + text);
  int32_t exitCode = -1;
  try {
    exitCode = basq::execSyncLax(basq::CExecCommand(cmd.toString(), {"/C", batch.getPath().toString()}), nullptr,
                                 nullptr, WinPath(setEnvScript).getParent().toString());
  } catch (const std::exception& e) {
    logErrorText("Executing command with ADK environment could not start cmd.exe: " + basq::String(e.what()));
  }
  if (exitCode != 0)
    logErrorText("Executing command with ADK environment failed with exit code " + basq::toString(exitCode));
  return exitCode;
}

}  // namespace RescueMediaBuilderLibrary
