// Automatic shutdown against scripted users and an injected clock, then
// over the machine's own sessions (a utmp fixture), the registry's ignore
// list and an abort raised by a second process.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

#include "PlanControlTestSupport.h"
#include "basq/Registry.h"
#include "basq/SystemManager.h"
#include "strx/AutoShutDown.h"

namespace plancontroltest {
namespace {

using basq::CTime;
using strx::CAutoShutDown;

// Each query takes the next answer; the last one stays. An answer may
// throw or hold the query until it is let go.
struct ScriptedUsers : basq::CBase, CAutoShutDown::ISys {
  // The tests fill this by position, so the order of the fields matters: {{}, true} is a failing
  // query and {{}, false, true} one that is held.
  struct Answer {
    std::vector<std::string> names;
    bool fail = false;
    bool hold = false;
  };
  std::mutex mutex;
  std::condition_variable cond;
  std::deque<Answer> answers;
  bool released = false;
  // Atomic because a test reads it without the mutex while a query may still be waiting on another
  // thread.
  std::atomic<int> queries{0};
  std::vector<std::pair<int, std::string>> shutdowns;

  void getLoggedOnUserNames(basq::TArray<basq::String>& names) override {
    // A unique_lock is needed, since the wait below must give up the mutex for letGo to take it.
    std::unique_lock lock(mutex);
    ++queries;
    // Copied because pop_front destroys the original. A test has to set at least one answer before
    // the first query; from then on the deque never becomes empty.
    Answer a = answers.front();
    if (answers.size() > 1) answers.pop_front();
    // The predicate also covers a letGo that came before the wait. released is never reset, so
    // later held answers return at once.
    if (a.hold) cond.wait(lock, [&] { return released; });
    if (a.fail) throw basq::CError("no session list");
    for (const std::string& n : a.names) names.add(basq::String(n));
  }
  void doShutDown(int delaySeconds, const basq::String& message) override {
    shutdowns.emplace_back(delaySeconds, message.toUTF8());
  }
  void letGo() {
    std::lock_guard lock(mutex);
    released = true;
    cond.notify_all();
  }
};

// Time stands still unless a test advances it. The installed function captures this object, so the
// destructor has to remove it again.
struct ManualClock {
  std::atomic<int64_t> now{1800000000000000LL};
  ManualClock() { CTime::setClock([this] { return CTime::fromMicros(now.load()); }); }
  ~ManualClock() { CTime::setClock(nullptr); }
  // The clock counts microseconds: 121 seconds add 121000000.
  void advanceSeconds(int64_t s) { now += s * 1000000; }
};

struct AutoShutDownWorld : PlanWorld {
  // raiseFromAnotherProcess passes the same two names as text, so both places have to change
  // together.
  basq::CIPCAddress address{u"StrxBackup", u"abortAutoShutDown", true};
  P<ScriptedUsers> users = new ScriptedUsers();
  // The object gets whatever users points to at this moment; a test that replaces users must do so
  // before calling make.
  P<CAutoShutDown> make() { return new CAutoShutDown(u"Shutting down", address, 120, 180, users.get()); }
  // Steps until workPrepare is done or the step count runs out.
  static bool steps(CAutoShutDown& a, int count) {
    for (int i = 0; i < count; ++i)
      if (a.workPrepare()) return true;
    return false;
  }
  // A second process raises the abort semaphore once.
  int raiseFromAnotherProcess() {
    // The peer program is found relative to the directory of the test binaries, or to the current
    // directory when the variable is not set.
    const char* dir = std::getenv("STRX_TEST_BINARY_DIR");
    return strxtest::runTool((fs::path(dir ? dir : ".") / ".." / "platform" / "basq" / "basq_ipc_peer").string() +
                             " inc StrxBackup abortAutoShutDown")
        .exitCode;
  }
};

TEST_F(AutoShutDownWorld, NobodyLoggedOnIsReadyAtOnceAndFinalizeSchedulesOnce) {
  ManualClock clock;
  // One answer without names, which then serves all later queries too.
  users->answers = {{}};
  P<CAutoShutDown> a = make();
  EXPECT_FALSE(a->finalize()) << "not ready yet";
  EXPECT_TRUE(steps(*a, 20));
  EXPECT_EQ(a->getState(), CAutoShutDown::ReadyForShutDown);
  EXPECT_TRUE(a->finalize());
  EXPECT_EQ(a->getState(), CAutoShutDown::ShutDownScheduled);
  // The repeated call reports success again but adds no second entry to the shutdowns.
  EXPECT_TRUE(a->finalize());
  ASSERT_EQ(users->shutdowns.size(), 1u);
  EXPECT_EQ(users->shutdowns[0], std::make_pair(10, std::string("Shutting down")));
}

TEST_F(AutoShutDownWorld, UsersThatStayOrAQueryThatFailsAreWaitedForUntilTheGiveUpTime) {
  struct Case {
    const char* name;
    ScriptedUsers::Answer answer;
    const char16_t* giveUpLine;
  };
  // A failed query is treated like users who are still there: it does not permit the shutdown, and
  // the last line names the failure in place of the users.
  const Case cases[] = {
      {"users stay", {{"ann", "carl"}}, u"Auto shutdown: Giving up (still logged in: ann,carl)."},
      {"the query fails", {{}, true}, u"Auto shutdown: Giving up (still logged in: unknown, the query of logged-on users failed)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The clock has to be in place before make, because the log-off time is counted from the
    // creation of the object: 120 s later.
    ManualClock clock;
    basq::CLogCapture log;
    users = new ScriptedUsers();
    users->answers = {c.answer};
    P<CAutoShutDown> a = make();
    P<strx::CAutoShutDownInfo> before = a->getInfo();
    EXPECT_EQ(*before, *a->getInfo());
    EXPECT_EQ(before->getLogOffTime(), CTime::fromMicros(clock.now + 120000000LL));
    EXPECT_FALSE(steps(*a, 3));
    EXPECT_EQ(a->getState(), CAutoShutDown::WaitingForLogOffTime);
    clock.advanceSeconds(121);
    EXPECT_FALSE(steps(*a, 3));
    EXPECT_EQ(a->getState(), CAutoShutDown::WaitingForUsersToLogOff);
    // The clock has now moved 121 + 179 = 300 s, which is not yet past the give-up time. The next
    // two seconds make it 302 and end the wait.
    clock.advanceSeconds(179);
    EXPECT_FALSE(steps(*a, 2)) << "not before the give-up time";
    clock.advanceSeconds(2);
    EXPECT_TRUE(steps(*a, 3));
    EXPECT_EQ(a->getState(), CAutoShutDown::GaveUp);
    EXPECT_TRUE(log.contains(c.giveUpLine, basq::LogWarning));
    EXPECT_FALSE(a->finalize());
    EXPECT_TRUE(users->shutdowns.empty());
    P<strx::CAutoShutDownInfo> info = a->getInfo();
    // Once it has given up, the info offers neither a time nor a semaphore through which an abort
    // could be sent.
    EXPECT_FALSE(info->getLogOffTime().isValid());
    EXPECT_TRUE(info->getAbortSemaphoreAddress().isEmpty());
  }
}

TEST_F(AutoShutDownWorld, AnAbortFromAnotherProcessEndsItWhileUsersAreLoggedOn) {
  users->answers = {{{"ann"}}};
  P<CAutoShutDown> a = make();
  EXPECT_FALSE(steps(*a, 2));
  ASSERT_EQ(raiseFromAnotherProcess(), 0);
  // A single step has to be enough to notice the raised semaphore, although ann is still logged
  // on.
  EXPECT_TRUE(steps(*a, 1));
  EXPECT_EQ(a->getState(), CAutoShutDown::AbortedByUser);
  EXPECT_FALSE(a->finalize());
  EXPECT_TRUE(users->shutdowns.empty());
  EXPECT_EQ(raiseFromAnotherProcess(), 4) << "the semaphore is gone";
}

TEST_F(AutoShutDownWorld, AnAbortAfterTheLastWaitStillStopsTheShutdown) {
  users->answers = {{}};
  {
    P<CAutoShutDown> a = make();
    EXPECT_TRUE(steps(*a, 20));
    ASSERT_EQ(a->getState(), CAutoShutDown::ReadyForShutDown);
    // The abort arrives after the last workPrepare, so finalize itself has to look at the
    // semaphore once more before it schedules anything.
    ASSERT_EQ(raiseFromAnotherProcess(), 0);
    EXPECT_FALSE(a->finalize());
    EXPECT_EQ(a->getState(), CAutoShutDown::AbortedByUser);
  }
  {
    P<CAutoShutDown> a = make();
    EXPECT_TRUE(steps(*a, 20));
    // The same late abort, this time through the object and not through the semaphore.
    a->abort();
    EXPECT_FALSE(a->finalize());
    EXPECT_EQ(a->getState(), CAutoShutDown::AbortedByUser);
  }
  EXPECT_TRUE(users->shutdowns.empty());
}

TEST_F(AutoShutDownWorld, AQueryThatHasNotAnsweredKeepsTheStateAndIsWaitedForNextStep) {
  users->answers = {{{}, false, true}};
  P<CAutoShutDown> a = make();
  // Both calls return while the query is held, so the query must run on another thread. If it ran
  // on this one, letGo below would never be reached.
  EXPECT_FALSE(a->workPrepare());
  EXPECT_FALSE(a->workPrepare());
  EXPECT_EQ(a->getState(), CAutoShutDown::WaitingForLogOffTime);
  EXPECT_EQ(users->queries, 1) << "the same query is waited for";
  users->letGo();
  EXPECT_TRUE(steps(*a, 20));
  EXPECT_EQ(a->getState(), CAutoShutDown::ReadyForShutDown);
}

// Resets the file in a destructor, so that an ASSERT which leaves the test early cannot pass the
// fixture's sessions on to later tests.
struct UtmpGuard {
  ~UtmpGuard() { basq::CSystemManager::get().setUtmpFileForTests(basq::String()); }
};

TEST_F(AutoShutDownWorld, TheMachinesSessionsWithoutTheIgnoredUsersDecide) {
  const basq::P<strx::CAppConfig>& config = strx::CAppConfig::get();
  {
    // The key lives in a block of its own and is closed before CDefaultSys is constructed, which
    // reads the list at that time.
    basq::CRegistryKey key(basq::CRegistryKey::hiveLocalMachine,
                           u"Software\\" + config->getVendorIDForPaths() + u"\\" + config->getIDForPaths(),
                           basq::CRegistryKey::kWrite, true);
    // The entries are trimmed and turned to lower case and the empty one is dropped, which leaves
    // carl and kiosk.
    key.setStringValue(u"strx.shutdown.ignoreUsers", u" Carl ,, kiosk ");
  }
  basq::CLogCapture log;
  P<CAutoShutDown::CDefaultSys> sys(new CAutoShutDown::CDefaultSys());
  EXPECT_TRUE(log.contains(u"Autoshutdown ignoring users: carl,kiosk"));
  const std::string utmp = machine.hostFolder("utmp") + "/utmp";
  UtmpGuard guard;
  basq::CSystemManager::get().setUtmpFileForTests(basq::String(utmp));

  writeUtmp(utmp, {"ann", "carl"});
  basq::TArray<basq::String> names;
  sys->getLoggedOnUserNames(names);
  // carl is filtered out by the ignore list, so ann alone would hold up a shutdown.
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0], u"ann");

  // Only ignored users left: the computer goes down; the stand-in's power
  // switch is off, so the shutdown is only logged.
  writeUtmp(utmp, {"carl"});
  P<CAutoShutDown> a(new CAutoShutDown(u"Shutting down", address, 120, 180, sys.get()));
  EXPECT_TRUE(steps(*a, 20));
  EXPECT_TRUE(a->finalize());
  EXPECT_EQ(a->getState(), CAutoShutDown::ShutDownScheduled);
  EXPECT_TRUE(log.contains(u"Shutdown in 10 s requested but not done: the machine's power switch is off (Shutting down)"));
}

}  // namespace
}  // namespace plancontroltest
