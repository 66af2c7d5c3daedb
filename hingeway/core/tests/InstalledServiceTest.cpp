// The core against the installed backup service, as a logged-on user who
// is no administrator: the service program installed on the test's
// machine and run by its services control manager, the API in a process
// of that user.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "CoreTestSupport.h"
#include "basq/Files.h"
#include "basq/IPCSemaphore.h"
#include "basq/UniqueID.h"
#include "hgwy/ApiCore.h"
#include "hgwy/StatusClients.h"
#include "strx/BackupDaemonControllerAdmin.h"
#include "strx/BackupDaemonStatus.h"
#include "strx/BackupPlanStatusChecker.h"
#include "strx/BackupChestFactory.h"
#include "strx/BackupPlanDirectory.h"
#include "strx/PlanFiles.h"
#include "strx/DefaultFolders.h"
#include "strx/ServiceConfiguration.h"
#include "strxtest/Sessions.h"
#include "win/Ini.h"

using basq::CTime;
using basq::P;
using basq::String;
using coretest::CorePeer;
using coretest::json;
namespace fs = std::filesystem;

namespace {

constexpr int kUser = 65534;  // "nobody"

std::string daemonProgram() { return coretest::buildDir() + "/wardhost/backupDaemon"; }

struct QuietListener : basq::CBase, strx::CBackupDaemonStatusClient::IListener {
  void onStatusChanged(const strx::CBackupDaemonStatus&) override {}
  void onStatusError(const basq::CError&) override {}
};

}  // namespace

struct InstalledService : coretest::CoreMachine {
  const std::string id = "StrxApiCoreTest";
  P<strx::CAppConfig> app = strx::CAppConfig::get();
  // The service's control folder is the default one, as the API's
  // configuration names it.
  basq::TPathImpl<basq::CWindowsPathTraits> control = strx::getDefaultBackupDaemonControlFolder(app->getIDForPaths());
  P<strx::CConfiguration> config;
  std::string userHome = machine.hostFolder("nobody");
  std::string data = machine.hostFolder("data");

  InstalledService() {
    machine.write("services.ini",
                  "[supervisor]\nstopSeconds=20\nkillSeconds=5\nrestartLimit=0\nrestartDelayMillis=500\n"
                  "watchdogSeconds=4\n[systemd]\nunitFolder=" +
                      (machine.root() / "systemd").string() + "\n");
    strxtest::writeFile(data + "/a.txt", "a");
    fs::create_directories(basq::toHostPath(control));
    strxtest::writeFile(basq::toHostPath(control << "service.ini"),
                        "[timings]\ninitialWait=0\nplanActivationPollInterval=1\nfullPauseDelay=2\n");
    config = new strx::CConfiguration(app->getIDForPaths(), app->getProductID(), app->getEdition(), app->getVersion(),
                                      String(), app->getIPCAppID(), basq::TPathImpl<basq::CWindowsPathTraits>());
    // The user reaches the machine's files; everything of its own is its.
    for (const fs::path& start : {machine.root(), fs::path(machine.hostFolder("")).parent_path()})
      for (fs::path p = start; p != p.root_path(); p = p.parent_path())
        if (p.string().rfind("/tmp/", 0) == 0) ::chmod(p.c_str(), 0755);
    for (const char* sub : {"", "/run", "/share", "/logs", "/tmp"}) {
      fs::create_directories(userHome + sub);
      ::chown((userHome + sub).c_str(), kUser, kUser);
      ::chmod((userHome + sub).c_str(), 0700);
    }
    logOn({"nobody"});
  }
  ~InstalledService() override {
    command("stop --timeout=20");
    command("uninstall");
    const win::CIniFile s = win::CIniFile::load((machine.root() / "services" / (id + ".state")).string());
    if (long long pid = s.getInt("state", "supervisorPid", 0); pid > 0) ::kill(pid_t(pid), SIGKILL);
    if (long long pid = s.getInt("state", "pid", 0); pid > 0) ::kill(pid_t(-pid), SIGKILL);
  }

