// The controller and the handles over the services control manager of the
// simulated machine, with real supervised processes.
#include <optional>
#include <tuple>

#include "ServiceMachine.h"
#include "basq/Error.h"
#include "basq/Log.h"
#include "basq/SystemAccountManager.h"
#include "snlx/WindowsServiceHandle.h"

namespace sentineltest {
namespace {

using basq::String;
using snlx::CDaemonController;
using snlx::CWindowsServiceHandle;
using snlx::CWindowsServiceManagerHandle;

// The error of the call, or none.
template <class F>
std::optional<basq::CError> errorOf(F call) {
  try {
    call();
  } catch (const basq::CError& e) {
    return e;
  }
  return std::nullopt;
}

struct Config {
  unsigned startType = 0;
  std::string commandLine, account, displayName;
  std::vector<std::string> dependencies;
};

std::string utf8(const char16_t* s) { return String(s ? s : u"").toUTF8(); }

Config queryConfig(const std::string& name) {
  basq::TBuffer<unsigned char> buffer;
  CWindowsServiceHandle h(String::fromUTF8(name), win::SERVICE_QUERY_CONFIG);
  win::QUERY_SERVICE_CONFIGW* c = h.queryConfig(buffer);
  Config out;
  out.startType = c->dwStartType;
  out.commandLine = utf8(c->lpBinaryPathName);
  out.account = utf8(c->lpServiceStartName);
  out.displayName = utf8(c->lpDisplayName);
  for (const char16_t* p = c->lpDependencies; p && *p; p += std::u16string(p).size() + 1) out.dependencies.push_back(utf8(p));
  return out;
}

using ServiceControl = ServiceMachine;

TEST_F(ServiceControl, FailedCallsAreSystemErrorsNamingTheCallAndTheService) {
  std::optional<basq::CError> e = errorOf([] { CWindowsServiceHandle("nope", win::SERVICE_QUERY_STATUS); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->getDomain(), "sys");
  EXPECT_EQ(e->getCode(), 1060);
  EXPECT_EQ(e->getProps().get("func"), "OpenService");
  EXPECT_EQ(e->getProps().get("action"), "CWindowsServiceHandle constructor");
  EXPECT_EQ(e->getProps().get("serviceName"), "nope");
  EXPECT_EQ(e->getProps().get("access"), "4");

  services.push_back("deps");
  basq::TArray<String> deps{String("first"), String("second one")};
  CWindowsServiceManagerHandle(win::SC_MANAGER_CREATE_SERVICE)
      .installService("deps", "Deps", "It depends", win::SERVICE_DEMAND_START, "/bin/true", deps, String(), String(),
                      win::SERVICE_WIN32_OWN_PROCESS);
  EXPECT_EQ(queryConfig("deps").dependencies, (std::vector<std::string>{"first", "second one"}));
  EXPECT_EQ(queryConfig("deps").account, "");  // LocalSystem
  EXPECT_NE(readText(recordPath("deps")).find("description=It depends"), std::string::npos);
  e = errorOf([&] {
    CWindowsServiceManagerHandle(win::SC_MANAGER_CREATE_SERVICE)
        .installService("deps", "Deps", "", win::SERVICE_DEMAND_START, "/bin/true", {}, String(), String(),
                        win::SERVICE_WIN32_OWN_PROCESS);
  });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->getCode(), 1073);
  EXPECT_EQ(e->getProps().get("func"), "CreateService");
  EXPECT_EQ(e->getProps().get("serviceName"), "deps");

  // Stopping a stopped service and deleting one that is marked already are
  // no errors; the record stays while a handle is open, and a new one of the
  // same name is refused meanwhile.
  {
    CWindowsServiceHandle first("deps", win::DELETE | win::SERVICE_STOP | win::SERVICE_START);
    EXPECT_FALSE(errorOf([&] { first.stop(); }));
    CWindowsServiceHandle second("deps", win::DELETE);
    first.uninstall();
    EXPECT_FALSE(errorOf([&] { second.uninstall(); }));
    e = errorOf([&] {
      CWindowsServiceManagerHandle(win::SC_MANAGER_CREATE_SERVICE)
          .installService("deps", "Deps", "", win::SERVICE_DEMAND_START, "/bin/true", {}, String(), String(),
                          win::SERVICE_WIN32_OWN_PROCESS);
    });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->getCode(), 1072);
    e = errorOf([&] { first.start(); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->getCode(), 1072);
    EXPECT_EQ(e->getProps().get("func"), "StartService");
  }
  EXPECT_FALSE(fs::exists(recordPath("deps")));
  EXPECT_FALSE(CDaemonController("deps", basq::CWindowsPath()).isInstalled());
}

TEST_F(ServiceControl, InstallChoosesTheAccountAndTheControllerAnswersForMissingServices) {
  basq::CSystemAccountManager& accounts = basq::CSystemAccountManager::get();
  struct Case {
    const char* account;
    bool lan, admin;
    const char* expected;
  } cases[] = {
      {"ann", true, true, ".\\ann"},
      {"DOM\\bob", true, true, "DOM\\bob"},
      {"", false, true, ""},
      {"", true, false, "NT AUTHORITY\\NetworkService"},
      {"", true, true, ".\\_svc a_"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    services.push_back("svc a");
    snlx::CDaemonInfo info;
    info.setDisplayName("Service A");
    info.setExePath(basq::fromHostPath(testServiceProgram()));
    info.setNeedsLANAccess(c.lan);
    info.setNeedsAdminAccess(c.admin);
    info.setAutoStart(true);
    CDaemonController::install(info, "svc a", basq::CWindowsPath(u"C:\\ctl"), c.account, String(), String(), String());
    CDaemonController controller("svc a", basq::CWindowsPath());
    ASSERT_TRUE(controller.waitInstalled(0));
    const Config config = queryConfig("svc a");
    EXPECT_EQ(config.account, c.expected);
    EXPECT_EQ(config.startType, unsigned(win::SERVICE_AUTO_START));
    if (std::string(c.expected) == ".\\_svc a_") {
      EXPECT_TRUE(accounts.accountExists("_svc a_"));
      EXPECT_TRUE(accounts.isAccountAdmin("_svc a_"));
      EXPECT_TRUE(accounts.hasRight("_svc a_", "SeServiceLogonRight"));
    }
    controller.uninstall();
    EXPECT_TRUE(controller.waitUninstalled(10000));
    EXPECT_FALSE(accounts.accountExists("_svc a_"));
  }
  EXPECT_EQ(CDaemonController::getWindowsSpecialDaemonUserName("a b"), "_a b_");

  basq::CLogCapture log;
  CDaemonController missing("missing", basq::CWindowsPath());
  EXPECT_TRUE(missing.isStopped());
  EXPECT_FALSE(missing.isDisabled());
  EXPECT_EQ(missing.checkRunningAndReady(), 0);
  EXPECT_TRUE(missing.waitStopped(0));
  EXPECT_FALSE(missing.waitInstalled(0));
  EXPECT_EQ(missing.waitRunningAndReady(0), 0);
  missing.uninstall();
  EXPECT_TRUE(log.contains("Nothing to do. Daemon not installed."));
  std::optional<basq::CError> e = errorOf([&] { missing.start(); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->getCode(), 1060);
  EXPECT_EQ(e->getProps().get("func"), "OpenService");

  CDaemonController c = install("toggled", {"normal"});
  c.enable(true);  // not disabled: unchanged
  EXPECT_EQ(queryConfig("toggled").startType, unsigned(win::SERVICE_DEMAND_START));
  c.disable();
  EXPECT_TRUE(c.isDisabled());
  e = errorOf([&] { c.start(); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->getCode(), 1058);
  c.enable(true);
  EXPECT_EQ(queryConfig("toggled").startType, unsigned(win::SERVICE_AUTO_START));
}

TEST_F(ServiceControl, TheInstalledCommandLineReachesTheServiceAsTheSameArguments) {
  const std::string argsFile = work.path().string() + "/args of service.txt";
  const std::vector<std::string> params = {"args", argsFile, "two words", "naïve ü€", "it's", "\"quoted\"",
                                           "back\\slash", "$HOME", "100%"};
  CDaemonController c = install("args", params);
  std::vector<std::string> split;
  ASSERT_TRUE(win::splitCommandLine(queryConfig("args").commandLine, split));
  std::vector<std::string> expected = {basq::fromHostPath(testServiceProgram()).toUTF8(), "--controlFolder=C:\\ctl",
                                       "--id=args", "daemon"};
  expected.insert(expected.end(), params.begin(), params.end());
  EXPECT_EQ(split, expected);

  c.start();
  ASSERT_EQ(c.waitRunningAndReady(30000), 1) << output("args");
  std::vector<std::string> got = linesOf(readText(argsFile));
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front(), testServiceProgram());
  got.front() = expected.front();
  EXPECT_EQ(got, expected);
  const long long pid = pidOf("args");
  EXPECT_TRUE(alive(pid));
  std::optional<basq::CError> e = errorOf([&] { c.start(); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->getCode(), 1056);

  c.stop();
  ASSERT_TRUE(c.waitStopped(30000)) << output("args");
  EXPECT_TRUE(waitGone(pid));
  EXPECT_FALSE(fs::exists(root.path() / "run/services/args.ctl"));
  EXPECT_TRUE(waitSupervisorGone("args"));
  // Every status report in order: start pending with its check points,
  // running, stop pending, stopped (the service's and the supervisor's).
  std::vector<std::string> states;
  for (const std::string& line : history("args")) states.push_back(line.substr(0, line.rfind(' ')));
  EXPECT_EQ(states, (std::vector<std::string>{"start", "2 0", "2 1", "4 0", "3 0", "1 0", "1 0"}));
  // Stopping a stopped service is accepted silently.
  EXPECT_FALSE(errorOf([&] { c.stop(); }));
  EXPECT_TRUE(c.waitStopped(0));
}

TEST_F(ServiceControl, TheSupervisorRestartsServicesThatEndUnaskedAndKillsThoseThatDoNotStop) {
  struct Case {
    const char* mode;
    bool restarts;
  } cases[] = {{"crash-once", true}, {"hang-once", true}, {"ignore-stop", false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.mode);
    const std::string name = std::string("sup-") + k.mode;
    CDaemonController c = install(name, {k.mode, work.path().string() + "/" + name + ".marker"});
    c.start();
    ASSERT_EQ(c.waitRunningAndReady(30000), 1) << output(name);
    const long long first = pidOf(name);
    if (k.restarts) {
      // The first run crashes, or hangs until its watchdog runs out.
      ASSERT_TRUE(strxtest::waitFor(
          "one restart, running and ready (restarts, pid, running and ready)",
          [&] { return std::tuple(state(name).getInt("state", "restarts", 0), pidOf(name), c.checkRunningAndReady()); },
          [&](const auto& seen) {
            return std::get<0>(seen) == 1 && std::get<1>(seen) != first && std::get<2>(seen) == 1;
          }))
          << output(name);
      EXPECT_FALSE(alive(first));
      EXPECT_NE(readText(work.path().string() + "/" + name + ".marker"), "");
    }
    const long long pid = pidOf(name);
    c.stop();
    ASSERT_TRUE(c.waitStopped(30000)) << output(name);
    EXPECT_TRUE(waitGone(pid));
    if (std::string(k.mode) == "ignore-stop") {
      EXPECT_NE(output(name).find("did not end after SIGTERM; killing"), std::string::npos) << output(name);
    }
    if (std::string(k.mode) == "hang-once") {
      EXPECT_NE(output(name).find("watchdog: no sign of life"), std::string::npos) << output(name);
    }
  }

  // A service that keeps failing is restarted as often as the limit allows.
  CDaemonController failing = install("failing", {"fail"});
  failing.start();
  ASSERT_TRUE(strxtest::waitFor(
      "the failing service stopped for good (stopped, supervisor pid)",
      [&] { return std::pair(failing.isStopped(), state("failing").getInt("state", "supervisorPid", 1)); },
      [](const auto& seen) { return seen.first && seen.second == 0; }))
      << output("failing");
  EXPECT_EQ(state("failing").getInt("state", "restarts", 0), 2);
  EXPECT_EQ(state("failing").getInt("state", "win32ExitCode", 0), 1067);
}

TEST_F(ServiceControl, AServiceUninstalledWhileRunningGoesOnceItHasStopped) {
  CDaemonController c = install("busy", {"normal"});
  c.start();
  ASSERT_EQ(c.waitRunningAndReady(30000), 1) << output("busy");
  const long long pid = pidOf("busy");
  c.uninstall();
  ASSERT_TRUE(c.waitUninstalled(30000)) << output("busy");
  EXPECT_TRUE(waitGone(pid));
  EXPECT_FALSE(fs::exists(recordPath("busy")));
  EXPECT_FALSE(fs::exists(statePath("busy")));
  EXPECT_FALSE(fs::exists(root.path() / "systemd/busy.service"));
}

TEST_F(ServiceControl, OnlyRootChangesServices) {
  const strxtest::ToolResult r = strxtest::runTool("setpriv --reuid=65534 --regid=65534 --clear-groups " +
                                                   strxtest::shellQuote(testServiceProgram()) + " try-create x");
  ASSERT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "5\n");
}

TEST_F(ServiceControl, InstallWritesASystemdUnitThatSystemdAccepts) {
  install("unit test", {"normal", "100% $HOME"});
  // systemd's escape of the blank in the unit's name
  const std::string unit = (root.path() / "systemd" / "unit\\x20test.service").string();
  ASSERT_TRUE(fs::exists(unit));
  const std::string text = readText(unit);
  EXPECT_NE(text.find("Restart=on-failure\n"), std::string::npos) << text;
  EXPECT_NE(text.find("WatchdogSec=2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("ExecStart=\"" + testServiceProgram() + "\""), std::string::npos) << text;
  const strxtest::ToolResult r = strxtest::runTool("systemd-analyze verify " + strxtest::shellQuote(unit) + " 2>&1");
  EXPECT_EQ(r.exitCode, 0) << r.out << text;
}

}  // namespace
}  // namespace sentineltest
