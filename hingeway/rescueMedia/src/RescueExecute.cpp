// Running a downloaded component: its argument vector with the
// placeholders filled, its digest checked right before the start, its exit
// code judged against the success codes, and the one retry of an installer
// that could not write its log.

#include <cstdio>

#include "basq/FileStream.h"
#include "basq/Files.h"
#include "basq/Log.h"
#include "basq/SystemPaths.h"
#include "basq/Time.h"
#include "hgwy/ApiCoreError.h"
#include "hgwy/RescueMediaCreator.h"
#include "hgwy/UrlSafeShortId.h"
#include "reliq/Digests.h"
#include "strx/AppConfig.h"
#include "win/SystemApi.h"

namespace hgwy {

using namespace RescueMediaBuilderLibrary;

namespace {

constexpr char kLogSwitch[] = "/log";
constexpr char kLogFilePlaceholder[] = "$LOGFILEPATH$";
constexpr char kAdkName[] = "Windows Assessment and Deployment Kit (ADK)";
constexpr char kWinPEAddOn[] = "Windows PE Add-On";

bool isLogParameter(const basq::String& p) { return p == kLogSwitch || p == kLogFilePlaceholder; }

basq::String sha256OfFile(const RescueMediaCreator::WindowsPath& path) {
  basq::CWindowsFileInStream in(path);
  basq::P<reliq::IDigest> digest = reliq::CDigestType_SHA256().createDigest();
  // Chosen: 64 KiB per read, the digest's pace is the disk's.
  std::vector<unsigned char> buffer(1 << 16);
  for (;;) {
    const int64_t n = in.readLax(buffer.data(), static_cast<int64_t>(buffer.size()));
    if (n <= 0) break;
    digest->update(buffer.data(), static_cast<size_t>(n));
  }
  digest->finish();
  basq::String hex;
  static const char digits[] = "0123456789abcdef";
  for (int i = 0; i < digest->getSize(); ++i) {
    hex += static_cast<char16_t>(digits[digest->getResult()[i] >> 4]);
    hex += static_cast<char16_t>(digits[digest->getResult()[i] & 15]);
  }
  return hex;
}

// The system's text for an exit code: a Win32 error number or an HRESULT.
basq::String systemErrorMessage(int32_t code) {
  const win::HRESULT hr = code < 0 ? code : static_cast<win::HRESULT>(0x80070000u | (static_cast<uint32_t>(code) & 0xFFFFu));
  std::string text = win::systemMessageOfHresult(hr);
  return text.empty() ? "error " + basq::toString(code) : basq::String::fromUTF8(text);
}

basq::String fillCommonPlaceholders(basq::String text, const basq::String& componentName) {
  text.replace("$NAME$", componentName);
  text.replace("$ADK_NAME$", kAdkName);
  text.replace("$WINPEADDON$", kWinPEAddOn);
  return text;
}

}  // namespace

RescueMediaCreator::WindowsPath RescueMediaCreator::installerLogFile(const basq::String& fileName) const {
  basq::String base = fileName;
  if (auto dot = fileName.find(u'.', 1); dot != basq::String::npos) base = fileName.left(dot);
  const WindowsPath folder = basq::CSystemPaths(strx::CAppConfig::get()->getIDForPaths()).getUserAppLogFolder(true);
  return folder << ("zud_" + base + "_" + basq::toString(basq::CTime::now().toCTime()) + "_install.log");
}

basq::String RescueMediaCreator::burnerDeviceId() const { return decodeUrlSafeShortId(m_targetBurnDeviceId); }

void RescueMediaCreator::beginExecute(const RescueControlCommand& command) {
  const basq::String componentName = command.text("componentName");
  const basq::String termForUser = command.text("termForUser");
  const basq::String filename = command.text("filename");
  const std::vector<basq::String> params = command.texts("executeParams");
  std::set<int32_t> successCodes = command.integers("successExitCodes");
  const double factor = command.progressFactor(0);

  basq::String line = "Beginning execute (componentName: " + componentName + ", filename: " + filename +
                      ", executeParams:";
  std::vector<bool> leftOut(params.size(), false);
  for (size_t i = 0; i < params.size(); ++i) {
    if (m_logParameterMode == 2 && isLogParameter(params[i])) {
      leftOut[i] = true;
      continue;
    }
    if (m_logParameterMode == 0 && isLogParameter(params[i])) m_logParameterMode = 1;
    line += "  " + params[i];
  }
  basq::logInfo(line);

  m_componentName = componentName;
  m_termForUser = termForUser;
  if (successCodes.empty()) successCodes.insert(0);
  m_successExitCodes = successCodes;

  if (!isPlainComponentFileName(filename))
    throw basq::CError("Refused component file name \"" + filename + "\": it must be a plain file name");
  const WindowsPath program = m_downloadFolder << filename;

  basq::CExecCommand exec(program.toString());
  for (size_t i = 0; i < params.size(); ++i) {
    if (leftOut[i]) continue;
    basq::String p = params[i];
    if (p.contains(u'$')) {
      p.replace("$TARGETOSARCH$", m_architectureText);
      p.replace("$MEDIUM$", m_mediumText);
      if (p.contains("$TARGETDRIVE$"))
        p.replace("$TARGETDRIVE$", m_mediaType == 1 ? m_targetUsbDrive
                                   : m_mediaType == 2 ? burnerDeviceId()
                                                      : basq::String());
      if (p.contains(kLogFilePlaceholder)) p.replace(kLogFilePlaceholder, installerLogFile(filename).toString());
    }
    exec.addArg(p);
  }
  enterState(StateExecuting);
  const basq::String stepText = termForUser == "install"      ? "Installing $NAME$ (see separate window)..."
                                : termForUser == "install_bg" ? "Installing $NAME$ in background..."
                                                              : "Running $NAME$ (see separate window)...";
  beginStep(translateWithGlobalService(stepText).replaced("$NAME$", componentName), factor);

  // Last before the start, so that the file that runs is the one checked.
  auto expected = m_expectedDigests.find(filename);
  if (expected == m_expectedDigests.end())
    throw basq::CError("The component \"" + filename +
                       "\" is not started: no download command of this run gave its SHA-256");
  if (!basq::fileExists(program))
    throw basq::CError("The component \"" + filename + "\" is not started: the file does not exist");
  const basq::String actual = sha256OfFile(program);
  if (actual != expected->second) {
    // Whatever lies there is not the download: the next run fetches it anew.
    basq::deleteFile(program, true);
    basq::deleteFile(propertiesFileOf(program), true);
    throw basq::CError("The component \"" + filename + "\" is not started: its SHA-256 " + actual +
                       " is not the one its download named (" + expected->second + ")");
  }
  m_process = basq::execAsync(exec);
}

void RescueMediaCreator::onExecutionFinished(int32_t exitCode) {
  basq::logInfo("Execution finished with exit code " + basq::toString(exitCode));
  m_process = nullptr;
  if (m_successExitCodes.count(exitCode)) {
    basq::logInfo("Component installation was successful.");
    moveToNextCommand();
    return;
  }
  basq::logError("Component execution failed.");
  const bool installer = m_termForUser == "install" || m_termForUser == "install_bg";
  const basq::String uninstallHint = translateWithGlobalService(
      "Please uninstall the $ADK_NAME$ and the $WINPEADDON$ if present. Then try again to create the rescue system.");
  const uint32_t code = static_cast<uint32_t>(exitCode);
  basq::String message;
  if (code == 1618) {
    message = translateWithGlobalService(
        "The installation of a required component ($NAME$) failed, because another installation process is already "
        "running and must be completed first.");
  } else if ((code == 1602 || code == 0x80070642u) && m_termForUser == "install") {
    message = translateWithGlobalService("You canceled the installation of a required component ($NAME$).");
  } else if ((code == 1602 || code == 0x80070642u) && m_termForUser == "install_bg") {
    message = translateWithGlobalService("The installation of a required component ($NAME$) was cancelled.");
  } else if ((code == 15605 || code == 0x80073CF5u) && installer) {
    message = translateWithGlobalService(
                  "A network problem occured while installing a required component ($NAME$).") +
              " " + uninstallHint;
  } else if ((code == 1622 || code == 0x80070656u) && installer && m_logParameterMode == 1) {
    basq::logWarning(m_termForUser == "install"
                         ? "Component installation failed with installation log error. Retry without logfile "
                           "parameter..."
                         : "Component background installation failed with installation log error. Retry without "
                           "logfile parameter...");
    m_logParameterMode = 2;
    runNextCommand();
    return;
  } else if (installer) {
    message = translateWithGlobalService("The installation of a required component ($NAME$) failed with exit code "
                                         "$CODE$ ($SYS_ERROR_MSG$).") +
              " " + uninstallHint;
  } else {
    message = translateWithGlobalService("The execution of a helper application ($NAME$) failed with exit code $CODE$.");
  }
  message.replace("$CODE$", basq::toString(exitCode));
  message.replace("$SYS_ERROR_MSG$", systemErrorMessage(exitCode));
  finishWithError(ApiCoreError::rescueCreationError(fillCommonPlaceholders(message, m_componentName).toUTF8()), false);
}

}  // namespace hgwy
