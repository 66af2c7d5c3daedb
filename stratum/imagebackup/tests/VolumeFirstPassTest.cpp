#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "strx/VolumeFirstPass.h"

namespace {

using strx::CFirstPassPlan;
using strx::CVolumeBackuper;

TEST(VolumeFirstPass, ThePassTypeAndTheVersioningGiveTheReportTypeAndThePrune) {
  const auto unknown = static_cast<CVolumeBackuper::PassType>(4);
  const auto negative = static_cast<CVolumeBackuper::PassType>(-1);
  struct Case {
    CVolumeBackuper::PassType type;
    bool allowDelete;
    int maxKeep, desiredFull;
    bool known;
    strx::VolumeBackupType report;
    bool prune;
    int keep, desired;  // when pruned
  };
  const std::vector<Case> cases{
      {CVolumeBackuper::PassTypeFullInitial, false, 5, 3, true, strx::volumeBackupFull, false, 0, 0},
      {CVolumeBackuper::PassTypeReverseIncremental, false, 5, 3, true, strx::volumeBackupReverseIncremental, false, 0,
       0},
      {unknown, true, 5, 3, false, strx::volumeBackupFull, false, 0, 0},
      {negative, false, 5, 3, false, strx::volumeBackupFull, false, 0, 0},
      // The backup to come counts among those kept, a full one among the full ones.
      {CVolumeBackuper::PassTypeFullInitial, true, 5, 3, true, strx::volumeBackupFull, true, 4, 2},
      {CVolumeBackuper::PassTypeFullSecondary, true, 1, 1, true, strx::volumeBackupFull, true, 1, 1},
      {CVolumeBackuper::PassTypeReverseIncremental, true, 3, 2, true, strx::volumeBackupReverseIncremental, true, 2,
       2},
      // Never fewer kept than the full ones wanted, unless any number is.
      {CVolumeBackuper::PassTypeFullUnknown, true, 2, 4, true, strx::volumeBackupFull, true, 3, 3},
      {CVolumeBackuper::PassTypeFullInitial, true, 5, -1, true, strx::volumeBackupFull, true, 4, -1},
      {CVolumeBackuper::PassTypeReverseIncremental, true, 2, 5, true, strx::volumeBackupReverseIncremental, true, 5,
       5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("pass type " + std::to_string(c.type) + ", keep " + std::to_string(c.maxKeep) + ", full " +
                 std::to_string(c.desiredFull) + (c.allowDelete ? ", delete first" : ""));
    const CFirstPassPlan plan = strx::planFirstPass(c.type, c.allowDelete, c.maxKeep, c.desiredFull);
    EXPECT_EQ(plan.knownType, c.known);
    if (!c.known) continue;
    EXPECT_EQ(plan.reportType, c.report);
    EXPECT_EQ(plan.pruneFirst, c.prune);
    if (!c.prune) continue;
    EXPECT_EQ(plan.keep, c.keep);
    EXPECT_EQ(plan.desired, c.desired);
  }
}

}  // namespace
