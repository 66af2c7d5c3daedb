// The simulated kit's installer: installs the deployment kit and its
// Windows PE add-on into the machine root (win/DeploymentKit.h).
//
//   winsim_adksetup [/quiet] [/norestart] [/features ...] [/log FILE]
//                   [/tools-only | /winpe-only]
//
// "/log FILE" writes the installer's log there; a FILE that cannot be
// written ends the run with 1622 (ERROR_INSTALL_LOG_FAILURE), as the
// Windows installer does. kit/control.ini [adksetup] exit= scripts the
// exit code of a call (a non-zero one installs nothing).

#include <fstream>
#include <iostream>
#include <string>

#include "win/DeploymentKit.h"
#include "win/Ini.h"
#include "win/MachineRoot.h"
#include "win/ProcessApi.h"
#include "win/ServiceControl.h"
#include "win/ToolScript.h"

int run(int argc, char** argv) {
  using namespace win;
  const std::string line = ownWindowsCommandLine(argc, argv);
  std::vector<std::string> args = splitWindowsCommandLine(line);
  CKitOptions options;
  std::string logFile;
  for (size_t i = 1; i < args.size(); ++i) {
    std::string a = toLowerASCII(args[i]);
    if (a == "/log" && i + 1 < args.size()) logFile = args[++i];
    else if (a == "/tools-only") options.winPE = false;
    else if (a == "/winpe-only") options.deploymentTools = false;
  }
  CToolScript script("kit");
  const int n = script.recordCall("adksetup", line);
  if (!logFile.empty()) {
    std::ofstream log(logFile[0] == '/' ? logFile : hostPathOfWindowsPath(logFile));
    log << "winsim deployment kit setup\n";
    if (!log) return 1622;
  }
  if (int code = std::stoi(script.value("adksetup", "exit", n, "0"), nullptr, 0)) return code;
  try {
    installSimulatedKit(options);
  } catch (const std::exception& e) {
    std::cerr << "winsim_adksetup: " << e.what() << "\n";
    return 1603;
  }
  return 0;
}

int main(int argc, char** argv) { win::ExitProcess(static_cast<uint32_t>(run(argc, argv))); }
