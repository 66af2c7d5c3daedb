#include "hgwy/RMBAdkLocations.h"

#include <regex>
#include <stdexcept>

#include "RMBFiles.h"
#include "basq/Error.h"
#include "basq/FileStream.h"
#include "basq/Path.h"
#include "basq/Process.h"
#include "basq/Registry.h"
#include "basq/SystemInfo.h"
#include "basq/SystemPaths.h"
#include "basq/TempFile.h"
#include "hgwy/RMBBatchRunner.h"
#include "win/FileVersion.h"
#include "win/SystemApi.h"

namespace RescueMediaBuilderLibrary {

using WinPath = basq::TPathImpl<basq::CWindowsPathTraits>;

basq::String architectureName(int32_t architecture) {
  switch (architecture) {
    case TargetArchitecture::x86: return "x86";
    case TargetArchitecture::amd64: return "amd64";
    case TargetArchitecture::arm64: return "arm64";
    default: return "??";
  }
}

basq::String formatAdkVersion(uint64_t v) {
  return basq::toString(static_cast<uint64_t>(v >> 48)) + "." + basq::toString(static_cast<uint64_t>((v >> 32) & 0xFFFF)) +
         "." + basq::toString(static_cast<uint64_t>((v >> 16) & 0xFFFF)) + "." +
         basq::toString(static_cast<uint64_t>(v & 0xFFFF));
}

namespace {

basq::String existing(const basq::String& path) { return files::isFile(path) ? path : basq::String(); }

std::string utf8(const basq::String& s) { return s.toUTF8(); }

basq::String readTrimmed(const basq::String& path) {
  std::string bytes;
  files::readBytes(path, bytes);
  return basq::String::fromUTF8(bytes).trim();
}

}  // namespace

basq::String AdkLocations::getCopypePath() const { return existing(m_winPEFolder + "\\copype.cmd"); }
basq::String AdkLocations::getMakeWinPEMediaPath() const { return existing(m_winPEFolder + "\\MakeWinPEMedia.cmd"); }
basq::String AdkLocations::getDandISetEnvPath() const { return existing(m_deploymentToolsFolder + "\\DandISetEnv.bat"); }
basq::String AdkLocations::getDismApiDllPath() const {
  return existing(m_deploymentToolsFolder + "\\amd64\\DISM\\dismapi.dll");
}
basq::String AdkLocations::getDismPath(int32_t architecture) const {
  return existing(m_deploymentToolsFolder + "\\" + architectureName(architecture) + "\\DISM\\dism.exe");
}
basq::String AdkLocations::getHostDismPath() const { return getDismPath(basq::CSystemInfo::is64Bit() ? 1 : 0); }

std::vector<basq::String> AdkLocations::getWinPEPackagePaths(const basq::String& name,
                                                             const Configuration& configuration) const {
  const basq::String folder =
      m_winPEFolder + "\\" + architectureName(configuration.getArchitecture()) + "\\WinPE_OCs";
  std::vector<basq::String> paths;
  const basq::String package = folder + "\\WinPE-" + name + ".cab";
  if (files::isFile(package)) paths.push_back(package);
  if (!name.startsWith(u"FontSupport")) {
    const basq::String language = folder + "\\en-us\\WinPE-" + name + "_en-us.cab";
    if (files::isFile(language)) paths.push_back(language);
  }
  return paths;
}

int AdkLocations::runInitialization() {
  if (int r = findAdk()) return r;
  return bootstrapAndCheckAdk();
}

uint64_t AdkLocations::readDismVersion(const basq::String& dismPath) {
  win::DWORD handle = 0;
  const win::DWORD size = win::GetFileVersionInfoSizeW(dismPath.c_str(), &handle);
  if (size == 0) return 0;
  // Chosen: 100 bytes of room beyond the size the system reported.
  std::vector<unsigned char> buffer(size + 100);
  if (!win::GetFileVersionInfoW(dismPath.c_str(), handle, size, buffer.data())) return 0;
  void* fixed = nullptr;
  unsigned len = 0;
  if (!win::VerQueryValueW(buffer.data(), u"\\", &fixed, &len) || len < 52) return 0;
  const auto* info = static_cast<const win::VS_FIXEDFILEINFO*>(fixed);
  return (static_cast<uint64_t>(info->dwProductVersionMS) << 32) | info->dwFileVersionLS;
}

bool AdkLocations::examineInstallationFolder(AdkCandidate& c) {
  basq::String kit = c.installationFolder;
  if (!kit.endsWith(u"/") && !kit.endsWith(u"\\")) kit += "\\";
  kit += "Assessment and Deployment Kit";
  c.kitFolder = kit;
  if (!files::isFolder(kit)) return c.suitable;
  c.kitFolderExists = true;
  c.deploymentToolsFolder = kit + "\\Deployment Tools";
  bool setEnvFound = false;
  if (files::isFolder(c.deploymentToolsFolder) && files::isFile(c.deploymentToolsFolder + "\\DandISetEnv.bat")) {
    setEnvFound = true;
    logInfoText("ADK Deployment Tools found: " + c.deploymentToolsFolder);
    const basq::String dism = c.deploymentToolsFolder + "\\amd64\\DISM\\dism.exe";
    if (files::isFile(dism)) {
      c.adkVersion = readDismVersion(dism);
      if (c.adkVersion == 0) logInfoText("Unable to extract version number from dism.exe. Treating as invalid ADK.");
    } else {
      logInfoText("dism.exe not found. Expected at: " + dism);
    }
  } else {
    logInfoText("ADK Deployment Tools not found.");
  }
  if (c.adkVersion != 0)
    logInfoText("ADK version is " + formatAdkVersion(c.adkVersion));
  else
    c.deploymentToolsFolder.clear();
  c.winPEFolder = kit + "\\Windows Preinstallation Environment";
  if (files::isFolder(c.winPEFolder) && files::isFile(c.winPEFolder + "\\copype.cmd")) {
    logInfoText("Windows PE found: " + c.winPEFolder);
  } else {
    c.winPEFolder.clear();
    logInfoText("Windows PE not found.");
  }
  if (setEnvFound && !c.winPEFolder.isEmpty() && c.adkVersion != 0) {
    logInfoText("Suitable ADK found!");
    c.suitable = true;
  }
  return c.suitable;
}

void AdkLocations::examine(AdkCandidate c, std::map<uint64_t, AdkCandidate>& candidates) {
  if (examineInstallationFolder(c))
    logInfoText("Suitable ADK " + formatAdkVersion(c.adkVersion) + " found in Windows SDK version: " +
                c.sdkVersionText + ", path: " + c.installationFolder);
  else
    logInfoText("Found a Windows SDK, but it does NOT have a suitable ADK. Windows SDK version: " + c.sdkVersionText +
                ", path: " + c.installationFolder);
  candidates.emplace(c.adkVersion, c);
}

basq::String kitsRootVersionText(const basq::String& valueName) {
  if (!valueName.toLower().startsWith(u"kitsroot")) return basq::String();
  basq::String suffix = valueName.substr(8);
  if (suffix.isEmpty()) suffix = "80";
  basq::String d;
  auto digit = [](char16_t c) { return c >= '0' && c <= '9'; };
  if (suffix.startsWith(u"8"))
    d = suffix.substr(1);
  else if (suffix.startsWith(u"10"))
    d = suffix.substr(2);
  else if (suffix.size() >= 2 && digit(suffix[0]) && digit(suffix[1]))
    d = suffix.substr(2);
  else
    return basq::String();
  static const std::regex rest(R"(^(\d*)([a-zA-Z]{0,1})$)");
  if (!std::regex_match(utf8(d), rest)) return basq::String();
  return suffix;
}

AdkChoice chooseAdk(const std::map<uint64_t, AdkCandidate>& candidates) {
  bool kitExists = false, winPEMissing = false;
  for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
    const AdkCandidate& c = it->second;
    if (c.kitFolderExists && c.suitable) return {&c, 0};
    if (c.kitFolderExists) {
      kitExists = true;
      if (!c.deploymentToolsFolder.isEmpty() && c.winPEFolder.isEmpty()) winPEMissing = true;
    }
  }
  if (!kitExists) return {nullptr, -2};
  return {nullptr, winPEMissing ? -4 : -1};
}

