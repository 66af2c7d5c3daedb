/*
 * Checks how a disk size and a file size limit turn into a list of extent files. The first test
 * runs a table of cases through the planner and compares names, grain counts and disk type with
 * the expected ones. The second holds figures that must be refused, and one that passes once the
 * disk is split.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "basq/Error.h"
#include "diskform/VMDKDisk.h"
#include "diskform/VMDKExtentPlan.h"

namespace {

using diskform::CVMDKExtentPlan;
using diskform::planVMDKExtents;

constexpr int64_t kGiB = int64_t(1) << 30;

// The figures worked out by hand from the layout rules: the largest file
// less its grain tables, directory and (embedded or compressed) descriptor
// and grain markers, in whole grains.
TEST(VMDKExtentPlan, SizeLimitAndCompressionGiveTheFilesTheirNamesAndGrains) {
  struct Case {
    const char* mainFile;
    // Both are in bytes, and a limit of -1 means none, which keeps the disk in one file. A grain
    // is 128 sectors or 65536 bytes here, so 1 GiB makes 16384 grains.
    int64_t size, limit;
    bool compressed;
    bool embedded;
    std::string createType;
    std::vector<std::pair<std::string, int64_t>> extents;
  };
  // The last extent takes what the full ones leave: 5 GiB is 81920 grains, and 81920 - 2 * 32762 =
  // 16396.
  const std::vector<Case> cases{
      {"disk.vmdk", kGiB, -1, false, true, "monolithicSparse", {{"disk.vmdk", 16384}}},
      {"disk.vmdk", 5 * kGiB, 2 * kGiB, false, false, "twoGbMaxExtentSparse",
       {{"disk-s00000.vmdk", 32762}, {"disk-s00001.vmdk", 32762}, {"disk-s00002.vmdk", 16396}}},
      {"disk", 3 * kGiB, 2 * kGiB, false, false, "twoGbMaxExtentSparse",
       {{"disk-s00000", 32762}, {"disk-s00001", 16390}}},
      {"disk.vmdk", 2 * kGiB, 2 * kGiB, true, true, "streamOptimized",
       {{"disk.vmdk", 16222}, {"disk-s00001.vmdk", 16222}, {"disk-s00002.vmdk", 324}}},
      // Below the smallest disk: the smallest.
      {"small.vmdk", 1, 2 * kGiB, false, false, "twoGbMaxExtentSparse", {{"small-s00000.vmdk", 128}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mainFile) + " of " + std::to_string(c.size) + " bytes, limit " +
                 std::to_string(c.limit) + (c.compressed ? ", compressed" : ""));
    const CVMDKExtentPlan plan =
        planVMDKExtents(basq::CURI(basq::String::fromUTF8(std::string("file:///backup/") + c.mainFile)), c.size,
                        c.limit, c.compressed);
    EXPECT_EQ(plan.embedded, c.embedded);
    EXPECT_EQ(std::string(plan.createType), c.createType);
    std::vector<std::pair<std::string, int64_t>> extents;
    int64_t grains = 0;
    for (const auto& e : plan.extents) {
      extents.emplace_back(e.name.toUTF8(), e.grains);
      grains += e.grains;
    }
    EXPECT_EQ(extents, c.extents);
    // The disk's size follows the planned grains, not the size asked for: 1 byte becomes 128
    // grains, which is 16384 sectors or 8 MiB.
    EXPECT_EQ(plan.sectors, grains * 128);
    EXPECT_GT(plan.descriptorSectors, 0);
  }
}

TEST(VMDKExtentPlan, FiguresThatAllowNoDiskAreRefused) {
  // More than one file may hold, and a limit below one grain's room.
  EXPECT_THROW(planVMDKExtents(basq::CURI("file:///backup/disk.vmdk"), 3 * 1024 * kGiB, -1, false),
               basq::CInvalidArgError);
  EXPECT_THROW(planVMDKExtents(basq::CURI("file:///backup/disk.vmdk"), kGiB, 131072, false), basq::CError);
  // 3 TiB is 6442450944 sectors, more than a 32-bit sector position can reach in one file; split
  // at 2 GiB, the same size passes.
  EXPECT_NO_THROW(planVMDKExtents(basq::CURI("file:///backup/disk.vmdk"), 3 * 1024 * kGiB, 2 * kGiB, false));
}

}  // namespace
