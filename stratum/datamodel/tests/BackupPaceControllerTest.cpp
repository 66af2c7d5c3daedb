#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "PacingTestClock.h"
#include "basq/Log.h"
#include "basq/Stealth.h"
#include "strx/BackupPaceController.h"
#include "strxtest/RunTool.h"
#include "strxtest/TestMachine.h"

namespace {

using basq::P;
using datamodeltest::ManualClock;
using strx::CBackupPaceController;

// Counts the polls of the stealth controller; a poll can take clock time.
struct CountingMonitor : basq::CBase, basq::IVisibleProcessesMonitor {
  ManualClock* clock = nullptr;
  std::atomic<int> polls{0};
  std::atomic<int64_t> pollMillis{0};
  std::vector<basq::CVisibleProcessInfo> getVisibleProcesses() override {
    ++polls;
    if (pollMillis) clock->advanceMillis(pollMillis);
    return {};
  }
};

struct Pacing : ::testing::Test {
  ManualClock clock;
  P<CountingMonitor> monitor{new CountingMonitor()};
  P<basq::CStealthOpController> stealth;
  basq::CLogCapture log;
  Pacing() {
    monitor->clock = &clock;
    P<basq::CStealthUsageMonitor> usage(new basq::CStealthUsageMonitor(monitor.get(), basq::CTimeSpan::fromSeconds(30)));
    stealth = new basq::CStealthOpController(nullptr, usage.get(), nullptr, nullptr, nullptr);
  }
  int performanceWarnings() {
    int n = 0;
    for (const auto& r : log.records())
      if (r.message.toUTF8().rfind("Performance warning: stealth pollNow took ", 0) == 0) ++n;
    return n;
  }
};

TEST_F(Pacing, StealthOffNeverSleepsOrPolls) {
  P<CBackupPaceController> pace(new CBackupPaceController(stealth.get()));
  EXPECT_TRUE(pace->isStealthEnabled());
  pace->setStealthEnabled(false);
  for (int i = 0; i < 5; ++i) {
    pace->waitIfNecessary();
    clock.advanceMillis(20000);
  }
  EXPECT_TRUE(clock.takeSleeps().empty());
  EXPECT_EQ(monitor->polls, 0);
}

TEST_F(Pacing, PausesOnceEveryTenSecondsWithAPollBeforeAndAfter) {
  P<CBackupPaceController> pace(new CBackupPaceController(stealth.get()));
  struct Step {
    int64_t advanceMillis;  // before the call
    std::vector<int64_t> sleeps;
    int polls;              // in total after the call
  };
  const Step steps[] = {
      {0, {500}, 2},      // the first call pauses: poll, 500 ms, poll
      {5000, {}, 2},      // 5.5 s after the pause began
      {4499, {}, 2},      // 9.999 s
      {1, {500}, 4},      // 10 s: the next pause
      {-60000, {500}, 6}, // clock set back: the last poll lies ahead
      {9000, {}, 6},
  };
  int i = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(i++);
    clock.advanceMillis(s.advanceMillis);
    pace->waitIfNecessary();
    EXPECT_EQ(clock.takeSleeps(), s.sleeps);
    EXPECT_EQ(monitor->polls, s.polls);
  }
}

TEST_F(Pacing, ACallerArrivingDuringAPauseSleepsItsRestWithoutPolling) {
  P<CBackupPaceController> pace(new CBackupPaceController(stealth.get()));
  std::vector<int64_t> secondSleeps;
  int pollsSeenBySecond = -1;
  clock.m_onSleep = [&](int64_t millis) {
    EXPECT_EQ(millis, 500);
    clock.advanceMillis(200);
    std::thread second([&] { pace->waitIfNecessary(); });
    second.join();
    pollsSeenBySecond = monitor->polls;
    clock.advanceMillis(-200);  // the first sleeper's own 500 ms follow
  };
  pace->waitIfNecessary();
  EXPECT_EQ(clock.takeSleeps(), (std::vector<int64_t>{500, 300}));
  EXPECT_EQ(pollsSeenBySecond, 1) << "only the caller that began the pause polls";
  EXPECT_EQ(monitor->polls, 2);
}

