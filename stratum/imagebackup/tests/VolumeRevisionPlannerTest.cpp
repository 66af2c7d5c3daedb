#include "strx/VolumeRevisionPlanner.h"

#include <gtest/gtest.h>

#include <vector>

#include "basq/Log.h"

namespace {

using strx::CVolumeChain;
using strx::CVolumeChainLink;
using strx::CVolumeRevisionPlan;

constexpr int64_t kSize = 1 << 30;

CVolumeChainLink full(bool complete) { return {strx::volumeBackupFull, complete, u"F"}; }
CVolumeChainLink reverse(bool complete) { return {strx::volumeBackupReverseIncremental, complete, u"R"}; }

// Chains of what the finished revisions hold of one volume, newest first,
// and the plan each must give.
TEST(VolumeRevisionPlanner, EachChainGivesItsAction) {
  struct Case {
    const char* what;
    std::vector<CVolumeChainLink> chain;
    int64_t latestDiskSize;
    int32_t maxReverseIncrementals;
    CVolumeRevisionPlan::Action action;
    int latest, secondLatest, count;
    bool updateDependent;
    bool sizeAsked;
  };
  using P = CVolumeRevisionPlan;
  const Case cases[] = {
      {"no revision holds the volume", {}, kSize, -1, P::newFull, -1, -1, 0, false, false},
      {"a complete full of the same size", {full(true)}, kSize, -1, P::reverseIncremental, 0, -1, 0, false, true},
      {"a complete full of another size", {full(true)}, kSize / 2, -1, P::newFull, 0, -1, 0, false, true},
      {"a full whose disk does not read", {full(true)}, -1, -1, P::newFull, 0, -1, 0, false, true},
      {"reverse incrementals below the most",
       {full(true), reverse(true), reverse(true)},
       kSize,
       3,
       P::reverseIncremental,
       0,
       1,
       2,
       false,
       true},
      {"reverse incrementals at the most",
       {full(true), reverse(true), reverse(true)},
       kSize,
       2,
       P::newFull,
       0,
       1,
       2,
       false,
       true},
      {"the count stops at the next complete full",
       {full(true), reverse(true), full(true), reverse(true), reverse(true)},
       kSize,
       2,
       P::reverseIncremental,
       0,
       1,
       1,
       false,
       true},
      {"an unfinished older full is passed over",
       {full(true), full(false), reverse(true), full(true)},
       kSize,
       2,
       P::reverseIncremental,
       0,
       1,
       1,
       false,
       true},
      {"an incomplete full alone is moved on", {full(false)}, kSize, -1, P::moveLatest, 0, -1, 0, false, true},
      {"an incomplete full with a reverse incremental behind it",
       {full(false), reverse(true)},
       kSize,
       -1,
       P::moveLatest,
       0,
       1,
       1,
       true,
       true},
      {"an incomplete full of another size",
       {full(false), reverse(true)},
       kSize + 65536,
       -1,
       P::newFull,
       0,
       1,
       1,
       false,
       true},
      {"the newest is a reverse incremental",
       {reverse(true), full(true)},
       kSize,
       -1,
       P::newFull,
       -1,
       -1,
       0,
       false,
       false},
      {"an incomplete reverse incremental behind the full",
       {full(true), reverse(true), reverse(false)},
       kSize,
       -1,
       P::newFull,
       0,
       1,
       1,
       false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int asked = 0;
    CVolumeChain chain;
    chain.volumeID = u"vol";
    chain.newestFirst = c.chain;
    chain.latestDiskSize = [&] {
      ++asked;
      return c.latestDiskSize;
    };
    chain.wantedDiskSize = kSize;
    chain.maxReverseIncrementals = c.maxReverseIncrementals;
    const CVolumeRevisionPlan plan = strx::planVolumeRevision(chain);
    EXPECT_EQ(plan.action, c.action);
    EXPECT_EQ(plan.latest, c.latest);
    EXPECT_EQ(plan.secondLatest, c.secondLatest);
    EXPECT_EQ(plan.reverseIncrementals, c.count);
    EXPECT_EQ(plan.updateDependent, c.updateDependent);
    EXPECT_EQ(asked, c.sizeAsked ? 1 : 0);
  }
}

TEST(VolumeRevisionPlanner, TheLogSaysWhatWasFoundAndWhy) {
  basq::CLogCapture log;
  CVolumeChain chain;
  chain.volumeID = u"vol";
  chain.newestFirst = {full(true), reverse(true), reverse(false)};
  chain.latestDiskSize = [] { return kSize; };
  chain.wantedDiskSize = kSize;
  strx::planVolumeRevision(chain);
  EXPECT_TRUE(log.contains(u"Found incomplete non-full backup of volume 'vol' in 'R'. This should not happen."));
  EXPECT_TRUE(
      log.contains(u"Latest: full [complete]\nSecond latest: reverseIncremental [complete]\n"
                   u"Non-full complete before latest: 1\n"));
  EXPECT_TRUE(log.contains(u"Since an incomplete non-full backup was found, we start a new independent full backup"));
}

}  // namespace