void AdkLocations::addSdkCandidates(std::map<uint64_t, AdkCandidate>& candidates) {
  const std::regex sdkName(R"(^v(\d+).(\d+)([a-zA-Z]{0,1})$)");
  for (const char* root : {"Software\\Microsoft\\Microsoft SDKs\\Windows",
                           "Software\\WOW6432Node\\Microsoft\\Microsoft SDKs\\Windows"}) {
    if (!basq::CRegistryKey::keyExists(basq::CRegistryKey::hiveLocalMachine, root)) continue;
    try {
      basq::CRegistryKey key(basq::CRegistryKey::hiveLocalMachine, root);
      for (const basq::String& sub : key.getSubKeyNames()) {
        if (!std::regex_match(utf8(sub), sdkName)) continue;
        try {
          basq::CRegistryKey sdk(basq::CRegistryKey::hiveLocalMachine, basq::String(root) + "\\" + sub);
          AdkCandidate c;
          sdk.tryGetStringValue("ProductVersion", c.productVersionText);
          basq::String folder;
          if (!sdk.tryGetStringValue("InstallationFolder", folder) || !files::isFolder(folder)) continue;
          c.installationFolder = folder;
          c.sdkVersionText = sub;
          examine(c, candidates);
        } catch (const basq::CError&) {
        }
      }
    } catch (const basq::CError&) {
    }
  }
}

