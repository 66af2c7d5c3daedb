#pragma once
// The backup service program on a machine of the test's own: the service
// host with the plug-in, installed and controlled through its command line
// in child processes, run by the machine's services control manager.

#include <signal.h>

#include "../../stratum/servicecore/tests/ServiceCoreTestSupport.h"
#include "basq/IPC.h"
#include "strx/BackupDaemonStatus.h"
#include "strx/BackupPlanStatusChecker.h"
#include "strx/BackupStatusServer.h"
#include "win/Ini.h"

namespace wardhosttest {

namespace fs = std::filesystem;

inline std::string buildDir() {
  const char* dir = std::getenv("STRX_TEST_BINARY_DIR");
  return (fs::path(dir ? dir : ".") / "..").lexically_normal().string();
}
inline std::string daemonProgram() { return buildDir() + "/wardhost/backupDaemon"; }
inline std::string readAll(const std::string& path) {
  return fs::exists(path) ? strxtest::readFile(path) : std::string();
}

struct BackupServiceWorld : servicecoretest::ServiceWorld {
  std::string id = "StrxE2E";
  std::string out = machine.hostFolder("out");

  BackupServiceWorld() {
    // The program finds its signed configuration beside itself: drive D:
    // shows it the host's folders, C: stays the test's own.
    machine.write("drives.ini", "[drives]\nC=" + fs::path(data).parent_path().string() + "\nD=/\n");
    machine.write("folders.ini", "[windows]\nprofiles=" + machine.hostFolder("profiles") + "\n");
    machine.write("services.ini",
                  "[supervisor]\nstopSeconds=20\nkillSeconds=5\nrestartLimit=3\nrestartDelayMillis=500\n"
                  "watchdogSeconds=4\n[systemd]\nunitFolder=" +
                      (machine.root() / "systemd").string() + "\n");
    strxtest::writeFile(svc + "/service.ini",
                        "[timings]\ninitialWait=0\nplanActivationPollInterval=1\nfullPauseDelay=2\n");
  }
  ~BackupServiceWorld() override {
    // A test that failed half-way leaves nothing running.
    const win::CIniFile s = win::CIniFile::load(statePath());
    if (long long pid = s.getInt("state", "supervisorPid", 0); pid > 0) ::kill(pid_t(pid), SIGKILL);
    if (long long pid = s.getInt("state", "pid", 0); pid > 0) ::kill(pid_t(-pid), SIGKILL);
  }

  struct Result {
    int code;
    std::string out;
  };
  // One command of the service program, as an administrator would type it.
  Result command(const std::string& args) {
    strxtest::ToolResult r = strxtest::runTool(strxtest::shellQuote(daemonProgram()) + " " + args + " 2>&1");
    return {r.exitCode, r.out};
  }

  std::string statePath() const { return (machine.root() / "services" / (id + ".state")).string(); }
  std::string recordPath() const { return (machine.root() / "services" / (id + ".ini")).string(); }
  win::CIniFile serviceState() const { return win::CIniFile::load(statePath()); }
  long long servicePid() const { return serviceState().getInt("state", "pid", 0); }
  std::string serviceOutput() const { return readAll((machine.root() / "services" / (id + ".out")).string()); }
  std::vector<std::string> history() const {
    std::vector<std::string> lines;
    std::istringstream in(readAll((machine.root() / "services" / (id + ".history")).string()));
    for (std::string l; std::getline(in, l);) lines.push_back(l.substr(0, l.rfind(' ')));
    return lines;
  }
  std::string daemonLog() const { return readAll(svc + "/backupDaemon_daemon.xml"); }
  static bool alive(long long pid) { return pid > 0 && ::kill(pid_t(pid), 0) == 0; }
  // Waits for the process to be gone and the supervisor to say so.
  bool waitStopped(long long pid) {
    return strxtest::waitFor(
        "the end of the service process " + std::to_string(pid) + " and its supervisor (alive, supervisor pid)",
        [&] { return std::pair(alive(pid), serviceState().getInt("state", "supervisorPid", 1)); },
        [](const auto& seen) { return !seen.first && seen.second == 0; });
  }
  // Waits for a service process other than the one of pid, alive.
  bool waitForAnotherProcess(long long pid, strxtest::WaitBound bound = strxtest::defaultWaitBound) {
    return strxtest::waitFor(
        "a service process after " + std::to_string(pid) + " (its pid, alive)",
        [&] {
          const long long now = servicePid();
          return std::pair(now, alive(now));
        },
        [&](const auto& seen) { return seen.first != pid && seen.second; }, bound);
  }

  // The service status as a client following it sees it last.
  strx::CBackupDaemonStatus daemonStatus() {
    if (!statusClient) {
      statusClient = new strx::CBackupDaemonStatusClient(config->getDaemonStatusIPCAddress(), quiet.get());
    }
    return statusClient->getStatus();
  }
  struct CQuietListener : basq::CBase, virtual strx::CBackupDaemonStatusClient::IListener {
    void onStatusChanged(const strx::CBackupDaemonStatus&) override {}
    void onStatusError(const basq::CError&) override {}
  };
  basq::P<CQuietListener> quiet = new CQuietListener();
  basq::P<strx::CBackupDaemonStatusClient> statusClient;
};

}  // namespace wardhosttest
