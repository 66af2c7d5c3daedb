#pragma once
// Installs the simulated Windows assessment and deployment kit with its
// Windows PE add-on into the machine root, as the kit's installer would:
// the kit tree under a Windows folder and its key in the HKLM hive.
//
//   <kits>/Assessment and Deployment Kit/
//     Deployment Tools/DandISetEnv.bat        sets WinPERoot (and more)
//     Deployment Tools/<arch>/DISM/dism.exe   a PE stub with the version
//                                             resource, run by winsim_kit
//     Deployment Tools/amd64/DISM/dismapi.dll our DISM API shared object
//     Windows Preinstallation Environment/copype.cmd, MakeWinPEMedia.cmd,
//       winsim-kit.exe (the stub the two scripts call)
//     Windows Preinstallation Environment/<arch>/WinPE_OCs/WinPE-<name>.cab
//       and en-us/WinPE-<name>_en-us.cab  (the optional components)
// (folders written with "/" here; they are Windows paths)
//
// System32 of the machine gets cmd.exe (our cmd.exe), powershell.exe and
// diskpart.exe.

#include <string>
#include <vector>

#include "win/ProcessApi.h"

namespace win {

struct CKitOptions {
  // Windows folder of the "Windows Kits\10"-like root that the registry
  // names (created below its drive's host folder).
  std::string kitsRoot = "C:\\Program Files (x86)\\Windows Kits\\10";
  // How the registry names it: a value "KitsRoot" + kitsRootSuffix under
  // Windows Kits\Installed Roots, or, with sdkKey set, the key
  // Microsoft SDKs\Windows\<sdkKey> with InstallationFolder.
  std::string kitsRootSuffix = "10";
  std::string sdkKey;
  bool wow6432Node = true;  // under Software\WOW6432Node, as a 32-bit installer writes
  CFileVersion dismVersion{{10, 1, 22621, 1}};
  bool deploymentTools = true;  // DandISetEnv.bat and dism.exe
  bool dismExe = true;
  bool winPE = true;            // the add-on
  bool definesWinPERoot = true;
  int setEnvExitCode = 0;       // what DandISetEnv.bat exits with
  std::vector<std::string> architectures{"amd64", "x86"};
  // Optional components left out (names as "HTA").
  std::vector<std::string> missingPackages;
  bool dismApiWithoutUnmount = false;
};

// Installs (or overwrites) the kit; throws std::runtime_error on failure.
void installSimulatedKit(const CKitOptions& options);
// cmd.exe, powershell.exe and diskpart.exe in the machine's system folder (folders.ini
// [windows] system, which must be set).
void installSystemTools();

// The Windows PE optional components the kit carries.
const std::vector<std::string>& simulatedKitPackages();

}  // namespace win
