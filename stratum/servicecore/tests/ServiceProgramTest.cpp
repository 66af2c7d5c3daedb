// The service program in a process of its own on the test's machine, with
// plan files in its plan folder, commanded by peers.
#include <signal.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "ServiceCoreTestSupport.h"
#include "strx/PlanDocument.h"

namespace servicecoretest {
namespace {

using nlohmann::json;

std::string tool(const char* name) {
  const char* dir = std::getenv("STRX_TEST_BINARY_DIR");
  return (fs::path(dir ? dir : ".") / ".." / "tools" / name).lexically_normal().string();
}

std::string readAll(const std::string& path) { return fs::exists(path) ? strxtest::readFile(path) : std::string(); }

TEST_F(ServiceWorld, TheServiceRunsScheduledPlansAbortsOnRequestAndLoadsAPlanItIsToStart) {
  ASSERT_TRUE(fs::exists(tool("strx_service")));
  // The pause is held while a run is started and aborted: no full pause
  // may come in between.
  strxtest::writeFile(svc + "/service.ini",
                      "[timings]\ninitialWait=0\nplanActivationPollInterval=1\nfullPauseDelay=600\n");
  P<strx::CBackupPlan> scheduled = filePlan("plan-s");
  scheduleAt(*scheduled, CTime::now() + CTimeSpan::fromSeconds(4));
  install(*scheduled);
  install(*filePlan("plan-b"));
  // The program finds its signed configuration beside itself: drive D:
  // shows it the host's folders, C: stays the test's own.
  machine.write("drives.ini", "[drives]\nC=" + fs::path(data).parent_path().string() + "\nD=/\n");
  machine.setEnv("BASQ_LOG_STDERR", "1");
  const std::string serviceLog = machine.hostFolder("logs") + "/service.txt";
  strxtest::CChildProcess service({tool("strx_service"), "--controlFolder=C:\\svc"}, serviceLog);
  ASSERT_EQ(service.line(), "ready") << readAll(serviceLog);
  for (const std::string& p : {svc, svc + "/plans"}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << p;
    EXPECT_EQ(st.st_uid, ::geteuid()) << p;
  }

  ASSERT_TRUE(waitFor([&] { return structlog("plan-s").find("FINISHED") != std::string::npos; }))
      << structlog("plan-s") << readAll(serviceLog);

  const std::string control = socketOf(config->getDaemonIPCAddress());
  CPeerProcess pause({socketOf(config->getPauseDaemonIPCAddress()), "hold"});
  ASSERT_EQ(pause.line(), "{\"admitted\": 1}");
  ASSERT_EQ(pause.line(), "held");
  std::vector<std::string> a = peer({control, "send", "4", "s:plan-b", "recv", "send", "29", "u8:1", "s:plan-b", "recv"});
  ASSERT_EQ(a.size(), 3u) << readAll(serviceLog);
  EXPECT_EQ(json::parse(a[1])["result"], 0) << a[1];
  EXPECT_EQ(json::parse(a[2])["type"], 101);
  pause.finish();
  ASSERT_TRUE(waitFor([&] { return structlog("plan-b").find("ABORTED") != std::string::npos; }))
      << structlog("plan-b") << readAll(serviceLog);
  EXPECT_EQ(structlog("plan-b").find("FINISHED"), std::string::npos);

  install(*filePlan("plan-c"));
  a = peer({control, "send", "4", "s:plan-c", "recv"});
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(json::parse(a[1])["result"], 0) << a[1];
  ASSERT_TRUE(waitFor([&] { return structlog("plan-c").find("FINISHED") != std::string::npos; }))
      << structlog("plan-c") << readAll(serviceLog);
  EXPECT_EQ(service.finish(SIGTERM), 0) << readAll(serviceLog);
  const std::string text = readAll(serviceLog);
  EXPECT_NE(text.find("BackupStarter does not yet know about the plan to start. Trying to load it."), std::string::npos);
  EXPECT_NE(text.find("Received ABORT backup request for plan 'plan-b'."), std::string::npos);
}

// Lines of a status follower up to the first that holds the text; false
// when it ended first.
bool seen(strxtest::CChildProcess& follower, const std::string& text, std::string& all) {
  for (std::string l = follower.line(); !l.empty(); l = follower.line()) {
    all += l + "\n";
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST_F(ServiceWorld, TheControlProgramCommandsTheServiceFromAnotherProcess) {
  ASSERT_TRUE(fs::exists(tool("strx_daemonctl")));
  strxtest::writeFile(svc + "/service.ini",
                      "[timings]\ninitialWait=0\nplanActivationPollInterval=1\nfullPauseDelay=600\n");
  machine.write("drives.ini", "[drives]\nC=" + fs::path(data).parent_path().string() + "\nD=/\n");
  const std::string logs = machine.hostFolder("logs");
  auto ctl = [&](std::vector<std::string> args, std::vector<std::string>* out = nullptr) {
    args.insert(args.begin(), {tool("strx_daemonctl"), "--controlFolder=C:\\svc"});
    strxtest::CChildProcess p(args, logs + "/ctl.txt");
    for (std::string l = p.line(); !l.empty(); l = p.line())
      if (out) out->push_back(l);
    return p.finish();
  };
  EXPECT_EQ(ctl({"start", "plan-a"}), 1);
  EXPECT_NE(readAll(logs + "/ctl.txt").find("Error connecting to backup service [basqbck:21]"), std::string::npos)
      << readAll(logs + "/ctl.txt");
  EXPECT_EQ(ctl({"frobnicate"}), 2);

  machine.setEnv("BASQ_LOG_STDERR", "1");
  strxtest::CChildProcess service({tool("strx_service"), "--controlFolder=C:\\svc"}, logs + "/service.txt");
  ASSERT_EQ(service.line(), "ready") << readAll(logs + "/service.txt");
  strxtest::CChildProcess status({tool("strx_daemonctl"), "--controlFolder=C:\\svc", "status", "plan-a"},
                                 logs + "/status.txt");
  std::string followed;
  ASSERT_TRUE(seen(status, "service: state 0, pause reasons 0, active plan ''", followed))
      << followed << readAll(logs + "/status.txt");

  // A plan written anywhere is installed by the program and loaded by the service.
  P<strx::CBackupPlan> plan = filePlan("plan-a");
  strx::saveBackupPlanToFileSystem(u"C:\\plan-a.xml", plan.get());
  std::vector<std::string> out;
  ASSERT_EQ(ctl({"activate", "C:\\plan-a.xml"}, &out), 0) << readAll(logs + "/ctl.txt");
  EXPECT_EQ(out, std::vector<std::string>{"activated plan-a"});
  EXPECT_TRUE(fs::exists(svc + "/plans/backupplan-plan-a.xml"));
  EXPECT_TRUE(fs::exists(machine.hostFolder("ctl-plan-a") + "/installed"));

  // Held paused, a started run waits, is followed, and is aborted.
  strxtest::CChildProcess pause({tool("strx_daemonctl"), "--controlFolder=C:\\svc", "pause", "600"});
  ASSERT_EQ(pause.line(), "paused");
  ASSERT_TRUE(seen(status, "pause reasons 2", followed)) << followed;
  ASSERT_EQ(ctl({"start", "plan-a"}), 0) << readAll(logs + "/ctl.txt");
  ASSERT_TRUE(seen(status, "pause reasons 2, active plan 'plan-a'", followed)) << followed << readAll(logs + "/service.txt");
  ASSERT_EQ(ctl({"abort", "plan-a"}), 0) << readAll(logs + "/ctl.txt");
  EXPECT_EQ(pause.finish(SIGTERM), 0);
  ASSERT_TRUE(seen(status, "pause reasons 0, active plan ''", followed)) << followed;
  ASSERT_TRUE(waitFor([&] { return structlog("plan-a").find("ABORTED") != std::string::npos; })) << structlog("plan-a");

  out.clear();
  ASSERT_EQ(ctl({"batch"}, &out), 0);
  EXPECT_EQ(out, std::vector<std::string>{"pending:"});
  ASSERT_EQ(ctl({"deactivate", "plan-a"}), 0) << readAll(logs + "/ctl.txt");
  EXPECT_FALSE(fs::exists(svc + "/plans/backupplan-plan-a.xml"));
  EXPECT_FALSE(fs::exists(machine.hostFolder("ctl-plan-a") + "/installed"));
  EXPECT_NE(followed.find("plan plan-a: not running"), std::string::npos) << followed;
  EXPECT_EQ(status.finish(SIGTERM), 0);
  EXPECT_EQ(service.finish(SIGTERM), 0) << readAll(logs + "/service.txt");
}

}  // namespace
}  // namespace servicecoretest
