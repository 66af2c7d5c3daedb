/*
 * Feeds decideRestoreRun a table of cases, each pairing the run found with a request, and compares
 * the refusal, warning and time that come back. Messages are compared whole, so any change of
 * wording must be made here too.
 */
#include <gtest/gtest.h>

#include "strx/RestoreRunChoice.h"

namespace {

using basq::CTime;
using strx::CRestoreRunChoice;
using strx::CRestoreRunDecision;
using strx::CRestoreRunRequest;

TEST(RestoreRunDecision, TheRunFoundAndTheRequestGiveTheTimeOrTheRefusal) {
  // The odd microsecond makes a result rounded to milliseconds or seconds fail the comparison.
  const CTime asked = CTime::fromMicros(5'000'000), endOfRun3 = CTime::fromMicros(3'000'001);
  struct Case {
    const char* what;
    // In order: the newest finished run, its end, the newest run begun; -1 stands for none. So {3,
    // endOfRun3, 4} means run 4 began but has not finished.
    CRestoreRunChoice run;
    CRestoreRunRequest request;
    std::string refusal, warning;
    // An invalid time, CTime(), expects the decision to set no time, as when the unfinished run is
    // asked for.
    CTime time;
  };
  const std::vector<Case> cases{
      {"the newest finished", {3, endOfRun3, 3}, {}, "", "", endOfRun3},
      {"a time asked for stands", {3, endOfRun3, 3}, {asked, true, false}, "", "", asked},
      {"a newer run still writing",
       {3, endOfRun3, 4},
       {},
       "",
       "the newest run (4) has not finished; restoring run 3, the newest that has (--unfinished restores the newer one "
       "as far as it got)",
       endOfRun3},
      {"a run writing at the time asked for",
       {3, endOfRun3, 4},
       {asked, true, false},
       "",
       "the newest run (4) had not finished by the time asked for; restoring run 3, the newest that had (--unfinished "
       "restores the newer one as far as it got)",
       endOfRun3},
      {"none finished",
       {-1, CTime(), 2},
       {},
       "no run of the storage has finished; --unfinished restores what run 2 stored",
       "",
       CTime()},
      {"none finished by the time",
       {-1, CTime(), 2},
       {asked, true, false},
       "no run of the storage had finished by the time asked for; --unfinished restores what run 2 stored",
       "",
       CTime()},
      {"none begun by the time", {-1, CTime(), -1}, {asked, true, false},
       "no run of the storage had begun by the time asked for", "", CTime()},
      {"the unfinished run asked for",
       {3, endOfRun3, 4},
       {CTime(), false, true},
       "",
       "restoring what the unfinished run 4 stored; folders it had not reached come as of earlier runs",
       CTime()},
      {"unfinished asked for when all finished", {3, endOfRun3, 3}, {CTime(), false, true}, "", "", CTime()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const CRestoreRunDecision d = strx::decideRestoreRun(c.run, c.request);
    EXPECT_EQ(d.refusal, c.refusal);
    // After a refusal the warning and time are not compared, so their values in such rows have no
    // effect.
    if (!c.refusal.empty()) continue;
    EXPECT_EQ(d.warning, c.warning);
    EXPECT_EQ(d.time.isValid(), c.time.isValid());
    if (c.time.isValid()) {
      EXPECT_EQ(d.time.toMicros(), c.time.toMicros());
    }
  }
}

}  // namespace
