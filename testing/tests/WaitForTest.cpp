// The bounded wait: it ends at the first look that sees what it waits for,
// and a wait that gives up says what it waited for and what it saw last.

#include "strxtest/WaitFor.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using std::chrono::milliseconds;

// The counter stops at 5 and never passes it, so a look that comes late still sees the value it
// compares with. The count is atomic because the thread changes it while the wait reads it.
TEST(WaitFor, EndsWhenTheLookSeesWhatItWaitsFor) {
  std::atomic<int> count{0};
  std::thread counter([&] {
    for (int i = 0; i < 5; ++i) ++count;
  });
  EXPECT_TRUE(strxtest::waitFor(
      "the count to reach 5", [&] { return count.load(); }, [](int n) { return n == 5; }));
  // Reached even when the wait failed, as EXPECT does not leave the test; destroying a thread that
  // was not joined would end the program.
  counter.join();
  EXPECT_TRUE(strxtest::waitFor("a true condition", [] { return true; }));
  EXPECT_TRUE(strxtest::waitFor(
      "text", [] { return std::string("a FINISHED b"); }, strxtest::containing("FINISHED")));
}

TEST(WaitFor, AWaitThatGivesUpNamesWhatItWaitedForAndTheLastLook) {
  // Created before the two records are logged, so that it holds them when the last case prints
  // what was captured.
  basq::P<basq::CLogCapture> log(new basq::CLogCapture());
  basq::logInfo(u"first record");
  basq::logWarning(u"second record");
  // Too long to be shown whole: the message must replace the front with "..." and keep the end.
  const std::string longText = std::string(3000, 'a') + "the end";
  // wait runs one wait that is bound to give up; lineHolds lists the pieces its failure message
  // must contain.
  struct Case {
    const char* name;
    std::function<bool()> wait;
    std::vector<std::string> lineHolds;
  };
  const Case cases[] = {
      {"a value",
       [] {
         return strxtest::waitFor(
             "the count to reach 8", [] { return 7; }, [](int n) { return n == 8; }, milliseconds(30));
       },
       {"for the count to reach 8; the last look saw: 7"}},
      {"text, between quotes",
       [] {
         return strxtest::waitFor(
             "FINISHED", [] { return std::string("STARTED\n"); }, strxtest::containing("FINISHED"), milliseconds(30));
       },
       {"for FINISHED; the last look saw: \"STARTED\n\""}},
      {"a long text, its end",
       [&] {
         return strxtest::waitFor(
             "more", [&] { return longText; }, strxtest::containing("more"), milliseconds(30));
       },
       {"the last look saw: ...", "aaathe end\""}},
      {"a list of names",
       [] {
         return strxtest::waitFor(
             "two names", [] { return std::vector<std::string>{"abc"}; },
             [](const std::vector<std::string>& v) { return v.size() == 2; }, milliseconds(30));
       },
       {"for two names; the last look saw: { \"abc\" }"}},
      {"a condition and what it saw",
       [] {
         // The third argument describes the state for the message, where a bare false would say
         // little.
         return strxtest::waitFor(
             "never", [] { return false; }, [] { return std::string("state 3"); }, milliseconds(30));
       },
       {"for never; the last look saw: state 3"}},
      {"a condition alone",
       [] {
         // With nullptr in that place, the message says "(not shown)".
         return strxtest::waitFor(
             "never", [] { return false; }, nullptr, milliseconds(30));
       },
       {"for never; the last look saw: (not shown)"}},
      {"a log record",
       [&] { return strxtest::waitForRecord(*log, u"third record", milliseconds(30)); },
       {"for a log record with \"third record\"", "[info] first record\n  [warning] second record"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& part : c.lineHolds) {
      // Starts as true, so the false checked below can only come from the wait.
      bool result = true;
      // The macro checks one substring and expects exactly one failure, so the wait runs again for
      // each part: the long text, with two parts, waits twice.
      EXPECT_NONFATAL_FAILURE(result = c.wait(), part);
      EXPECT_FALSE(result);
    }
  }
}

}  // namespace
