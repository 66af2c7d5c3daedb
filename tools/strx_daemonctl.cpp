// Commands the backup service from another process, as the user side does,
// through the administrator's controller and the status clients. The
// command line: strx_daemonctl --help.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "ToolCommon.h"
#include "ToolServiceStatus.h"
#include "basq/Thread.h"
#include "strx/AppConfig.h"
#include "strx/BackupDaemonControllerAdmin.h"
#include "strx/BackupDaemonStatus.h"
#include "strx/BackupPlanStatusChecker.h"
#include "strx/BackupStatusServer.h"
#include "strx/PlanDocument.h"
#include "strx/PlanEndpoints.h"
#include "strx/PlanInterfaces.h"

namespace {

using basq::P;
using basq::String;

std::atomic<bool> g_stop{false};
void onStopSignal(int) { g_stop = true; }

std::mutex g_printMutex;
void printLine(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_printMutex);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Prints each status that differs from the one printed before.
class CStatusPrinter : public basq::CBase,
                       public virtual strx::CBackupDaemonStatusClient::IListener,
                       public virtual strx::CBackupStatusClient::IChangeListener {
 public:
  explicit CStatusPrinter(const String& planID) : m_planID(planID) {}
  void onStatusChanged(const strx::CBackupDaemonStatus& status) override {
    print(m_lastService, strxtools::serviceStatusLine(status));
  }
  void onStatusError(const basq::CError& error) override { print(m_lastService, "service: " + std::string(error.what())); }
  void onBackupStatusChanged(strx::CBackupStatusClient* client) override {
    char progress[32];
    std::snprintf(progress, sizeof progress, "%.3f", client->getZaravoZedgress());
    print(m_lastPlan, "plan " + m_planID.toUTF8() + ": " +
                          (client->isBackupRunning() ? "running, progress " + std::string(progress) : "not running"));
  }

 private:
  void print(std::string& last, const std::string& line) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (line == last) return;
    last = line;
    printLine(line);
  }
  const String m_planID;
  std::mutex m_mutex;
  std::string m_lastService, m_lastPlan;  // guarded by m_mutex
};

void waitForStop(int64_t seconds = -1) {
  const basq::CTime end = basq::CTime::now() + basq::CTimeSpan::fromSeconds(seconds);
  while (!g_stop && (seconds < 0 || basq::CTime::now() < end)) basq::CThread::sleep(100);
}

int run(strx::IBackupDaemonController& controller, const strx::CConfiguration& config,
        const std::vector<std::string>& args) {
  const std::string& command = args[0];
  auto arg = [&](size_t i) { return String::fromUTF8(args.at(i)); };
  if (command == "status" && args.size() <= 2) {
    P<CStatusPrinter> printer(new CStatusPrinter(args.size() == 2 ? arg(1) : String()));
    P<strx::CBackupDaemonStatusClient> service(
        new strx::CBackupDaemonStatusClient(config.getDaemonStatusIPCAddress(), printer.get()));
    P<strx::CBackupStatusClient> plan;
    if (args.size() == 2) plan = new strx::CBackupStatusClient(strx::getBackupStatusIPCAddress(arg(1)), printer.get());
    // The first record is news too, even when it equals the client's default.
    int64_t seen = 0;
    while (!g_stop) {
      const int64_t updates = service->getStatusUpdateCount();
      if (updates != seen) {
        seen = updates;
        printer->onStatusChanged(service->getStatus());
      }
      basq::CThread::sleep(100);
    }
    plan = nullptr;
    service->stop(true);
    return 0;
  }
  if (command == "start" && args.size() == 2) {
    controller.startBackup(arg(1));
    return 0;
  }
  if (command == "abort" && args.size() == 2) {
    controller.abortBackup(arg(1));
    return 0;
  }
  if (command == "batch") {
    if (args.size() == 1) {
      bool shutdown = false;
      const basq::TArray<String> pending = controller.getPendingBatchModeBackups(shutdown);
      std::string line = "pending:";
      for (size_t i = 0; i < pending.size(); ++i) line += " " + pending[i].toUTF8();
      printLine(line + (shutdown ? " (shut down after all)" : ""));
      return 0;
    }
    basq::TArray<String> ids;
    for (size_t i = 1; i < args.size(); ++i) ids.add(arg(i));
    controller.startBackupsAndShutDown(ids);
    return 0;
  }
  if (command == "pause" && args.size() == 2) {
    const int64_t seconds = std::stoll(args[1]);
    controller.pause();
    printLine("paused");
    waitForStop(seconds);
    controller.unpause();
    return 0;
  }
  if (command == "activate" && args.size() == 2) {
    P<strx::IBackupPlanBase> plan =
        strx::loadBackupPlanFromFileSystem(arg(1), strx::kNoLoadWarnings, strx::kPlanMustExist);
    controller.activateBackupPlanAdmin(plan.get());
    printLine("activated " + plan->getID().toUTF8());
    return 0;
  }
  if (command == "deactivate" && (args.size() == 2 || args.size() == 3)) {
    controller.deactivateBackupPlanAdmin(arg(1), args.size() == 3 ? strx::CConfiguration::WindowsPath(arg(2))
                                                                  : strx::CConfiguration::WindowsPath());
    return 0;
  }
  return -1;
}

int daemonctlMain(int argc, char** argv) {
  std::string controlFolder;
  strxtools::CToolOptions o("strx_daemonctl", "Commands the backup service from another process, as the user side "
                                              "does: follows its status, starts and stops plans' runs, pauses it, "
                                              "puts plans in and takes them out.");
  o.usage("--controlFolder=WINDOWS_PATH COMMAND [ARGUMENT]...")
      .argument("status [PLAN_ID]", "Prints the service's status (and a plan's running backup) at each change until "
                                    "SIGTERM or SIGINT.")
      .argument("start PLAN_ID, abort PLAN_ID", "Starts a plan's run, or stops it.")
      .argument("batch [PLAN_ID...]", "Runs the plans one after another; without plans prints the pending batch.")
      .argument("pause SECONDS", "Pauses the service's scheduled runs.")
      .argument("activate PLAN_FILE", "Puts a plan file into the service.")
      .argument("deactivate PLAN_ID [PLAN_CONTROL_FOLDER]", "Takes a plan out of the service.")
      .option("--controlFolder", "WINDOWS_PATH", "The service's control folder, as a Windows path.", "", controlFolder)
      .environment("WINSIM_ROOT", "The machine the service runs on (required).")
      .exitCodes({{"0", "the command was done"}, {"1", "the service refused it or could not be reached"},
                  {"2", "the command line was wrong"}})
      .example("WINSIM_ROOT=/srv/machine strx_daemonctl --controlFolder='C:\\srv\\control' status");
  const std::vector<std::string> args = o.parse(argc, argv, {.min = 1});
  if (controlFolder.empty()) o.usageError("--controlFolder is needed");
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  P<strx::CAppConfig> app = strx::CAppConfig::get();
  P<strx::CConfiguration> config(
      new strx::CConfiguration(strx::CConfiguration::WindowsPath(String::fromUTF8(controlFolder)), app->getIDForPaths(),
                               app->getProductID(), app->getEdition(), app->getVersion(), app->getBackupAPIURL(),
                               app->getIPCAppID(), strx::CConfiguration::WindowsPath()));
  P<strx::IBackupDaemonController> controller = strx::createBackupDaemonController_Admin(config.get());
  const int code = run(*controller, *config, args);
  if (code < 0) o.usageError("unknown command or wrong arguments: '" + args[0] + "'");
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  return strxtools::runToolMain("strx_daemonctl", false, [&] { return daemonctlMain(argc, argv); });
}
