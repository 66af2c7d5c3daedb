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

}  // namespace
