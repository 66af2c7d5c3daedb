// The service program in a process of its own on the test's machine, with
// plan files in its plan folder, commanded by peers.
#include <signal.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "ServiceCoreTestSupport.h"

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

}  // namespace
}  // namespace servicecoretest
