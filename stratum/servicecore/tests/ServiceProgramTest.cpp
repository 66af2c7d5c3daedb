// The service program in a process of its own on the test's machine, with
// plan files in its plan folder, commanded by peers.
#include <signal.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "ServiceCoreTestSupport.h"
#include "strx/PlanDocument.h"
#include "strxtest/RunTool.h"
#include "strxtest/ScopedEnv.h"
#include "strxtest/TempDir.h"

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

  ASSERT_TRUE(waitForStructlog("plan-s", "FINISHED")) << readAll(serviceLog);

  const std::string control = socketOf(config->getDaemonIPCAddress());
  CPeerProcess pause({socketOf(config->getPauseDaemonIPCAddress()), "hold"});
  ASSERT_EQ(pause.line(), "{\"admitted\": 1}");
  ASSERT_EQ(pause.line(), "held");
  std::vector<std::string> a = peer({control, "send", "4", "s:plan-b", "recv", "send", "29", "u8:1", "s:plan-b", "recv"});
  ASSERT_EQ(a.size(), 3u) << readAll(serviceLog);
  EXPECT_EQ(json::parse(a[1])["result"], 0) << a[1];
  EXPECT_EQ(json::parse(a[2])["type"], 101);
  pause.finish();
  ASSERT_TRUE(waitForStructlog("plan-b", "ABORTED")) << readAll(serviceLog);
  EXPECT_EQ(structlog("plan-b").find("FINISHED"), std::string::npos);

  install(*filePlan("plan-c"));
  a = peer({control, "send", "4", "s:plan-c", "recv"});
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(json::parse(a[1])["result"], 0) << a[1];
  ASSERT_TRUE(waitForStructlog("plan-c", "FINISHED")) << readAll(serviceLog);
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

// The control program's exit code, its output lines in out.
int control(std::vector<std::string> args, const std::string& log, std::vector<std::string>* out = nullptr) {
  args.insert(args.begin(), {tool("strx_daemonctl"), "--controlFolder=C:\\svc"});
  strxtest::CChildProcess p(args, log);
  for (std::string l = p.line(); !l.empty(); l = p.line())
    if (out) out->push_back(l);
  return p.finish();
}

