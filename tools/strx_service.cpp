// The backup service in the foreground: the service core over a control
// folder, until SIGTERM or SIGINT. It prints "ready" once the core has
// started up. Runs with the machine of $WINSIM_ROOT.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "ToolCommon.h"
#include "basq/Log.h"
#include "basq/Process.h"
#include "basq/Thread.h"
#include "strx/AppConfig.h"
#include "strx/BackupDaemonCore.h"
#include "strx/ImageBackupVerifier.h"
#include "strx/ServiceConfiguration.h"

namespace {

std::atomic<bool> g_stop{false};

void onStopSignal(int) { g_stop = true; }

int serviceMain(int argc, char** argv) {
  std::string controlFolder;
  strxtools::CToolOptions o("strx_service", "Runs the backup service in the foreground over a control folder until "
                                            "SIGTERM or SIGINT; it prints \"ready\" once the service has started up.");
  o.usage("--controlFolder=WINDOWS_PATH")
      .option("--controlFolder", "WINDOWS_PATH", "The service's control folder, as a Windows path (\"C:\\srv\\control\" "
                                                 "for the host's /srv/control).", "", controlFolder)
      .environment("WINSIM_ROOT", "The machine the service runs on (required).")
      .exitCodes({{"0", "the service stopped when told to"}, {"1", "the service could not start or failed"},
                  {"2", "the command line was wrong"}})
      .example("WINSIM_ROOT=/srv/machine strx_service --controlFolder='C:\\srv\\control'");
  o.parse(argc, argv, {.min = 0, .max = 0});
  if (controlFolder.empty()) o.usageError("--controlFolder is needed");
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  // The plans' verifier operations check image backup folders as well.
  strx::CImageBackupVerifierParts::installAsDefault();
  basq::P<strx::CAppConfig> app = strx::CAppConfig::get();
  basq::P<strx::CConfiguration> config(
      new strx::CConfiguration(strx::CConfiguration::WindowsPath(basq::String::fromUTF8(controlFolder)),
                               app->getIDForPaths(), app->getProductID(), app->getEdition(), app->getVersion(),
                               app->getBackupAPIURL(), app->getIPCAppID(), strx::CConfiguration::WindowsPath()));
  config->loadServiceSettings();
  basq::P<strx::CBackupDaemonCore> core(new strx::CBackupDaemonCore(
      config.get(), nullptr, strx::CBackupDaemonCore::kStealthEnabled, config->getTimings().initialWait,
      strx::CBackupDaemonCore::kAnalyticsEnabled, strx::CBackupDaemonCore::Service));
  core->init(nullptr);
  std::printf("ready\n");
  std::fflush(stdout);
  while (!g_stop) {
    try {
      core->work();
    } catch (const std::exception&) {
      // Logged by the core; the service carries on with the next step.
      basq::CThread::sleep(1000);
    }
  }
  return strxtools::exitDone;
}

}  // namespace

int main(int argc, char** argv) {
  // The service holds plan passwords and storage logins.
  return strxtools::runToolMain("strx_service", true, [&] { return serviceMain(argc, argv); });
}
