// The run host: its status reports as the services control manager records
// them, a stop before the daemon exists, and a daemon whose start-up fails.
#include <thread>

#include "ServiceMachine.h"
#include "basq/Error.h"
#include "basq/Log.h"
#include "snlx/DaemonManager.h"
#include "snlx/WindowsServiceHandle.h"
#include "strxtest/WaitFor.h"

namespace sentineltest {
namespace {

using basq::String;

struct CTestDaemon : snlx::CDaemon {
  CTestDaemon(const std::string& pidFile, int steps, bool failInit)
      : snlx::CDaemon("tdaemon", basq::CWindowsPath(u"C:\\ctl")), pidFile(pidFile), steps(steps), failInit(failInit) {}
  void init(snlx::IDaemonOperationProgress* progress) override {
    stopSeenAtInit = shouldStop();
    pidFileDuringInit = fs::exists(pidFile);
    if (failInit) throw basq::CError("the start-up failed");
    for (int i = 0; i < steps; ++i) progress->onOperationStepDone();
  }
  void run() override {
    running = true;
    while (!shouldStop()) basq::CThread::sleep(10);
    ran = true;
  }
  std::string pidFile;
  int steps;
  bool failInit;
  std::atomic<bool> running{false};
  bool ran = false, stopSeenAtInit = false, pidFileDuringInit = false;
};

struct DaemonManager : ServiceMachine {
  win::SERVICE_STATUS_HANDLE handle = nullptr;
  DaemonManager() {
    services.push_back("tdaemon");
    fs::create_directories(work.path() / "ctl");
    snlx::CWindowsServiceManagerHandle(win::SC_MANAGER_CREATE_SERVICE)
        .installService("tdaemon", "T", "", win::SERVICE_DEMAND_START, "/bin/true", {}, String(), String(),
                        win::SERVICE_WIN32_OWN_PROCESS);
    handle = win::RegisterServiceCtrlHandlerExW(u"tdaemon", nullptr, nullptr);
  }
  ~DaemonManager() override { win::closeServiceStatusHandle(handle); }
  std::string pidFile() const { return (work.path() / "ctl" / "tdaemon.pid").string(); }
  std::vector<std::string> reports() const {
    std::vector<std::string> out;
    for (const std::string& line : history("tdaemon")) out.push_back(line.substr(0, line.rfind(' ')));
    return out;
  }
};

TEST_F(DaemonManager, ReportsGrowingCheckPointsWhileStartingThenRunningThenStopPending) {
  basq::P<snlx::CDaemonManager> manager(new snlx::CDaemonManager());
  manager->_setWinServiceStatusHandle(handle);
  basq::P<CTestDaemon> daemon(new CTestDaemon(pidFile(), 2, false));
  std::thread stopper([&] {
    strxtest::waitFor("the daemon to run", [&] { return bool(daemon->running); },
                      [] { return std::string("not running"); });
    EXPECT_TRUE(fs::exists(pidFile()));
    manager->signalStop();
  });
  manager->runDaemon(daemon.get());
  stopper.join();
  EXPECT_TRUE(daemon->ran);
  EXPECT_TRUE(daemon->pidFileDuringInit);
  EXPECT_EQ(manager->getStatus(), snlx::CDaemonManager::STOPPED);
  EXPECT_EQ(reports(), (std::vector<std::string>{"2 0", "2 1", "2 2", "2 3", "2 4", "2 5", "4 0", "3 0", "3 0"}));
  EXPECT_FALSE(fs::exists(pidFile()));
}

TEST_F(DaemonManager, AStopBeforeTheDaemonIsAttachedReachesItAndKeepsTheServiceStopping) {
  basq::P<snlx::CDaemonManager> manager(new snlx::CDaemonManager());
  manager->_setWinServiceStatusHandle(handle);
  manager->signalStop();
  basq::P<CTestDaemon> daemon(new CTestDaemon(pidFile(), 2, false));
  manager->runDaemon(daemon.get());
  EXPECT_TRUE(daemon->stopSeenAtInit);
  EXPECT_TRUE(daemon->ran);
  EXPECT_EQ(reports(), (std::vector<std::string>{"2 0", "3 0", "3 1", "3 2", "3 3", "3 4", "3 5", "3 5", "3 5"}));
}

TEST_F(DaemonManager, AFailedStartUpIsLoggedOnceAndPassedOnWithTheServiceStopped) {
  basq::CLogCapture log;
  basq::P<snlx::CDaemonManager> manager(new snlx::CDaemonManager());  // console mode: no reports
  basq::P<CTestDaemon> daemon(new CTestDaemon(pidFile(), 0, true));
  EXPECT_THROW(manager->runDaemon(daemon.get()), basq::CError);
  EXPECT_EQ(manager->getStatus(), snlx::CDaemonManager::STOPPED);
  EXPECT_FALSE(daemon->ran);
  EXPECT_FALSE(fs::exists(pidFile()));
  int logged = 0;
  for (const basq::CLogRecord& r : log.records())
    if (r.context == "CDaemonManager - running daemon") ++logged;
  EXPECT_EQ(logged, 1);
  EXPECT_TRUE(history("tdaemon").empty());
}

}  // namespace
}  // namespace sentineltest