  void logOn(const std::vector<std::string>& users) { strxtest::writeUtmp((machine.root() / "utmp").string(), users); }
  strxtest::ToolResult command(const std::string& args) {
    return strxtest::runTool(strxtest::shellQuote(daemonProgram()) + " " + args + " --id=" + id + " 2>&1");
  }
  void startService() {
    strxtest::ToolResult r = command("install --controlFolder=" + strxtest::shellQuote(control.toString().toUTF8()));
    ASSERT_EQ(r.exitCode, 0) << r.out;
    r = command("start");
    ASSERT_EQ(r.exitCode, 0) << r.out;
  }
  // The service status as root follows it.
  strx::CBackupDaemonStatus status() {
    if (!statusClient) statusClient = new strx::CBackupDaemonStatusClient(config->getDaemonStatusIPCAddress(), quiet.get());
    return statusClient->getStatus();
  }
  // An API process of the user.
  std::unique_ptr<CorePeer> userApi(const std::string& suffix) {
    json o = options(suffix);
    o["logFolder"] = windowsPathOf(userHome + "/logs");
    return std::make_unique<CorePeer>(
        o,
        std::vector<std::string>{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "env",
                                    "HOME=" + userHome, "XDG_DATA_HOME=" + userHome + "/share",
                                    "XDG_RUNTIME_DIR=" + userHome + "/run", "TMPDIR=" + userHome + "/tmp"},
        machine.hostFolder("out") + "/" + suffix + ".err");
  }
  P<strx::CBackupPlan> plan(const std::string& planId) {
    machine.hostFolder("ctl-" + planId);
    machine.hostFolder("st-" + planId);
    return coretest::makeFilePlan(planId, "C:\\data", "C:\\st-" + planId, "C:\\ctl-" + planId);
  }
  P<QuietListener> quiet = new QuietListener();
  P<strx::CBackupDaemonStatusClient> statusClient;
};

