/*
 * Drives the daemon watchdog with made-up times, so that hours of work, hangs and idle gaps are
 * checked without waiting. Begin and end calls carry their own time, and the background check is
 * given the time it is to take as now. What the watchdog concludes is read back from its counters,
 * from the captured log and, for a hang, from a listener. Within a test the times mostly build on
 * the calls before, so the order of the calls matters.
 */
#include <gtest/gtest.h>

#include "basq/Log.h"
#include "strx/BackupDaemonWatchDog.h"

using basq::CTime;
using basq::CTimeSpan;
using strx::CBackupDaemonWatchDog;

namespace {

const CTime t0 = CTime::fromMicros(1700000000000000);
// Fractions survive down to the microsecond: at(29.9) lies 29900000 microseconds after t0.
CTime at(double seconds) { return t0 + CTimeSpan::fromMicros(static_cast<int64_t>(seconds * 1000000)); }

}  // namespace

TEST(WatchDog, WorkCallsAndActionsAreTimedAsTheTableSays) {
  const struct {
    const char* what;
    double workSeconds;
    bool warned;
    const char* text;
  } work[] = {
      {"29.9 s is 29 whole seconds", 29.9, false, nullptr},
      {"exactly 30 s", 30, true, "Daemon work call took 30.000000 seconds."},
      {"31.25 s", 31.25, true, "Daemon work call took 31.250000 seconds."},
  };
  // Each case has its own log capture and watchdog, so a count or message from one case cannot
  // satisfy the next.
  for (const auto& c : work) {
    SCOPED_TRACE(c.what);
    basq::CLogCapture log;
    CBackupDaemonWatchDog dog;
    dog.onWorkBegin(at(0));
    dog.onWorkEnd(at(c.workSeconds));
    EXPECT_EQ(dog.getWorkDurationWarnings(), c.warned ? 1 : 0);
    if (c.text) {
      EXPECT_TRUE(log.contains(basq::String(c.text), basq::LogWarning));
    }
  }
  // Unlike a work call, an action may last its full 30 seconds: 30.9 counts as 30 whole seconds
  // and stays quiet, 31 is the first to warn.
  const struct {
    const char* what;
    double seconds;
    bool warned;
  } actions[] = {{"exactly 30 s", 30, false}, {"30.9 s", 30.9, false}, {"31 s", 31, true}};
  for (const auto& c : actions) {
    SCOPED_TRACE(c.what);
    CBackupDaemonWatchDog dog;
    dog.onActionBegin(u"A", at(0));
    dog.onActionEnd(at(c.seconds));
    EXPECT_EQ(dog.getActionDurationWarnings(), c.warned ? 1 : 0);
  }
}

TEST(WatchDog, NestedActionsNameTheirPathAndInconsistentCallsAreCounted) {
  basq::CLogCapture log;
  CBackupDaemonWatchDog dog;
  dog.onActionBegin(u"A", at(0));
  dog.onActionBegin(u"B", at(1));
  // An end closes the innermost open action: B ran from 1 to 41, hence 40 seconds under the path
  // A.B.
  dog.onActionEnd(at(41));
  EXPECT_TRUE(log.contains(u"Warning: daemon action 'A.B' took 40.000000 seconds.", basq::LogWarning));
  dog.onActionEnd(at(42));  // A, 42 s
  EXPECT_EQ(dog.getActionDurationWarnings(), 2);
  EXPECT_TRUE(log.contains(u"Warning: daemon action 'A' took 42.000000 seconds."));
  // Both actions are closed by now, so this end has no partner and is counted as an error.
  dog.onActionEnd(at(43));
  EXPECT_EQ(dog.getInconsistentActionCallErrors(), 1);
  EXPECT_TRUE(log.contains(u"Daemon watchdog error: inconsistent onActionBegin and onActionEnd calls", basq::LogError));
  // An end without a begin makes the counts equal; the next pair is quiet.
  dog.onWorkEnd(at(50));
  EXPECT_EQ(dog.getInconsistentWorkCounterErrors(), 1);
  EXPECT_TRUE(log.contains(u"Work end and begin counters do not have the same value at end of daemon work (begin: 0, end: 1)"));
  dog.onWorkBegin(at(51));
  dog.onWorkEnd(at(52));
  EXPECT_EQ(dog.getInconsistentWorkCounterErrors(), 1);
  EXPECT_EQ(dog.getWorkDurationWarnings(), 0);
}

