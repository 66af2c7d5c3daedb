#include <gtest/gtest.h>

#include "PacingTestClock.h"
#include "basq/Signal.h"
#include "strx/AbortCheckers.h"

namespace {

using basq::CSignal;
using basq::P;
using datamodeltest::ManualClock;
using strx::CAbortCheckerWithSignalsAndTimeouts;
using strx::CAbortCheckerWrapperWithAdditionalTimeout;

struct Ask {
  bool abort;
  basq::String reason;
};
Ask ask(strx::IAbortChecker& c) {
  basq::String reason = u"stale";
  bool abort = c.shouldAbort(&reason);
  return {abort, reason};
}

TEST(AbortCheckers, SignalsAndTimeoutsTable) {
  struct Case {
    const char* name;
    bool immediate;   // immediate-abort signal present and set
    int timeout;
    bool abortSignalSet;
    int timeoutAfterSignal;
    int64_t elapsedMicros;
    bool abort;
    const char16_t* reason;
  };
  const Case cases[] = {
      {"immediate beats everything", true, -1, false, -1, 0, true, u"abortImmediatelySignal"},
      {"exactly the time-out is not late", false, 1000, false, -1, 1000000, false, u""},
      {"a part of a millisecond more is not late", false, 1000, false, -1, 1000999, false, u""},
      {"one millisecond more is late", false, 1000, false, -1, 1001000, true, u"timeout"},
      {"signal set switches to its time-out", false, 1000000, true, 0, 1000, true, u"timeout"},
      {"signal set, no whole millisecond yet", false, 1000000, true, 0, 999, false, u""},
      {"signal set with no second time-out", false, 0, true, -1, 100000000, false, u""},
      {"signal not set keeps the first", false, 0, false, 1000000, 1000, true, u"timeout"},
      {"nothing at all never aborts", false, -1, false, -1, 1000000000000LL, false, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    P<CSignal> immediate(new CSignal(c.immediate));
    P<CSignal> abortSignal(new CSignal(c.abortSignalSet));
    P<CAbortCheckerWithSignalsAndTimeouts> checker(
        new CAbortCheckerWithSignalsAndTimeouts(immediate.get(), c.timeout, abortSignal.get(), c.timeoutAfterSignal));
    clock.advanceMicros(c.elapsedMicros);
    Ask a = ask(*checker);
    EXPECT_EQ(a.abort, c.abort);
    EXPECT_EQ(a.reason, basq::String(c.reason));
  }
}

TEST(AbortCheckers, SignalsAreReadWhenAskedAndNullSignalsAreAbsent) {
  ManualClock clock;
  P<CSignal> immediate(new CSignal());
  P<CAbortCheckerWithSignalsAndTimeouts> checker(new CAbortCheckerWithSignalsAndTimeouts(immediate.get(), -1, nullptr, 0));
  EXPECT_FALSE(checker->shouldAbort(nullptr));
  immediate->set();
  EXPECT_TRUE(checker->shouldAbort(nullptr));

  P<CAbortCheckerWithSignalsAndTimeouts> none(new CAbortCheckerWithSignalsAndTimeouts(nullptr, -1, nullptr, 0));
  clock.advanceMillis(5);
  EXPECT_FALSE(ask(*none).abort);
}

TEST(AbortCheckers, UpdateStartTimeRestartsTheCountAndCopiesKeepTheirOwnTimes) {
  ManualClock clock;
  P<CSignal> abortSignal(new CSignal());
  CAbortCheckerWithSignalsAndTimeouts checker(nullptr, 100, abortSignal.get(), 10);
  clock.advanceMillis(101);
  EXPECT_TRUE(ask(checker).abort);
  CAbortCheckerWithSignalsAndTimeouts copy(checker);
  checker.updateStartTime();
  EXPECT_FALSE(ask(checker).abort);
  EXPECT_TRUE(ask(copy).abort) << "the copy keeps its start time";
  clock.advanceMillis(100);
  EXPECT_FALSE(ask(checker).abort);
  // The copy shares the signal: setting it applies the shorter time-out to both.
  abortSignal->set();
  clock.advanceMillis(1);
  EXPECT_TRUE(ask(checker).abort);
  copy.updateStartTime();
  EXPECT_FALSE(ask(copy).abort);
  clock.advanceMillis(11);
  EXPECT_EQ(ask(copy).reason, u"timeout");
}

TEST(AbortCheckers, WrapperTable) {
  struct Case {
    const char* name;
    int innerTimeout;
    int wrapperTimeout;
    int64_t elapsedMillis;
    bool abort;
    const char16_t* reason;
  };
  const Case cases[] = {
      {"zero deadline aborts at once with its name", -1, 0, 0, true, u"timeout of snapshot"},
      {"inner reason stands when both are due", 0, 0, 1, true, u"timeout"},
      {"before the deadline the inner answer stands", -1, 1000, 999, false, u""},
      {"at the deadline it aborts", -1, 1000, 1000, true, u"timeout of snapshot"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    P<CAbortCheckerWithSignalsAndTimeouts> inner(new CAbortCheckerWithSignalsAndTimeouts(nullptr, c.innerTimeout, nullptr, -1));
    P<CAbortCheckerWrapperWithAdditionalTimeout> wrapper(
        new CAbortCheckerWrapperWithAdditionalTimeout(inner.get(), c.wrapperTimeout, u"timeout of snapshot"));
    clock.advanceMillis(c.elapsedMillis);
    Ask a = ask(*wrapper);
    EXPECT_EQ(a.abort, c.abort);
    EXPECT_EQ(a.reason, basq::String(c.reason));
  }
}

TEST(AbortCheckers, WrapperRestartMovesOnlyItsOwnDeadline) {
  ManualClock clock;
  P<CAbortCheckerWithSignalsAndTimeouts> inner(new CAbortCheckerWithSignalsAndTimeouts(nullptr, 50, nullptr, -1));
  P<CAbortCheckerWrapperWithAdditionalTimeout> wrapper(new CAbortCheckerWrapperWithAdditionalTimeout(inner.get(), 100, u"own deadline"));
  clock.advanceMillis(100);
  EXPECT_TRUE(ask(*wrapper).abort);
  wrapper->updateStartTime();
  Ask a = ask(*wrapper);
  EXPECT_TRUE(a.abort) << "the wrapped checker still reports its time-out";
  EXPECT_EQ(a.reason, u"timeout");
  inner->updateStartTime();
  EXPECT_FALSE(ask(*wrapper).abort);
  clock.advanceMillis(40);
  EXPECT_FALSE(ask(*wrapper).abort);
  clock.advanceMillis(51);
  EXPECT_TRUE(ask(*wrapper).abort);
}

TEST(AbortCheckers, WrapperWithoutACheckerIsRefused) {
  EXPECT_THROW(CAbortCheckerWrapperWithAdditionalTimeout(nullptr, 10, u"x"), basq::CError);
}

}  // namespace
