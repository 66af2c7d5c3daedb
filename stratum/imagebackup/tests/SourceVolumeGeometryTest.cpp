/*
 * Runs a table of volume and cluster figures through strx::decideClusterGeometry and checks its
 * verdict and the numbers derived from them. The verdict decides what is compared: the expected
 * cluster count for usable and tooManyClusters, and the tail area, alignment and anchor for usable
 * alone. Rows that leave a figure unchecked hold 0 there.
 */
#include <gtest/gtest.h>

#include <vector>

#include "strx/SourceVolumeGeometry.h"

namespace {

using strx::CClusterGeometry;

TEST(SourceVolumeGeometry, TheFileSystemsFiguresGiveTheAlignmentTheTailAreaOrARefusal) {
  constexpr int64_t MiB = 1048576;
  struct Case {
    const char* what;
    strx::CClusterInfo in;  // volume size, volume's sector size, first cluster, cluster size, sector size, clusters
    CClusterGeometry::Verdict verdict;
    int64_t expected, tail, align, anchor;  // expected cluster count when counted; the rest when usable
  };
  // The expected count is the space after the first cluster divided by the cluster size, rounded
  // down: (64 MiB - 1049600) / 4096 is 16127.75, so 16127. The anchor is the first cluster's
  // remainder, 1049600 % 4096 = 1024. One missing cluster is tolerated and leaves the tail at -1;
  // two missing give 2 * 4096 + 1 MiB = 1056768.
  const std::vector<Case> cases{
      {"clusters fill the volume", {64 * MiB, 512, 0, 4096, 512, 16384}, CClusterGeometry::usable, 16384, -1, 4096, 0},
      // A first cluster off a cluster boundary anchors the partition's alignment.
      {"the first cluster at 1 MiB + 1 KiB", {64 * MiB, 512, MiB + 1024, 4096, 512, 16127}, CClusterGeometry::usable,
       16127, -1, 4096, 1024},
      {"one cluster short is no shortfall", {64 * MiB, 512, 0, 4096, 512, 16383}, CClusterGeometry::usable, 16384, -1,
       4096, 0},
      {"two clusters short", {64 * MiB, 512, 0, 4096, 512, 16382}, CClusterGeometry::usable, 16384, 2 * 4096 + MiB,
       4096, 0},
      {"half the volume unused by the file system", {64 * MiB, 4096, 0, 65536, 4096, 512}, CClusterGeometry::usable,
       1024, 512 * 65536 + MiB, 65536, 0},
      {"a remainder below one cluster", {64 * MiB + 1000, 512, 0, 4096, 512, 16384}, CClusterGeometry::usable, 16384,
       -1, 4096, 0},
      {"more clusters than fit", {64 * MiB, 512, 0, 4096, 512, 16385}, CClusterGeometry::tooManyClusters, 16384, 0, 0,
       0},
      {"the sector sizes differ", {64 * MiB, 512, 0, 4096, 4096, 16384}, CClusterGeometry::sectorSizeDiffers, 0, 0, 0,
       0},
      {"no cluster size", {64 * MiB, 512, 0, 0, 512, 0}, CClusterGeometry::noClusterSize, 0, 0, 0, 0},
      {"a negative cluster size", {64 * MiB, 512, 0, -4096, 512, 16384}, CClusterGeometry::noClusterSize, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const CClusterGeometry g = strx::decideClusterGeometry(c.in);
    EXPECT_EQ(g.verdict, c.verdict);
    if (c.verdict == CClusterGeometry::usable || c.verdict == CClusterGeometry::tooManyClusters) {
      EXPECT_EQ(g.expectedClusters, c.expected);
    }
    // The remaining figures have no meaning for a refused geometry.
    if (c.verdict != CClusterGeometry::usable) continue;
    EXPECT_EQ(g.tailAreaSize, c.tail);
    EXPECT_EQ(g.align, c.align);
    EXPECT_EQ(g.anchor, c.anchor);
  }
}

}  // namespace