TEST_F(ServiceWorld, TheControlProgramCommandsTheServiceFromAnotherProcess) {
  ASSERT_TRUE(fs::exists(tool("strx_daemonctl")));
  strxtest::writeFile(svc + "/service.ini",
                      "[timings]\ninitialWait=0\nplanActivationPollInterval=1\nfullPauseDelay=600\n");
  machine.write("drives.ini", "[drives]\nC=" + fs::path(data).parent_path().string() + "\nD=/\n");
  const std::string logs = machine.hostFolder("logs");
  auto ctl = [&](std::vector<std::string> args, std::vector<std::string>* out = nullptr) {
    return control(std::move(args), logs + "/ctl.txt", out);
  };
  EXPECT_EQ(ctl({"start", "plan-a"}), 1);
  EXPECT_NE(readAll(logs + "/ctl.txt").find("strx_daemonctl: Error connecting to backup service"), std::string::npos)
      << readAll(logs + "/ctl.txt");
  EXPECT_EQ(ctl({"frobnicate"}), 2);

  machine.setEnv("BASQ_LOG_STDERR", "1");
  strxtest::CChildProcess service({tool("strx_service"), "--controlFolder=C:\\svc"}, logs + "/service.txt");
  ASSERT_EQ(service.line(), "ready") << readAll(logs + "/service.txt");
  strxtest::CChildProcess status({tool("strx_daemonctl"), "--controlFolder=C:\\svc", "status", "plan-a"},
                                 logs + "/status.txt");
  std::string followed;
  ASSERT_TRUE(seen(status, "service: running, no active plan", followed))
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
  ASSERT_TRUE(seen(status, "(paused by a user)", followed)) << followed;
  ASSERT_EQ(ctl({"start", "plan-a"}), 0) << readAll(logs + "/ctl.txt");
  ASSERT_TRUE(seen(status, "(paused by a user), active plan 'plan-a'", followed)) << followed << readAll(logs + "/service.txt");
  ASSERT_EQ(ctl({"abort", "plan-a"}), 0) << readAll(logs + "/ctl.txt");
  EXPECT_EQ(pause.finish(SIGTERM), 0);
  ASSERT_TRUE(seen(status, "service: running, no active plan", followed)) << followed;
  ASSERT_TRUE(waitForStructlog("plan-a", "ABORTED"));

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

// A temporary folder so deep that the machine root in it leaves no room
// for a socket name beside it.
struct DeepFolder {
  strxtest::TempDir top;
  std::string deep = (top.path() / std::string(120, 'd') / std::string(80, 'e')).string();
  bool made = fs::create_directories(deep);
  strxtest::ScopedEnv tmp{"TMPDIR", deep};
};
struct DeepServiceWorld : DeepFolder, ServiceWorld {};

TEST_F(DeepServiceWorld, TheServiceAndItsControlProgramMeetUnderAMachineRootTooDeepForASocketName) {
  ASSERT_GE(machine.root().string().size(), 200u);
  const std::string daemonSocket = socketOf(config->getDaemonIPCAddress());
  EXPECT_EQ(daemonSocket.rfind("/run/strx/", 0), 0u) << daemonSocket;
  strxtest::writeFile(svc + "/service.ini",
                      "[timings]\ninitialWait=0\nplanActivationPollInterval=1\nfullPauseDelay=600\n");
  machine.write("drives.ini", "[drives]\nC=" + fs::path(data).parent_path().string() + "\nD=/\n");
  const std::string logs = machine.hostFolder("logs");
  machine.setEnv("BASQ_LOG_STDERR", "1");
  strxtest::CChildProcess service({tool("strx_service"), "--controlFolder=C:\\svc"}, logs + "/service.txt");
  ASSERT_EQ(service.line(), "ready") << readAll(logs + "/service.txt");
  strx::saveBackupPlanToFileSystem(u"C:\\plan-a.xml", filePlan("plan-a").get());
  std::vector<std::string> out;
  ASSERT_EQ(control({"activate", "C:\\plan-a.xml"}, logs + "/ctl.txt", &out), 0) << readAll(logs + "/ctl.txt");
  EXPECT_EQ(out, std::vector<std::string>{"activated plan-a"});
  ASSERT_EQ(control({"start", "plan-a"}, logs + "/ctl.txt"), 0) << readAll(logs + "/ctl.txt");
  // The run's own record; the run's endpoints lie in short folders too.
  ASSERT_TRUE(waitForStructlog("plan-a", "FINISHED")) << readAll(logs + "/service.txt");
  EXPECT_EQ(service.finish(SIGTERM), 0) << readAll(logs + "/service.txt");
}

// The service plan program on a machine whose drive C: is the host's "/".
struct ServicePlanProgram : ::testing::Test {
  strxtest::TempDir dir;
  fs::path machine = dir.path() / "machine", service = dir.path() / "service", source = dir.path() / "source",
           storage = dir.path() / "storage", control = dir.path() / "control";
  ServicePlanProgram() {
    for (const fs::path& p : {machine, service / "plans", source, control}) fs::create_directories(p);
  }
  std::string command(const std::string& args) const {
    return "env WINSIM_ROOT=" + strxtest::shellQuote(machine.string()) + " STRX_PASSWORD=pw " +
           strxtest::shellQuote(tool("strx_serviceplan")) + " " + args;
  }
};

// A plan file keeps the minute of the day of a schedule: the plan put is
// due at the first whole minute at least the seconds asked for away, which
// the program prints, and the service's next start is that minute, also
// when a run of the plan began in this minute (it waited a day).
TEST_F(ServicePlanProgram, APlanIsDueAtTheMinuteThePutPrints) {
  const CTime before = CTime::now();
  const strxtest::ToolResult r = strxtest::runTool(
      command("put " + strxtest::shellQuote(service.string()) + " " + strxtest::shellQuote(source.string()) + " " +
              strxtest::shellQuote(storage.string()) + " " + strxtest::shellQuote(control.string()) + " 1"));
  ASSERT_EQ(r.exitCode, 0) << r.out;
  const std::string prefix = "plan sample due at ";
  ASSERT_EQ(r.out.rfind(prefix, 0), 0u) << r.out;
  const std::string shown = r.out.substr(prefix.size(), r.out.find('\n') - prefix.size());
  EXPECT_EQ(shown.size(), 16u) << "to the minute: " << shown;
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(service / "plans"))
    if (e.is_regular_file()) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  P<strx::CBackupPlan> plan = basq::dynamicCast<strx::CBackupPlan>(
      strx::loadBackupPlanFromFileSystem(basq::fromHostPath(files[0].string()).toString(), false, true));
  ASSERT_TRUE(plan && plan->getSchedule());
  CTime next;
  ASSERT_TRUE(plan->getSchedule()->getNextStartTime(next, before));
  EXPECT_EQ(basq::CTimeFields::fromTimeLocal(next).toISODateTime(false).toUTF8().substr(0, 16), shown);
  EXPECT_EQ(next.toMicros() % 60000000, 0);
  EXPECT_GE((next - before).toMicros(), 1000000);
  EXPECT_LE((next - before).toMicros(), 121000000);
  // A run of the plan that began just before the put does not serve it.
  EXPECT_TRUE(plan->getSchedule()->shouldStart(before, next, CTimeSpan()));
}

// The watch ends at a run that ended after it began, also when that run
// wrote its log anew (shorter than the one the watch began with).
TEST_F(ServicePlanProgram, TheWatchFollowsARunThatRewroteTheLog) {
  strxtest::writeFile((control / "structlog.txt").string(),
                      std::string(4000, ' ') + "\nan earlier run FINISHED\n");
  FILE* watch = ::popen(command("watch " + strxtest::shellQuote(service.string()) + " " +
                                strxtest::shellQuote(control.string()) + " 120 2>&1")
                            .c_str(),
                        "r");
  ASSERT_TRUE(watch);
  char line[4096];
  // Its first line comes after it took the log as it began.
  ASSERT_TRUE(std::fgets(line, sizeof line, watch));
  strxtest::writeFile((control / "structlog.txt").string(), "this run FINISHED\n");
  std::string out = line;
  while (std::fgets(line, sizeof line, watch)) out += line;
  EXPECT_EQ(WEXITSTATUS(::pclose(watch)), 0) << out;
  EXPECT_NE(out.find("run FINISHED"), std::string::npos) << out;
}

}  // namespace
}  // namespace servicecoretest
