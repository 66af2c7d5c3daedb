/*
 * Tests the partition and partition table classes on objects built in memory, with no disk image.
 * Two factories fill in the constructor arguments that a test does not care about. The tests cover
 * how type codes and flags are classified, which constructor string ends up in which field, and
 * how copies of a table share their extents.
 */
#include <gtest/gtest.h>

#include "slicer/Partition.h"
#include "slicer/PartitionTable.h"

using namespace slicer;

namespace {
basq::P<CMBRPartition> mbrPart(uint8_t type, uint64_t start = 2048, uint64_t length = 100) {
  return basq::makeP<CMBRPartition>(start, length, 512, type, false, "", "", "", "", "");
}
basq::P<CGPTPartition> gptPart(uint64_t flags) {
  return basq::makeP<CGPTPartition>(34, 100, 512, basq::CUniqueID(), "data", flags, "", "", "", "", "");
}
}  // namespace

TEST(MBRPartition, TypeFromFileSystemName) {
  // Names match without regard to case. Unknown names and the empty one fall back to 0x83.
  const std::pair<const char*, uint8_t> cases[] = {
      {"NTFS", 0x07},  {"ntfs", 0x07},  {"FAT32", 0x0C}, {"fat32", 0x0C}, {"ExFAT", 0x07},
      {"EXFAT", 0x07}, {"fat", 0x0C},   {"FAT12", 0x01}, {"FAT16", 0x06}, {"fat64", 0x07},
      {"ext4", 0x83},  {"ReFS", 0x83},  {"Btrfs", 0x83}, {"", 0x83},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(CMBRPartition::getMBRTypeFromFileSystemString(name), type) << name;
}

TEST(MBRPartition, HiddenAndContainerTypes) {
  int hidden = 0;
  // The counter is an int because a uint8_t would wrap from 255 to 0 and never end the loop.
  for (int t = 0; t < 256; ++t) hidden += CMBRPartition::isHiddenMBRType(static_cast<uint8_t>(t)) ? 1 : 0;
  // Pins the size of the set, so a type added or dropped by mistake fails here even if it is not
  // tested by name.
  EXPECT_EQ(hidden, 25);
  EXPECT_FALSE(mbrPart(0x07)->isHidden());
  EXPECT_TRUE(mbrPart(0x17)->isHidden());
  EXPECT_TRUE(mbrPart(0x27)->isHidden());
  for (uint8_t t : {uint8_t(0x05), uint8_t(0x0F)}) {
    EXPECT_TRUE(mbrPart(t)->isContainerPartition());
    EXPECT_FALSE(mbrPart(t)->isHidden());
  }
  EXPECT_FALSE(mbrPart(0x85)->isContainerPartition());
  EXPECT_FALSE(mbrPart(0x85)->isHidden());
  EXPECT_EQ(mbrPart(0x07)->getExtentType(), CDiskExtent::Partition);
  EXPECT_EQ(mbrPart(0x07)->getPartitionFormat(), CPartition::MBR);
}

TEST(GPTPartition, HiddenIsBitZeroOnly) {
  // Bit 63 is set along with bit 0 here and alone in the next check, which shows that it has no
  // influence.
  EXPECT_TRUE(gptPart(1ull | 1ull << 63)->isHidden());
  EXPECT_FALSE(gptPart(1ull << 63)->isHidden());
  EXPECT_FALSE(gptPart(1ull << 62)->isHidden());
  EXPECT_FALSE(gptPart(1)->isContainerPartition());
  EXPECT_EQ(gptPart(0)->getPartitionFormat(), CPartition::GPT);
}

TEST(Partition, StringsGoToTheirFields) {
  // The five strings all differ, so two swapped arguments would be noticed.
  CMBRPartition p(1, 2, 512, 0x07, true, "C:\\", "NTFS", "System", "1234-ABCD", "\\\\?\\Volume{x}");
  EXPECT_EQ(p.getOSDisplayName(), "C:\\");
  EXPECT_EQ(p.getVolumeFileSystem(), "NTFS");
  EXPECT_EQ(p.getVolumeLabel(), "System");
  EXPECT_EQ(p.getVolumeSerialNumber(), "1234-ABCD");
  EXPECT_EQ(p.getVolumeDevicePath(), "\\\\?\\Volume{x}");
  EXPECT_TRUE(p.isBootPartition());
}

TEST(PartitionTable, InsertionOrderAndSharedCopies) {
  CMBRPartitionTable table(0x1234abcd);
  basq::P<CDiskExtent> e;
  EXPECT_FALSE(table.getDiskExtents()->next(e));
  auto a = mbrPart(0x07, 1), b = mbrPart(0x0C, 2), c = mbrPart(0x83, 3);
  table.add(a);
  table.add(b);
  CMBRPartitionTable copy(table);
  // Added through the copy, yet expected in the enumeration of `table`, because both share one
  // list.
  copy.add(c);
  auto en = table.getDiskExtents();
  std::vector<CDiskExtent*> seen;
  while (en->next(e)) seen.push_back(e.get());
  EXPECT_EQ(seen, (std::vector<CDiskExtent*>{a.get(), b.get(), c.get()}));
  EXPECT_EQ(table.getType(), CPartitionTable::MBR);
  EXPECT_EQ(table.getDiskSignatureString(), basq::toHexString(uint32_t(0x1234abcd)));
  table.getDiskExtentArray().removeAt(0);
  // The removal also shows through the copy: three extents less one.
  EXPECT_EQ(copy.getDiskExtentArray().size(), 2u);
}

TEST(PartitionTable, GPTSignatureIsTheGUIDText) {
  const basq::CUniqueID id = basq::CUniqueID::fromString("CE135DCE-AA66-A845-A0FE-1D013EB423CA");
  CGPTPartitionTable table(id);
  EXPECT_EQ(table.getType(), CPartitionTable::GPT);
  EXPECT_EQ(table.getDiskSignatureString(), "{CE135DCE-AA66-A845-A0FE-1D013EB423CA}");
  uint8_t stored[16];
  id.getBytesLittleEndian(stored);
  EXPECT_EQ(stored[0], 0xCE);
  EXPECT_EQ(stored[3], 0xCE);
  // The first group, CE135DCE, begins and ends with CE, so bytes 0 and 3 look the same in either
  // byte order. Byte 4 settles it: AA66 is stored as 66 AA.
  EXPECT_EQ(stored[4], 0x66);
  EXPECT_EQ(basq::CUniqueID::fromBytesLittleEndian(stored), id);
}