void AdkLocations::addKitsRootCandidates(std::map<uint64_t, AdkCandidate>& candidates) {
  for (const char* root : {"Software\\Microsoft\\Windows Kits\\Installed Roots",
                           "Software\\WOW6432Node\\Microsoft\\Windows Kits\\Installed Roots"}) {
    if (!basq::CRegistryKey::keyExists(basq::CRegistryKey::hiveLocalMachine, root)) continue;
    try {
      basq::CRegistryKey key(basq::CRegistryKey::hiveLocalMachine, root);
      for (const basq::String& value : key.getValueNames()) {
        const basq::String version = kitsRootVersionText(value);
        if (version.isEmpty()) continue;
        basq::String folder;
        if (!key.tryGetStringValue(value, folder) || !files::isFolder(folder)) continue;
        AdkCandidate c;
        c.installationFolder = folder;
        c.sdkVersionText = version;
        examine(c, candidates);
      }
    } catch (const basq::CError&) {
    }
  }
}

int AdkLocations::findAdk() {
  std::map<uint64_t, AdkCandidate> candidates;
  addSdkCandidates(candidates);
  addKitsRootCandidates(candidates);
  const AdkChoice choice = chooseAdk(candidates);
  if (const AdkCandidate* c = choice.chosen) {
    m_deploymentToolsFolder = c->deploymentToolsFolder;
    m_winPEFolder = c->winPEFolder;
    m_sdkVersionText = c->sdkVersionText;
    m_adkVersion = c->adkVersion;
    logInfoText("Successfully found an ADK: " + m_deploymentToolsFolder + " version " + formatAdkVersion(m_adkVersion));
  } else if (choice.result == -2) {
    logWarningText("Did not found a suitable ADK.");
  } else if (choice.result == -4) {
    logWarningText("Found a valid ADK, but it is missing the Windows PE addon.");
  } else {
    logWarningText("Found an ADK, but it is not valid.");
  }
  return choice.result;
}

int AdkLocations::bootstrapAndCheckAdk() {
  try {
    bootstrapAdk();
  } catch (const std::exception& e) {
    logErrorText("Error bootstrapping ADK: " + basq::String(e.what()));
    return -5;
  }
  try {
    return readAdkEnvironmentVariable("WinPERoot").isEmpty() ? -1 : 0;
  } catch (const std::exception& e) {
    logErrorText("Unexpected exception in executeADKBatchFile: " + basq::String(e.what()));
    return -3;
  }
}

