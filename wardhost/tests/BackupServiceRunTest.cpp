// The installed backup service runs a plan on its schedule: paused,
// aborted, killed mid-run and restarted, it still ends with a storage that
// verifies and restores to the tree; a crash test and a hung work loop end
// in restarts.
#include <random>

#include "BackupServiceWorld.h"
#include "snlx/DaemonController.h"
#include "strx/BackupDaemonControllerAdmin.h"
#include "strx/BackupPlanStatusCheckerFactory.h"
#include "strx/LocalStorageVerifier.h"
#include "basq/LocalFileSystem.h"

namespace wardhosttest {
namespace {

using basq::CTime;
using basq::CTimeSpan;
using basq::P;

struct BackupServiceRun : BackupServiceWorld {
  P<strx::CBackupPlan> plan;
  P<strx::CBackupStatusClient> progress;

  // Many small files and a few larger ones: a run has room to be held,
  // paused, aborted and killed while it works.
  void makeTree() {
    std::mt19937 random(50);
    for (int i = 0; i < 3000; ++i)
      put(data + "/many/" + std::to_string(i % 30) + "/f" + std::to_string(i), std::string(1 + random() % 3000, char('a' + i % 26)));
    for (int i = 0; i < 4; ++i) {
      std::string bytes(2 << 20, '\0');
      for (char& c : bytes) c = char(random());
      put(data + "/large/l" + std::to_string(i) + ".bin", bytes);
    }
  }
  void schedule(std::initializer_list<CTime> times) {
    P<strx::CSchedule> s(new strx::CSchedule());
    s->setEnableTime(CTime::now() - CTimeSpan::fromHours(1));
    for (CTime t : times) {
      const basq::CTimeFields f = basq::CTimeFields::fromTimeLocal(t);
      s->getEntries().add(strx::CScheduleEntry(strx::CScheduleEntry::daily, f.hour, f.minute, f.second,
                                               basq::CTimeFields::monday, 1, 1));
    }
    plan->setSchedule(s.get());
  }
  void installAndStart(const std::string& extra = std::string()) {
    Result r = command("install --controlFolder=C:\\\\svc --id=" + id + " " + extra);
    ASSERT_EQ(r.code, 0) << r.out;
    r = command("start --id=" + id);
    ASSERT_EQ(r.code, 0) << r.out;
    waitReady();
  }
  void waitReady() {
    ASSERT_EQ(snlx::CDaemonController(basq::String::fromUTF8(id), basq::CWindowsPath()).waitRunningAndReady(60000), 1)
        << serviceOutput();
  }
  int64_t sizeDone() {
    strx::CBackupStatus s;
    progress->getZaravoZedgress(s);
    return s.getFileSizeDone();
  }
  // The service's run gate: a run holds once it has handled the bytes the
  // gate names, so the test, not the machine's speed, decides where a run
  // is when it is paused, killed or aborted.
  std::string gate() const { return svc + "/runGate"; }
  void useRunGate() {
    strxtest::writeFile(svc + "/service.ini",
                        "[timings]\ninitialWait=0\nplanActivationPollInterval=1\nfullPauseDelay=2\n"
                        "[testing]\nrunGate=runGate\n");
  }
  void holdAt(int64_t bytes) {
    strxtest::writeFile(gate() + ".new", std::to_string(bytes));
    fs::rename(gate() + ".new", gate());
  }
  void release() { fs::remove(gate()); }
  P<strx::IBackupPlanStatusChecker> checker() { return strx::CBackupPlanStatusCheckerFactory::createChecker(*plan); }
  size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
  void stopAndUninstall() {
    const long long pid = servicePid();
    Result r = command("stop --id=" + id);
    EXPECT_EQ(r.code, 0) << r.out;
    r = command("uninstall --id=" + id);
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_TRUE(strxtest::waitFor(
        "the end of the service process " + std::to_string(pid) + " (alive)", [&] { return alive(pid); },
        [](bool running) { return !running; }));
    EXPECT_FALSE(fs::exists(recordPath()));
    EXPECT_FALSE(fs::exists(svc + "/" + id + ".pid"));
  }
};

TEST_F(BackupServiceRun, AScheduledRunPausedAndKilledMidRunResumesAndRestoresTheTreeAndTheNextIsAborted) {
  makeTree();
  plan = filePlan("e2e");
  useRunGate();
  holdAt(1);
  schedule({CTime::now() + CTimeSpan::fromSeconds(20)});
  installAndStart();
  // Activated as an administrator's program does it: the plan file, and a
  // reload of that plan by the running service.
  strx::createBackupDaemonController_Admin(config.get())->activateBackupPlanAdmin(plan.get());
  progress = new strx::CBackupStatusClient(checker()->getStatusIPCAddress(), nullptr);

  // The schedule starts the run on the real clock; it holds after its first
  // bytes, and again once it has grown.
  // Held at the gate, the run stays the service's active plan.
  ASSERT_TRUE(strxtest::waitFor(
      "the run of e2e held at the gate, in the service's status", [&] { return daemonStatus(); },
      [](const strx::CBackupDaemonStatus& s) { return s.getActivePlanID() == u"e2e"; }))
      << serviceOutput();
  const auto grown = [&](int64_t from) {
    return strxtest::waitFor(
        "the run's sizes past " + std::to_string(from) + " bytes", [&] { return sizeDone(); },
        [from](int64_t done) { return done > from; });
  };
  ASSERT_TRUE(grown(0)) << structlog("e2e");
  const int64_t before = sizeDone();
  holdAt(before + 1);
  ASSERT_TRUE(grown(before)) << "the sizes grow\n" << structlog("e2e");

  {
    // Released while paused, the run must still not move.
    // The quick pause passes after the full-pause delay: the service's
    // record of it stays; held, the full pause stays.
    const size_t quickPauses = count(daemonLog(), "Quick-pausing daemon");
    P<basq::CIPCClientConnection> pause(new basq::CIPCClientConnection(config->getPauseDaemonIPCAddress()));
    ASSERT_TRUE(strxtest::waitFor(
        "the service's quick pause in its log (records)", [&] { return count(daemonLog(), "Quick-pausing daemon"); },
        [&](size_t n) { return n > quickPauses; }));
    ASSERT_TRUE(strxtest::waitFor(
        "the full pause in the service's status", [&] { return daemonStatus(); },
        [](const strx::CBackupDaemonStatus& s) { return s.getState() == 2; }));
    ASSERT_TRUE(waitForStructlog("e2e", "PAUSED"));
    const int64_t paused = sizeDone();
    release();
    basq::CThread::sleep(3000);
    EXPECT_LE(sizeDone(), paused) << "no progress while paused";
    ASSERT_EQ(structlog("e2e").find("FINISHED"), std::string::npos) << "the run ended while paused";
    holdAt(paused + 1);
    pause->close();
    ASSERT_TRUE(strxtest::waitFor(
        "the end of the pause and sizes past " + std::to_string(paused) + " bytes (state, bytes)",
        [&] { return std::pair(daemonStatus().getState(), sizeDone()); },
        [&](const auto& seen) { return seen.first == 0 && seen.second > paused; }))
        << structlog("e2e");
  }

  // Killed while it is held mid-run: the service comes back and the run
  // resumes to its end once released.
  const long long pid = servicePid();
  ASSERT_EQ(::kill(pid_t(pid), SIGKILL), 0);
  ASSERT_TRUE(waitForAnotherProcess(pid)) << serviceOutput();
  ASSERT_EQ(structlog("e2e").find("FINISHED"), std::string::npos) << "the run ended before the kill";
  release();
  ASSERT_TRUE(waitForStructlog("e2e", "FINISHED", std::chrono::seconds(300))) << serviceOutput();
  EXPECT_NE(serviceOutput().find("ended unasked (signal 9); restarting"), std::string::npos) << serviceOutput();

  const std::string storage = machine.hostFolder("st-e2e");
  P<basq::IFileSystem> files(new basq::CFileSystem());
  P<strx::CLocalStorageVerifier> verifier(new strx::CLocalStorageVerifier(
      files.get(), basq::CURI(basq::fromHostPath(storage), false), basq::CURI(basq::fromHostPath(out), false)));
  while (!verifier->isFinished()) verifier->work();
  for (const auto& e : verifier->getErrorList())
    if (e.getType() != strx::CLocalStorageVerifier::CVerifyError::missingDBEntry)
      ADD_FAILURE() << "verification error of kind " << int(e.getType()) << " for file " << e.getFileID();
  machine.setEnv("STRX_PASSWORD", "pw");
  const std::string restored = out + "/restored";
  const strxtest::ToolResult r = strxtest::runTool(strxtest::shellQuote(buildDir() + "/tools/strx_restore") + " " +
                                                   strxtest::shellQuote(storage) + " " + strxtest::shellQuote(restored));
  ASSERT_EQ(r.exitCode, 0) << r.out << readAll(out + "/restoreLog.txt") << structlog("e2e");
  std::vector<fs::path> roots;
  for (const auto& e : fs::directory_iterator(restored)) roots.push_back(e.path());
  ASSERT_EQ(roots.size(), 1u);
  const strxtest::ToolResult diff =
      strxtest::runTool("diff -r " + strxtest::shellQuote(data) + " " + strxtest::shellQuote(roots[0].string()));
  EXPECT_EQ(diff.exitCode, 0) << diff.out;

  // The next entry, over a grown tree, is aborted while it is held. It is
  // planned only now: an entry planned at the start could come before the
  // tree grew (a plan keeps the minute only, and a loaded machine makes the
  // first run long), its run then over before the log below was read.
  for (int i = 0; i < 3000; ++i) put(data + "/more/" + std::to_string(i % 30) + "/g" + std::to_string(i), "more");
  holdAt(1);
  const std::string afterFirst = structlog("e2e");
  schedule({CTime::now() + CTimeSpan::fromSeconds(60)});
  strx::createBackupDaemonController_Admin(config.get())->activateBackupPlanAdmin(plan.get());
  ASSERT_TRUE(strxtest::waitFor(
      "the next run's start in the log of e2e", [&] { return structlog("e2e"); },
      [&](const std::string& now) {
        // The log goes on, or begins anew with the run.
        return count(now, "STARTED") > count(afterFirst, "STARTED") ||
               (now != afterFirst && now.find("STARTED") != std::string::npos &&
                now.find("FINISHED") == std::string::npos);
      },
      std::chrono::seconds(240)));
  const std::string control = socketOf(config->getDaemonIPCAddress());
  strxtest::CChildProcess abort({"/usr/bin/python3", "../../stratum/servicecore/tests/service_peer.py", control, "send",
                                 "29", "u8:1", "s:e2e", "recv"});
  EXPECT_EQ(abort.line(), "{\"admitted\": 1}");
  EXPECT_NE(abort.line().find("\"type\": 101"), std::string::npos);
  EXPECT_EQ(abort.finish(), 0);
  ASSERT_TRUE(waitForStructlog("e2e", "ABORTED"));
  EXPECT_TRUE(strxtest::waitFor(
      "no run state after the abort (the plan's status)", [&] { return checker()->getStatus(); },
      strxtest::equalTo(strx::IBackupPlanStatusChecker::NotInProgress)));
  stopAndUninstall();
}

TEST_F(BackupServiceRun, ACrashTestLeavesACrashFileAndAHungWorkLoopIsKilledAndRestarted) {
  // The crash test fires in the service's extra thread 3 s after start-up.
  put(data + "/a/one.txt", "one");
  plan = filePlan("e2e");
  installAndStart("--crashAfterMillis=3000");
  const long long crashed = servicePid();
  ASSERT_TRUE(waitForAnotherProcess(crashed)) << serviceOutput();
  // Stopped before it took the PID file over, the new process would leave the crashed one's behind.
  waitReady();
  bool crashFile = false;
  for (const auto& e : fs::directory_iterator(svc)) crashFile |= e.path().filename().string().rfind("backupDaemon-crash-", 0) == 0;
  EXPECT_TRUE(crashFile);
  EXPECT_NE(serviceOutput().find("exit code 121"), std::string::npos) << serviceOutput();
  EXPECT_NE(daemonLog().find("Scheduling daemon crash at "), std::string::npos);
  stopAndUninstall();

  // A command before the run that waits while a file exists holds the work
  // loop: after the hang threshold the watchdog says so, the service stops
  // its signs of life and the supervisor kills and restarts it.
  strxtest::writeFile(svc + "/service.ini",
                      "[timings]\ninitialWait=0\nplanActivationPollInterval=1\nfullPauseDelay=2\nhang=6\n");
  const std::string gate = out + "/gate";
  strxtest::writeFile(gate, "closed");
  P<strx::CBackupUserCommands> commands(new strx::CBackupUserCommands());
  commands->setCommand(strx::CBackupUserCommands::getBeforeStartName(),
                       strx::CUserCommand(basq::String::fromUTF8("/bin/sh -c 'while [ -e " + gate + " ]; do sleep 0.2; done'"), false));
  plan->setUserCommands(commands.get());
  schedule({CTime::now() + CTimeSpan::fromSeconds(15)});
  install(*plan);
  installAndStart();
  const long long hung = servicePid();
  ASSERT_TRUE(waitForAnotherProcess(hung, std::chrono::seconds(180))) << serviceOutput();
  waitReady();
  EXPECT_NE(serviceOutput().find("watchdog: no sign of life"), std::string::npos) << serviceOutput();
  EXPECT_NE(daemonLog().find("hung"), std::string::npos);
  fs::remove(gate);
  ASSERT_TRUE(waitForStructlog("e2e", "FINISHED", std::chrono::seconds(180))) << serviceOutput();
  stopAndUninstall();
}

}  // namespace
}  // namespace wardhosttest
