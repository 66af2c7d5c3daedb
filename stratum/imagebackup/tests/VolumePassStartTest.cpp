#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "strx/VolumeBackupState.h"
#include "strx/VolumePassStart.h"

namespace {

using strx::CGristPassStart;

constexpr int64_t kFinished = strx::CVolumeBackupState::kResumePositionFinished;

TEST(VolumePassStart, AGristPassStartsWhereTheStoredStateAndTheShadowCopyLetIt) {
  struct Case {
    const char* what;
    int64_t resume;
    bool needAnother;
    const char16_t *storedCopy, *copy;
    CGristPassStart::Kind kind;
    int64_t start;
    bool store;
    std::optional<int64_t> resumeTo;
    std::optional<bool> needAnotherTo;
    CGristPassStart::Progress progress;
  };
  const int64_t length = 1000;
  const std::vector<Case> cases{
      {"midway on the same copy", 400, false, u"s1", u"s1", CGristPassStart::resume, 400, false, {}, {},
       CGristPassStart::progressWhole},
      {"a second pass midway on the same copy", 400, true, u"s1", u"s1", CGristPassStart::resume, 400, false, {}, {},
       CGristPassStart::progressWhole},
      {"midway on another copy", 400, false, u"s1", u"s2", CGristPassStart::resumeOnNewCopy, 400, true, {}, true,
       CGristPassStart::progressHalf},
      {"nothing read, another copy", 0, false, u"s1", u"s2", CGristPassStart::startOnNewCopy, 0, true, {}, {},
       CGristPassStart::progressWhole},
      // A copy without an ID is never the same copy.
      {"midway on copies without IDs", 400, false, u"", u"", CGristPassStart::resumeOnNewCopy, 400, true, {}, true,
       CGristPassStart::progressHalf},
      {"finished on the same copy", kFinished, false, u"s1", u"s1", CGristPassStart::alreadyDone, length, true, length,
       {}, CGristPassStart::progressWhole},
      {"read to the end on the same copy", length, false, u"s1", u"s1", CGristPassStart::alreadyDone, length, true,
       length, {}, CGristPassStart::progressWhole},
      {"finished, another pass asked", kFinished, true, u"s1", u"s1", CGristPassStart::passAgain, 0, true, 0, false,
       CGristPassStart::progressAfterFirst},
      {"finished on another copy", length + 5, false, u"s1", u"s2", CGristPassStart::passAgain, 0, true, 0, false,
       CGristPassStart::progressHalf},
      {"finished on another copy, another pass asked", kFinished, true, u"s1", u"s2", CGristPassStart::passAgain, 0,
       true, 0, false, CGristPassStart::progressAfterFirst},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const CGristPassStart plan =
        strx::planGristPassStart({c.resume, c.needAnother, basq::String(c.storedCopy), basq::String(c.copy), length});
    EXPECT_EQ(plan.kind, c.kind);
    EXPECT_EQ(plan.start, c.start);
    EXPECT_EQ(plan.store, c.store);
    EXPECT_EQ(plan.resumePosition, c.resumeTo);
    EXPECT_EQ(plan.needAnotherPass, c.needAnotherTo);
    EXPECT_EQ(plan.progress, c.progress);
  }
}

TEST(VolumePassStart, AVMDKPassUpdatesItsChildOrGoesOnWithTheFullDiskAsFarAsItsHashesGo) {
  using strx::CVolumeBackuper;
  struct Case {
    const char* what;
    bool previousReverse, parentIsThisDisk;
    int64_t initialized;
    CVolumeBackuper::PassType type;
    bool previousNotChild;
    int64_t resumeAt;
  };
  const int64_t length = 1 << 20;
  const std::vector<Case> cases{
      {"a new disk", false, false, 0, CVolumeBackuper::PassTypeFullInitial, false, 0},
      {"a disk hashed halfway", false, false, length / 2, CVolumeBackuper::PassTypeFullInitial, false, length / 2},
      {"a disk hashed whole", false, false, length, CVolumeBackuper::PassTypeFullSecondary, false, 0},
      // A parent that only an older revision would have is ignored.
      {"no previous, a parent read anyway", false, true, length, CVolumeBackuper::PassTypeFullSecondary, false, 0},
      {"the previous is this disk's child", true, true, 0, CVolumeBackuper::PassTypeReverseIncremental, false, 0},
      {"the previous is this disk's child, hashed whole", true, true, length,
       CVolumeBackuper::PassTypeReverseIncremental, false, 0},
      {"the previous is another disk's child", true, false, 0, CVolumeBackuper::PassTypeFullInitial, true, 0},
      {"the previous is another disk's child, hashed halfway", true, false, length / 2,
       CVolumeBackuper::PassTypeFullInitial, true, length / 2},
      {"the previous is another disk's child, hashed whole", true, false, length + 1,
       CVolumeBackuper::PassTypeFullSecondary, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const strx::CVMDKPassPlan plan = strx::planVMDKPass({c.previousReverse, c.parentIsThisDisk, c.initialized, length});
    EXPECT_EQ(plan.type, c.type);
    EXPECT_EQ(plan.previousNotChild, c.previousNotChild);
    EXPECT_EQ(plan.resumeAt, c.resumeAt);
  }
}

}  // namespace
