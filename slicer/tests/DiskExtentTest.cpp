/*
 * Checks block ranges on a disk and the subtraction of ranges from one another. The helper pieces
 * turns the enumerated result of a set difference into plain start and length pairs, which the
 * tests compare with expected lists, order included. The cases concentrate on borders, empty
 * ranges and the state that copies of a set share.
 */
#include <gtest/gtest.h>

#include <vector>

#include "slicer/DiskExtent.h"

using slicer::CDiskExtent;
using slicer::CDiskExtentSetDifference;

namespace {

struct Piece {
  uint64_t start, length;
  bool operator==(const Piece& o) const { return start == o.start && length == o.length; }
};

// Also checks that the remaining pieces carry the block size and type of the base extent, not
// those of what was subtracted.
std::vector<Piece> pieces(const CDiskExtentSetDifference& set, uint64_t blockSize = 512,
                          CDiskExtent::ExtentType type = CDiskExtent::Meta) {
  std::vector<Piece> out;
  auto e = set.getExtents();
  basq::P<CDiskExtent> p;
  while (e->next(p)) {
    EXPECT_EQ(p->getBlockSize(), blockSize);
    EXPECT_EQ(p->getExtentType(), type);
    out.push_back({p->getStart(), p->getLength()});
  }
  return out;
}

}  // namespace

TEST(DiskExtent, AccessorsAndBytes) {
  CDiskExtent e(8, 4, 4096, CDiskExtent::Partition);
  EXPECT_EQ(e.getEnd(), 12u);
  EXPECT_EQ(e.getStartBytes(), 32768u);
  EXPECT_EQ(e.getLengthBytes(), 16384u);
  EXPECT_EQ(e.getEndBytes(), 49152u);
  // Moving the start keeps the length, so the end moves along: 10 + 4 = 14.
  e.setStart(10);
  EXPECT_EQ(e.getLength(), 4u);
  EXPECT_EQ(e.getEnd(), 14u);
}

TEST(DiskExtent, ContainsComparesBytesAcrossBlockSizes) {
  // In bytes this is 4096 to 8192. The 4096-byte block 1 fills it exactly, block 2 begins at its
  // end, and the 512-byte block 7 begins one block too early.
  CDiskExtent outer(8, 8, 512, CDiskExtent::Partition);
  EXPECT_TRUE(outer.contains(&outer));
  CDiskExtent inside(1, 1, 4096, CDiskExtent::Meta);
  EXPECT_TRUE(outer.contains(&inside));
  CDiskExtent beyond(2, 1, 4096, CDiskExtent::Meta);
  EXPECT_FALSE(outer.contains(&beyond));
  CDiskExtent before(7, 2, 512, CDiskExtent::Meta);
  EXPECT_FALSE(outer.contains(&before));
}

TEST(DiskExtentSetDifference, EmptyExtentHasNoPieces) {
  CDiskExtent empty(5, 0, 512, CDiskExtent::Meta);
  CDiskExtentSetDifference set(&empty);
  EXPECT_TRUE(pieces(set).empty());
}

TEST(DiskExtentSetDifference, SubtractCases) {
  struct Case {
    const char* what;
    uint64_t pieceStart, pieceLength;
    uint64_t subStart, subLength;
    std::vector<Piece> expected;
  };
  // Ends are exclusive. Taking 10 to 20 out of 0 to 63 leaves 0 to 10 and 20 to 63, the latter of
  // length 43. An empty range inside a piece still cuts it in two, at block 30 into lengths 30 and
  // 33, but at the piece's start it changes nothing.
  const Case cases[] = {
      {"middle splits in two", 0, 63, 10, 10, {{0, 10}, {20, 43}}},
      {"front cut", 5, 58, 0, 10, {{10, 53}}},
      {"whole", 0, 63, 0, 63, {}},
      {"covering more", 10, 10, 0, 63, {}},
      {"ends where piece begins", 10, 10, 0, 10, {{10, 10}}},
      {"begins where piece ends", 10, 10, 20, 5, {{10, 10}}},
      {"tail cut", 0, 63, 34, 100, {{0, 34}}},
      {"empty inside splits", 0, 63, 30, 0, {{0, 30}, {30, 33}}},
      {"empty at block 0", 0, 63, 0, 0, {{0, 63}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CDiskExtent base(c.pieceStart, c.pieceLength, 512, CDiskExtent::Meta);
    CDiskExtentSetDifference set(&base);
    CDiskExtent sub(c.subStart, c.subLength, 512, CDiskExtent::Partition);
    set.subtract(&sub);
    EXPECT_EQ(pieces(set), c.expected);
  }
}

TEST(DiskExtentSetDifference, RepeatedSubtractAndSharedCopies) {
  CDiskExtent base(0, 63, 512, CDiskExtent::Meta);
  CDiskExtentSetDifference set(&base);
  // A copy shares its pieces with the original, so a cut made through one shows in the other. With
  // 10 to 15 and 40 to 45 removed, both report 0 to 10, 15 to 40 and 45 to 63.
  CDiskExtentSetDifference copy(set);
  CDiskExtent a(10, 5, 512, CDiskExtent::Partition), b(40, 5, 512, CDiskExtent::Partition);
  set.subtract(&a);
  copy.subtract(&b);
  const std::vector<Piece> expected{{0, 10}, {15, 25}, {45, 18}};
  EXPECT_EQ(pieces(set), expected);
  EXPECT_EQ(pieces(copy), expected);
  // Subtracting a range that is already gone, or subtracting from an empty set, must change
  // nothing.
  set.subtract(&a);
  EXPECT_EQ(pieces(set), expected);
  CDiskExtent whole(0, 63, 512, CDiskExtent::Partition);
  set.subtract(&whole);
  set.subtract(&whole);
  EXPECT_TRUE(pieces(copy).empty());
  // The caller's extent is copied, not taken.
  EXPECT_EQ(base.getLength(), 63u);
}
