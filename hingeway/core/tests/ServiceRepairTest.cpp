// The service repaired on the machine's services control manager, with the
// test service program as the application folder's service program.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "CoreTestSupport.h"
#include "basq/Buffer.h"
#include "basq/Log.h"
#include "hgwy/ServiceFixer.h"
#include "snlx/DaemonController.h"
#include "snlx/WindowsServiceHandle.h"
#include "strx/AppConfig.h"
#include "strx/DaemonInfo.h"
#include "strx/ServiceConfiguration.h"
#include "win/Ini.h"
#include "win/ServiceControl.h"

namespace {

namespace fs = std::filesystem;
using basq::P;
using basq::String;
using coretest::errorText;
using WindowsPath = basq::TPathImpl<basq::CWindowsPathTraits>;

struct ServiceRepair : coretest::CoreMachine {
  // Has to stay the first member, since id and config are built from it in the order of
  // declaration.
  P<strx::CAppConfig> app = strx::CAppConfig::get();
  const String id = app->getDaemonID();
  P<strx::CConfiguration> config =
      new strx::CConfiguration(app->getIDForPaths(), app->getProductID(), app->getEdition(), app->getVersion(),
                               String(), app->getIPCAppID(), WindowsPath());
  std::string appFolder = machine.hostFolder("app");
  WindowsPath program;

  ServiceRepair() {
    machine.write("services.ini",
                  "[supervisor]\nstopSeconds=2\nkillSeconds=2\nrestartLimit=0\nrestartDelayMillis=200\n"
                  "watchdogSeconds=2\n[systemd]\nunitFolder=" +
                      (machine.root() / "systemd").string() + "\n");
    fs::create_directories(appFolder + "/bin_x64");
    // A link under the expected name puts the test service program into the application folder
    // without a copy.
    fs::create_symlink(coretest::buildDir() + "/sentinel/sentinel_test_service", appFolder + "/bin_x64/wardsvc.exe");
    program = basq::fromHostPath(appFolder + "/bin_x64/wardsvc.exe");
  }
  ~ServiceRepair() override {
    snlx::CDaemonController c = controller();
    // A test may have uninstalled the service already, or never installed it. The failure is
    // swallowed, since a destructor must not throw and the killing below still has to happen.
    try {
      c.uninstall();
      c.waitUninstalled(30000);
    } catch (const std::exception&) {
    }
    const win::CIniFile s = win::CIniFile::load((machine.root() / "services" / (id.toUTF8() + ".state")).string());
    // Kills what the state file still names. For pid the number is negated, so 420 becomes -420
    // and the signal goes to the whole process group; supervisorPid is signalled alone. A missing
    // key reads as 0 and is skipped, as kill with 0 would hit the test's own group.
    for (const char* key : {"pid", "supervisorPid"})
      if (const long long pid = s.getInt("state", key, 0); pid > 0) ::kill(pid_t(key[0] == 'p' ? -pid : pid), SIGKILL);
  }

  snlx::CDaemonController controller() { return snlx::CDaemonController(id, config->getControlFolder()); }
  void install(const WindowsPath& exe, bool autoStart) {
    P<snlx::CDaemonInfo> info = strx::makeBackupDaemonInfo(exe);
    info->setAutoStart(autoStart);
    snlx::CDaemonController::install(*info, id, config->getControlFolder(), String(), String(), String(), String());
  }
  unsigned startType() {
    basq::TBuffer<unsigned char> buffer;
    return snlx::CWindowsServiceHandle(id, win::SERVICE_QUERY_CONFIG).queryConfig(buffer)->dwStartType;
  }
};

TEST_F(ServiceRepair, EachBrokenStateEndsInARunningServiceThatStartsWithTheMachine) {
  // Its folder is never made, so a service installed with this path cannot start.
  const WindowsPath absent = basq::fromHostPath(appFolder + "/gone/wardsvc.exe");
  // setUp brings about the state to repair, reinstalled tells whether the fixer must install anew,
  // and says is a line it must log.
  struct Case {
    const char* name;
    std::function<void()> setUp;
    bool reinstalled;
    const char* says;
  } cases[] = {
      {"missing (1060)", [] {}, true, "Service is not installed."},
      {"stopped", [&] { install(program, true); }, false, "Service was successfully started."},
      {"start failing", [&] { install(absent, true); }, true, "Will reinstall."},
      {"started on demand",
       [&] {
         // Running and ready, so the start type is the one thing left to repair.
         install(program, false);
         controller().start();
         ASSERT_EQ(controller().waitRunningAndReady(30000), 1);
       },
       true, "Service autostart check result: false"},
      {"sound",
       [&] {
         install(program, true);
         controller().start();
         ASSERT_EQ(controller().waitRunningAndReady(30000), 1);
       },
       false, "Service autostart check result: true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.setUp();
    // A fresh capture for each case, so a line logged for an earlier one does not count.
    basq::CLogCapture log;
    // Two levels up from app/bin_x64/wardsvc.exe is the application folder app.
    P<hgwy::ServiceFixer> fixer(new hgwy::ServiceFixer(config.get(), program.getParent().getParent()));
    fixer->fixService();
    EXPECT_TRUE(log.contains(String(c.says)));
    EXPECT_EQ(log.contains(u"Reinstalling service..."), c.reinstalled);
    EXPECT_EQ(controller().checkRunningAndReady(), 1);
    EXPECT_EQ(startType(), unsigned(win::SERVICE_AUTO_START));
    snlx::CDaemonController service = controller();
    service.uninstall();
    // The cases share one service id and set up their state from an absent service, so the old one
    // must be gone before the next round.
    ASSERT_TRUE(service.waitUninstalled(30000));
  }
}

TEST_F(ServiceRepair, WithoutTheServiceProgramNothingIsInstalled) {
  // Removes the link and leaves the built program it points to.
  fs::remove(appFolder + "/bin_x64/wardsvc.exe");
  P<hgwy::ServiceFixer> fixer(new hgwy::ServiceFixer(config.get(), program.getParent().getParent()));
  try {
    fixer->fixService();
    ADD_FAILURE() << "no error";
  } catch (const basq::CError& e) {
    EXPECT_EQ(e.getMessage(), u"Daemon executable not found.");
    EXPECT_EQ(e.getProps().get("path"), program.toString());
  }
  // The absent program must be noticed before anything is installed.
  EXPECT_FALSE(controller().isInstalled());
}

}  // namespace