TEST_F(InstalledService, ALoggedOnUserCommandsAndFollowsTheService) {
  if (::geteuid() != 0) GTEST_SKIP() << "installing the service and changing user need root";
  strxtest::requireTool("setpriv");
  // Registered by the administrator: one due now (which never gets to run:
  // it has no storage), one that runs only when started.
  P<strx::IBackupDaemonController> adminController = strx::createBackupDaemonController_Admin(config.get());
  P<strx::CBackupPlan> due = plan("due");
  coretest::scheduleAt(*due, CTime::now() - basq::CTimeSpan::fromMinutes(1));
  adminController->activateBackupPlan(due.get(), nullptr);
  P<strx::CBackupPlan> run = plan("run");
  run->setSchedule(P<strx::CSchedule>(new strx::CSchedule()).get());
  const basq::TCryptBuffer<char> password = basq::TCryptBuffer<char>::fromString("pw");
  strx::createBackupPlan(run.get(), P<basq::CFileSystemLoginManager>(new basq::CFileSystemLoginManager()).get(),
                         &password, nullptr, P<strx::IBackupChestFactory>(new strx::CBackupChestFactory(nullptr, false)).get());
  adminController->activateBackupPlan(run.get(), nullptr);
  // The user's own plans, in the user's plan folder.
  const std::string userPlans = userHome + "/share/" + app->getIDForPaths().toUTF8() + "/plans";
  fs::create_directories(userPlans);
  P<strx::CBackupPlan> scheduled = plan("sched");
  coretest::scheduleAt(*scheduled, CTime::now() + basq::CTimeSpan::fromHours(2));
  P<strx::CBackupPlanDirectory>(new strx::CBackupPlanDirectory(basq::fromHostPath(userPlans)))->add(scheduled.get());
  P<strx::CBackupPlan> unscheduled = plan("none");
  unscheduled->setSchedule(P<strx::CSchedule>(new strx::CSchedule()).get());
  P<strx::CBackupPlanDirectory>(new strx::CBackupPlanDirectory(basq::fromHostPath(userPlans)))->add(unscheduled.get());
  for (const auto& e : fs::recursive_directory_iterator(userHome + "/share")) ::chown(e.path().c_str(), kUser, kUser);
  startService();

  std::unique_ptr<CorePeer> api = userApi("-u");
  ASSERT_EQ(api->next()["initialized"], true) << strxtest::readFile(machine.hostFolder("out") + "/-u.err");
  // A receiver that has heard nothing yet says "ok" too: wait for a status
  // the service sent; its commands wait until it has loaded its plans. A
  // busy machine may take minutes to start a sanitized service.
  ASSERT_TRUE(strxtest::waitFor(
      "a status \"ok\" that the service sent", [&] { return api->call("serviceStatus"); },
      [](const json& s) { return s["new"] == true && s["result"]["state"] == "ok"; }, std::chrono::seconds(600)));
  // The service answers for its plan, the schedule for the user's.
  const int64_t before = CTime::now().toMicros() / 1000000;
  const json dueStart = api->call("getNextBackupPlanStartTime due");
  ASSERT_TRUE(dueStart.contains("result")) << dueStart;
  EXPECT_GE(dueStart["result"].get<int64_t>(), before - 1);
  EXPECT_LE(dueStart["result"].get<int64_t>(), CTime::now().toMicros() / 1000000 - 1);
  CTime next;
  P<strx::IBackupPlanBase> stored;
  auto plans =
      P<strx::CBackupPlanDirectory>(new strx::CBackupPlanDirectory(basq::fromHostPath(userPlans)))->getBackupPlanIEnum(true, false);
  while (plans->next(stored) && stored->getID() != u"sched") {
  }
  static_cast<const strx::IBackupPlanBase&>(*stored).getSchedule()->getNextStartTime(next, CTime::now());
  EXPECT_EQ(api->call("getNextBackupPlanStartTime sched")["result"], next.toMicros() / 1000000);
  EXPECT_EQ(api->call("getNextBackupPlanStartTime none")["result"], 0);
  EXPECT_EQ(api->call("getNextBackupPlanStartTime nope")["error"], "Plan not found [lwk:planNotFound]");

  // A shutdown abort id whose name holds commas.
  const String semaphoreApp(u"hgwy.test." + basq::CUniqueID::newID().toString());
  P<basq::CIPCSemaphoreServer> semaphore(
      new basq::CIPCSemaphoreServer(basq::CIPCAddress(semaphoreApp, u"autoShutdown,7,x", true), 0));
  EXPECT_EQ(api->call("abortBackupShutdown " + semaphoreApp.toUTF8() + ",true,autoShutdown,7,x"), (json{{"result", true}}));
  EXPECT_EQ(semaphore->getValue(), 1);

  // The pause lasts as long as the user's API holds it.
  EXPECT_EQ(api->call("setBackupPaused 1"), (json{{"result", true}}));
  const auto pauseAndState = [&] {
    const strx::CBackupDaemonStatus s = status();
    return std::pair(s.getPauseReasons(), s.getState());
  };
  ASSERT_TRUE(strxtest::waitFor("the client's pause (pause reasons, state)", pauseAndState,
                                [](const auto& s) { return (s.first & 2) != 0 && s.second != 0; }));
  api->finish(SIGKILL);
  ASSERT_TRUE(strxtest::waitFor("the end of the client's pause (pause reasons, state)", pauseAndState,
                                [](const auto& s) { return (s.first & 2) == 0; }));

  // Start and abort; the user may not switch automatic pausing (the
  // control folder is the service's), the administrator may.
  api = userApi("-u");
  ASSERT_EQ(api->next()["initialized"], true);
  EXPECT_EQ(api->call("startBackup run"), (json{{"result", true}}));
  const json aborted = api->call("abortBackup run");
  EXPECT_EQ(aborted.value("error", "").find("lwk:errorConnectingToBackupService"), std::string::npos) << aborted;
  EXPECT_TRUE(api->call("setAutomaticPausingEnabled 1").contains("error"));
  hgwy::ApiCore admin;
  initCore(admin, {.ipcSuffix = u"-admin"});
  admin.setAutomaticPausingEnabled(true);
  EXPECT_TRUE(basq::fileExists(control << "enableStealth"));
  EXPECT_EQ(api->call("getAutomaticPausingEnabled"), (json{{"result", false}})) << "the user cannot look there";
  admin.setAutomaticPausingEnabled(false);

  // Deregistered by the administrator: the plan file leaves the service.
  Ziza::DeregisterPlanFromServiceRequest request;
  request.setPlanId("due");
  request.setControlFolder("C:\\ctl-due");
  admin.deregisterPlanFromService(request);
  EXPECT_FALSE(basq::fileExists(control << "plans" << "backupplan-due.xml"));

  // A user who is not logged on is not heard.
  logOn({});
  std::unique_ptr<CorePeer> stranger = userApi("-s");
  ASSERT_EQ(stranger->next()["initialized"], true);
  EXPECT_EQ(stranger->call("abortBackup due")["error"],
            "Error connecting to backup service [lwk:errorConnectingToBackupService]");
  logOn({"nobody"});

  // The service stopped: the connection error, and a start keeps the
  // engine's own text.
  ASSERT_EQ(command("stop").exitCode, 0);
  EXPECT_EQ(api->call("abortBackup due")["error"],
            "Error connecting to backup service [lwk:errorConnectingToBackupService]");
  const std::string start = api->call("startBackup due")["error"];
  EXPECT_EQ(start.rfind("Error connecting to backup service", 0), 0u) << start;
  EXPECT_EQ(start.find("[lwk:"), std::string::npos) << start;
}