TEST_F(Pacing, AnImplausiblyDistantPauseEndIsDropped) {
  P<CBackupPaceController> pace(new CBackupPaceController(nullptr));
  // The first caller's pause ends at T+500 ms; the clock goes back a minute
  // while it sleeps, so another caller would wait 60.5 s.
  clock.m_onSleep = [&](int64_t) {
    clock.advanceMillis(-60000);
    std::thread second([&] { pace->waitIfNecessary(); });
    second.join();
  };
  pace->waitIfNecessary();
  // The second caller dropped the old pause and, its last poll time lying
  // ahead, began one of its own.
  EXPECT_EQ(clock.takeSleeps(), (std::vector<int64_t>{500, 500}));
}

TEST_F(Pacing, WithoutAStealthControllerThePausesStillHappen) {
  P<CBackupPaceController> pace(new CBackupPaceController());
  pace->waitIfNecessary();
  clock.advanceMillis(10000);
  pace->waitIfNecessary();
  EXPECT_EQ(clock.takeSleeps(), (std::vector<int64_t>{500, 500}));
  EXPECT_EQ(performanceWarnings(), 0);
}

TEST_F(Pacing, ASlowPollWarnsOnceInTenMinutes) {
  P<CBackupPaceController> pace(new CBackupPaceController(stealth.get()));
  monitor->pollMillis = 1500;
  for (int i = 0; i < 4; ++i) {  // pauses at 0, ~13 s, ~26 s, ~39 s
    pace->waitIfNecessary();
    clock.advanceMillis(10000);
  }
  EXPECT_EQ(performanceWarnings(), 1);
  bool named = false;
  for (const auto& r : log.records())
    named |= r.message == u"Performance warning: stealth pollNow took 1500ms (ignoring further performance warnings for 10 minutes).";
  EXPECT_TRUE(named);
  // A pause whose poll lies after the ten minutes measures again: a fast
  // poll ends the suppression, the next slow one warns.
  clock.advanceMillis(10 * 60 * 1000);
  monitor->pollMillis = 0;
  pace->waitIfNecessary();
  clock.advanceMillis(10000);
  monitor->pollMillis = 1500;
  pace->waitIfNecessary();
  EXPECT_EQ(performanceWarnings(), 2);
}

TEST_F(Pacing, ManyWorkersShareOnePause) {
  P<CBackupPaceController> pace(new CBackupPaceController(stealth.get()));
  std::vector<std::thread> workers;
  for (int i = 0; i < 8; ++i) workers.emplace_back([&] { pace->waitIfNecessary(); });
  for (auto& w : workers) w.join();
  EXPECT_EQ(monitor->polls, 2);
}

TEST(RunGate, HoldsARunThatHandledWhatTheFileSaysAndNothingElse) {
  strxtest::CTestMachine machine;
  const std::string gate = machine.hostFolder("svc") + "/gate";
  P<CBackupPaceController> pace(new CBackupPaceController());
  EXPECT_FALSE(pace->holdsRunAt(0)) << "no gate set";
  pace->setRunGate(basq::TPathImpl<basq::CWindowsPathTraits>(u"C:\\svc\\gate"));
  EXPECT_FALSE(pace->holdsRunAt(1 << 20)) << "no gate file";
  struct Case {
    const char* text;
    int64_t handled;
    bool held;
  } cases[] = {
      {"0", 0, true},       {"100", 99, false},  {"100", 100, true},       {"100\n", 5000, true}, {"", 5000, false},
      {"ten", 5000, false}, {"-1", 5000, false}, {"100 200", 5000, false}, {"12ab", 5000, false},
  };
  for (const Case& c : cases) {
    strxtest::writeFile(gate, c.text);
    EXPECT_EQ(pace->holdsRunAt(c.handled), c.held) << "'" << c.text << "' at " << c.handled;
  }
  std::filesystem::remove(gate);
  EXPECT_FALSE(pace->holdsRunAt(5000)) << "the gate removed";
}

}  // namespace