void AdkLocations::bootstrapAdk() {
  basq::String nativeName;
  bool emulated = false;
  if (auto isWow64Process2 = win::findIsWow64Process2(); !isWow64Process2) {
    logWarningText("IsWow64Process2 not found in kernel32.dll. Assuming that we are running on native architecture.");
  } else {
    uint16_t process = 0, native = 0;
    if (!isWow64Process2(win::GetCurrentProcess(), &process, &native)) {
      logWarningText("IsWow64Process2 call failed. Assuming that we are running on native architecture.");
    } else if (!((process == 0 && native == win::IMAGE_FILE_MACHINE_AMD64) || process == native)) {
      emulated = true;
      nativeName = native == win::IMAGE_FILE_MACHINE_I386    ? "x86"
                   : native == win::IMAGE_FILE_MACHINE_AMD64 ? "amd64"
                   : native == win::IMAGE_FILE_MACHINE_ARM64 ? "arm64"
                                                             : "";
      logWarningText("Warning: We are not running on native processor architecture (we are emulated). Native "
                     "architecture is " +
                     nativeName + ". Will bootstrap by explicitly starting in native mode.");
    }
  }
  const WinPath temp = basq::CSystemPaths::getTempFolder();
  basq::CTempFile exitFile(temp, basq::String(), ".tmp"), outputFile(temp, basq::String(), ".tmp"),
      batchFile(temp, basq::String(), ".bat");
  const basq::String setEnv = getDandISetEnvPath();
  const basq::String api = basq::CWindowsPathTraits::toAPIPath(setEnv);
  // The code page first, so that cmd.exe reads non-ASCII paths (a user's
  // temporary folder) as the UTF-8 they are written in.
  const basq::String batch = "chcp 65001>nul\r\ncall \"" + api + "\" > \"" +
                             basq::CWindowsPathTraits::toAPIPath(outputFile.getPath()) + "\" 2>&1 \r\necho e%ERRORLEVEL% > \"" +
                             basq::CWindowsPathTraits::toAPIPath(exitFile.getPath()) + "\"";
  files::writeBytes(batchFile.getPath().toString(), batch.toUTF8());
  std::vector<basq::String> args{"/C"};
  if (emulated && !nativeName.isEmpty())
    for (const char* a : {"start", "/min", "/wait", "/machine"}) args.push_back(a);
  if (emulated && !nativeName.isEmpty()) {
    args.push_back(nativeName);
    args.push_back("cmd.exe");
    args.push_back("/C");
  }
  args.push_back(batchFile.getPath().toString());
  logWarningText("Calling DandISetEnv.bat to bootstrap ADK (installing drivers etc.).");
  const WinPath cmd = basq::CSystemPaths::getWindowsSystemFolder() << "cmd.exe";
  // As this user, in this process's environment, in the ADK's folder.
  constexpr const basq::CImpersonation* kNoImpersonation = nullptr;
  constexpr const basq::TEnvironment* kOwnEnvironment = nullptr;
  int code = basq::execSyncLax(basq::CExecCommand(cmd.toString(), args), kNoImpersonation, kOwnEnvironment,
                               WinPath(setEnv).getParent().toString());
  if (code != 0) logErrorText("ADK bootstrapping failed because cmd.exe returned exit code " + basq::toString(code));
  const basq::String output = readTrimmed(outputFile.getPath().toString());
  const basq::String exitText = readTrimmed(exitFile.getPath().toString());
  if (!exitText.startsWith(u"e"))
    throw basq::CError("Exit code file of ADK bootstrap contains invalid data: " + exitText + ". Output: " + output);
  const int64_t exitCode = basq::parseInt64(exitText.substr(1));
  if (exitCode != 0)
    throw basq::CError("ADK bootstrap call of DandISetEnv.bat failed with exit code " + basq::toString(exitCode) +
                       " and this output: " + output);
  logWarningText("ADK bootstrap successful. Output: " + output);
}

basq::String AdkLocations::readAdkEnvironmentVariable(const basq::String& name) {
  basq::CTempFile temp(basq::CSystemPaths::getTempFolder(), basq::String(), ".tmp");
  // "echo(" writes the value alone; "echo %X%" would write "ECHO is on."
  // for a variable the environment does not define.
  const basq::String command =
      "echo(%" + name + "%> \"" + basq::CWindowsPathTraits::toAPIPath(temp.getPath()) + "\"";
  const int32_t code = runWithDeploymentToolsEnvironment(getDandISetEnvPath(), command);
  if (code != 0) {
    logErrorText("Reading " + name + " from ADK environment variables failed with exit code " + basq::toString(code));
    return basq::String();
  }
  std::string bytes;
  files::readBytes(temp.getPath().toString(), bytes);
  const basq::String value = basq::String::fromUTF8(bytes).trimRight();
  if (value.isEmpty() || value == "%" + name + "%") {
    logErrorText(name + " was not set in ADK environment");
    return basq::String();
  }
  return value;
}

}  // namespace RescueMediaBuilderLibrary