// A plan made through the core from the interface's record, registered and
// started by the administrator, is run by the installed service.
TEST_F(InstalledService, APlanMadeByTheCoreIsRunThere) {
  if (::geteuid() != 0) GTEST_SKIP() << "installing the service needs root";
  startService();
  hgwy::ApiCore admin;
  initCore(admin, {.ipcSuffix = u"-maker"});
  // The service answers once it has started.
  ASSERT_TRUE(strxtest::waitFor(
      "an answer of the service", [&] { return coretest::errorText([&] { admin.getAutomaticPausingEnabled(); }); },
      strxtest::equalTo("no error")));
  const std::string storage = machine.hostFolder("made");
  const json record = {{"name", "Made here"},
                       {"planType", "file"},
                       {"storageFormat", "unspecified"},
                       {"encrypted", false},
                       {"fileBackupParams",
                        {{"backupSubType", "standard"},
                         {"reportLevelOfDetail", "short"},  // the run's record to wait for
                         {"includes", {{{"fileSet", {{"baseFolderSelector", "C:\\data"}, {"recursive", true}}}}}}}}};
  Ziza::CreatePlanRequest create;
  create.setPlan(Ziza::Plan(record.dump()));
  create.setStorageUrl(basq::CURI(basq::fromHostPath(storage), false).toString(false).toUTF8());
  create.setEncryptionPassword("secret");
  const std::shared_ptr<Ziza::Plan> made = admin.createPlanExceptRegisteringWithService(create);
  Ziza::RegisterPlanWithServiceRequest request;
  request.setPlan(*made);
  request.setStorageUrl(admin.getPlanLocation(made->getId())->getUri());
  request.setControlFolder(admin.getPlanControlFolder(String(made->getId())));
  admin.registerPlanWithService(request);
  ASSERT_TRUE(coretest::backUpAndWaitForTheReport(admin, made->getId()));
  machine.setEnv("STRX_PASSWORD", "secret");
  const std::string restored = machine.hostFolder("restored");
  const strxtest::ToolResult restore = strxtest::runTool(
      strxtest::shellQuote(coretest::buildDir() + "/tools/strx_restore") + " " + strxtest::shellQuote(storage) + " " +
      strxtest::shellQuote(restored) + " 2>&1");
  ASSERT_EQ(restore.exitCode, 0) << restore.out;
  std::vector<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(restored))
    if (e.path().filename() == "a.txt") found.push_back(strxtest::readFile(e.path().string()));
  EXPECT_EQ(found, std::vector<std::string>{"a"});
}
