/*
 * Lays out a simulated Windows deployment kit and a few system tools as host files, and registers
 * the kit in the HKLM hive. Windows paths are first mapped to host paths, and a path that cannot
 * be mapped or a file that cannot be written ends the install with an exception. The system tools
 * and the kit are installed by separate calls; the kit's options choose which parts, packages and
 * registry keys appear.
 */
#include "win/DeploymentKit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "win/Ini.h"
#include "win/MachineRoot.h"
#include "win/RegistryHive.h"
#include "win/ServiceControl.h"

namespace win {

namespace {

namespace fs = std::filesystem;

std::string hostOf(const std::string& windowsPath) {
  std::string host = hostPathOfWindowsPath(windowsPath);
  if (host.empty()) throw std::runtime_error("no drive maps " + windowsPath);
  return host;
}

// The parent folders come first because ofstream creates only the file itself. The check after the
// insertion also catches a failed open.
void writeText(const std::string& host, const std::string& text) {
  fs::create_directories(fs::path(host).parent_path());
  std::ofstream out(host, std::ios::binary);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + host);
}

void copyBuiltin(const std::string& name, const std::string& target) {
  fs::create_directories(fs::path(target).parent_path());
  fs::copy_file(builtinProgramFolder() + "/" + name, target, fs::copy_options::overwrite_existing);
}

}  // namespace

// Bare names: installSimulatedKit adds the "WinPE-" prefix and ".cab", and compares these same
// spellings with missingPackages.
const std::vector<std::string>& simulatedKitPackages() {
  static const std::vector<std::string> names{
      "FontSupport-JA-JP", "FontSupport-KO-KR", "FontSupport-WinRE", "FontSupport-ZH-CN", "FontSupport-ZH-TW",
      "HTA", "Scripting", "NetFx", "WMI", "FMAPI", "PowerShell", "SecureStartup", "EnhancedStorage", "StorageWMI",
      "Dot3Svc"};
  return names;
}

void installSystemTools() {
  std::string system = CFolderTable::current()->windowsFolder("system");
  if (system.empty()) throw std::runtime_error("folders.ini names no [windows] system folder");
  fs::create_directories(system);
  // create_symlink fails on an existing name, so an earlier link has to go first; removing a name
  // that is absent is no error.
  fs::remove(system + "/cmd.exe");
  fs::create_symlink(builtinProgramFolder() + "/winsim_cmd", system + "/cmd.exe");
  fs::remove(system + "/powershell.exe");
  fs::create_symlink(builtinProgramFolder() + "/winsim_powershell", system + "/powershell.exe");
  makeBuiltinStub(system + "/diskpart.exe", "winsim_kit diskpart", CFileVersion{{10, 0, 22621, 1}},
                  CFileVersion{{10, 0, 22621, 1}});
}

void installSimulatedKit(const CKitOptions& o) {
  const std::string kit = o.kitsRoot + "\\Assessment and Deployment Kit";
  const std::string tools = kit + "\\Deployment Tools";
  const std::string pe = kit + "\\Windows Preinstallation Environment";
  fs::create_directories(hostOf(kit));
  if (o.deploymentTools) {
    std::string bat = "@echo off\r\nREM Sets the deployment tools' environment.\r\n";
    // With the suffix "10" this yields KitsRoot10, the same value name that is written under
    // Installed Roots below.
    bat += "set \"KitsRootRegValueName=KitsRoot" + o.kitsRootSuffix + "\"\r\n";
    bat += "set \"DandIRoot=" + tools + "\"\r\n";
    if (o.definesWinPERoot) bat += "set \"WinPERoot=" + pe + "\"\r\n";
    bat += "set \"DISMRoot=" + tools + "\\amd64\\DISM\"\r\n";
    bat += "exit /b " + std::to_string(o.setEnvExitCode) + "\r\n";
    writeText(hostOf(tools + "\\DandISetEnv.bat"), bat);
    for (const auto& arch : o.architectures) {
      const std::string dism = hostOf(tools + "\\" + arch + "\\DISM\\dism.exe");
      fs::create_directories(fs::path(dism).parent_path());
      if (o.dismExe) makeBuiltinStub(dism, "winsim_kit dism", o.dismVersion, o.dismVersion);
    }
    // The DLL goes under amd64 whatever architectures are listed, and copyBuiltin creates that
    // folder if need be.
    const std::string dll = hostOf(tools + "\\amd64\\DISM\\dismapi.dll");
    copyBuiltin(o.dismApiWithoutUnmount ? "libwinsim_dismapi_nounmount.so" : "libwinsim_dismapi.so", dll);
  }
  if (o.winPE) {
    makeBuiltinStub(hostOf(pe + "\\winsim-kit.exe"), "winsim_kit", CFileVersion{{10, 0, 0, 0}},
                    CFileVersion{{10, 0, 0, 0}});
    // %~dp0 is the script's own folder, so the stub is found from any current directory; the last
    // line passes its exit code on.
    writeText(hostOf(pe + "\\copype.cmd"), "@echo off\r\n\"%~dp0winsim-kit.exe\" copype %*\r\nexit /b %ERRORLEVEL%\r\n");
    writeText(hostOf(pe + "\\MakeWinPEMedia.cmd"),
              "@echo off\r\n\"%~dp0winsim-kit.exe\" makewinpemedia %*\r\nexit /b %ERRORLEVEL%\r\n");
    for (const auto& arch : o.architectures)
      for (const auto& name : simulatedKitPackages()) {
        if (std::find(o.missingPackages.begin(), o.missingPackages.end(), name) != o.missingPackages.end()) continue;
        const std::string ocs = pe + "\\" + arch + "\\WinPE_OCs";
        writeText(hostOf(ocs + "\\WinPE-" + name + ".cab"), "MSCF winsim package " + name + " " + arch + "\r\n");
        // Font packages get no language pack. HTA, by contrast, gets both WinPE-HTA.cab and
        // en-us\WinPE-HTA_en-us.cab.
        if (name.rfind("FontSupport", 0) != 0)
          writeText(hostOf(ocs + "\\en-us\\WinPE-" + name + "_en-us.cab"),
                    "MSCF winsim language pack " + name + " " + arch + "\r\n");
      }
  }
  CRegistryHive hklm("HKLM");
  const std::string software = o.wow6432Node ? "Software\\WOW6432Node\\Microsoft" : "Software\\Microsoft";
  // Just one of the two registrations is written, even if no kit files were selected. kitsRoot is
  // expected without a trailing backslash, since one is appended here and in the paths above.
  if (o.sdkKey.empty()) {
    const std::string key = software + "\\Windows Kits\\Installed Roots";
    hklm.createKey(key);
    hklm.setValue(key, "KitsRoot" + o.kitsRootSuffix, RegValue{RegType::sz, o.kitsRoot + "\\"});
  } else {
    const std::string key = software + "\\Microsoft SDKs\\Windows\\" + o.sdkKey;
    hklm.createKey(key);
    hklm.setValue(key, "InstallationFolder", RegValue{RegType::sz, o.kitsRoot + "\\"});
    hklm.setValue(key, "ProductVersion", RegValue{RegType::sz, "10.0.22621"});
  }
}

}  // namespace win