TEST(WatchDog, HangsNoWorkAndStillAliveComeOnceAtTheirTimes) {
  struct Listener : basq::CBase, CBackupDaemonWatchDog::IHangListener {
    int calls = 0;
    CTimeSpan running;
    void onSuspectedHang(CTimeSpan r) override {
      ++calls;
      running = r;
    }
  };
  basq::P<Listener> listener(new Listener());
  CBackupDaemonWatchDog dog;
  dog.setHangListener(listener.get());
  dog.doBackgroundCheck(at(0));  // first cycle: the still-alive clock starts
  dog.doBackgroundCheck(at(3000));
  EXPECT_EQ(dog.getNoWorkWarnings(), 0) << "before the first work call has ended";
  dog.onWorkBegin(at(3600));
  dog.doBackgroundCheck(at(3600 + 599));
  EXPECT_EQ(dog.getHangWarnings(), 0);
  // The checks run from 4200 to 5099, all within the one work call begun at 3600; only the first
  // to reach 600 seconds reports, so the listener gets 600 and not a later duration.
  for (int s = 600; s < 25 * 60; s += 1) dog.doBackgroundCheck(at(3600 + s));
  EXPECT_EQ(dog.getHangWarnings(), 1) << "once per work call";
  EXPECT_EQ(listener->calls, 1);
  EXPECT_EQ(listener->running.toMicros() / 1000000, 600);
  EXPECT_EQ(dog.getStillAliveMessages(), 1) << "60 minutes after the first cycle";
  dog.onWorkEnd(at(3600 + 25 * 60));
  dog.onWorkBegin(at(5200));
  dog.doBackgroundCheck(at(5200 + 600));
  EXPECT_EQ(dog.getHangWarnings(), 2) << "the next work call can hang again";
  dog.onWorkEnd(at(5900));
  dog.doBackgroundCheck(at(5900 + 299));
  EXPECT_EQ(dog.getNoWorkWarnings(), 0);
  dog.doBackgroundCheck(at(5900 + 300));
  dog.doBackgroundCheck(at(5900 + 400));
  EXPECT_EQ(dog.getNoWorkWarnings(), 1) << "once per gap";
  EXPECT_EQ(dog.getStillAliveMessages(), 1);
  // The first still-alive message came with the check at 4199, the first at or after 3600. The
  // next hour counts from that check: 7798 is one second short, 7799 is due.
  dog.doBackgroundCheck(at(4199 + 3599));
  EXPECT_EQ(dog.getStillAliveMessages(), 1);
  dog.doBackgroundCheck(at(4199 + 3600));
  EXPECT_EQ(dog.getStillAliveMessages(), 2);
}

// Every duration here is far below the thresholds the other tests meet, so each warning can only
// come from the settings passed in. The hang (5 of 5 seconds) and the idle gap (6 to 9) reach
// their limits exactly, while the action takes 2 seconds because it must exceed its limit of 1.
TEST(WatchDog, ThresholdsAreSettings) {
  strx::CServiceTimings t;
  t.workDurationWarning = CTimeSpan::fromSeconds(2);
  t.hang = CTimeSpan::fromSeconds(5);
  t.noWork = CTimeSpan::fromSeconds(3);
  t.actionDurationWarning = CTimeSpan::fromSeconds(1);
  CBackupDaemonWatchDog dog(t);
  dog.onWorkBegin(at(0));
  dog.doBackgroundCheck(at(5));
  dog.onWorkEnd(at(6));
  dog.doBackgroundCheck(at(9));
  dog.onActionBegin(u"A", at(10));
  dog.onActionEnd(at(12));
  EXPECT_EQ(dog.getHangWarnings(), 1);
  EXPECT_EQ(dog.getWorkDurationWarnings(), 1);
  EXPECT_EQ(dog.getNoWorkWarnings(), 1);
  EXPECT_EQ(dog.getActionDurationWarnings(), 1);
}
