/*
 * Checks the in-memory records for disks, partitions, extents and volumes: which texts they clean,
 * where constructor arguments end up, and what copies share. It also fixes the contract of the
 * abort checker interface with a small implementation. The helper volume() builds a plausible
 * volume, so a test names just the ID and label it cares about.
 */
#include <gtest/gtest.h>

#include "basq/Error.h"
#include "strx/StorageSystemInfo.h"
#include "strx/VolumeInterfaces.h"

using basq::P;
using basq::String;
using namespace strx;

namespace {

// Mixes characters that get replaced (a control character, U+0085 and the noncharacter U+FFFE)
// with a space and a tab, which stay. Each replaced character becomes one question mark.
const String kBadLabel(u"Da\x01ta\x85 \tx\uFFFE");
const String kCleanLabel(u"Da?ta? \tx?");

P<CVolumeInfo> volume(const String& id, const String& label = "Data") {
  return new CVolumeInfo(id, 1000, "NTFS", label, 4096, 900, 100, 1, 1, 1, 0, 1, 0, 0);
}

TEST(StorageSystemInfo, TextsAreCleanedWhereTheRecordSaysSo) {
  P<CVolumeInfo> v = volume("\\\\?\\Volume{1}\\", kBadLabel);
  EXPECT_EQ(v->getLabel(), kCleanLabel);
  v->setFileSystem(kBadLabel);
  EXPECT_EQ(v->getFileSystem(), kCleanLabel);
  v->setLabel(String(u"ok\U0001F600"));  // a valid surrogate pair stays
  EXPECT_EQ(v->getLabel(), String(u"ok\U0001F600"));

  // A disk keeps both texts exactly as given.
  CDiskInfo disk(kBadLabel, 1 << 20, 512, kBadLabel);
  EXPECT_EQ(disk.getSignature(), kBadLabel);
  EXPECT_EQ(disk.getDevicePath(), kBadLabel);

  // An extent cleans the signature in its constructor but not in setDiskSignature(), so the same
  // input yields different texts depending on the way in. The device path stays raw, as it does on
  // the disk.
  CDiskExtentInfo extent(0, 10, kBadLabel, kBadLabel);
  EXPECT_EQ(extent.getDiskSignature(), kCleanLabel);
  EXPECT_EQ(extent.getDiskDevicePath(), kBadLabel);
  extent.setDiskSignature(kBadLabel);
  EXPECT_EQ(extent.getDiskSignature(), kBadLabel);

  // -1 marks fields that do not apply: the MBR ones on a GPT partition, the GPT flags on an MBR
  // one.
  CPartitionInfo gpt(1, 2, 0, -1, -1, kBadLabel, "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", 0);
  EXPECT_EQ(gpt.getGPTName(), kCleanLabel);
  EXPECT_EQ(gpt.getMBRType(), -1);
  EXPECT_EQ(gpt.getMBRBoot(), -1);
  CPartitionInfo mbr(1, 2, 0, 7, 1, "", "", -1);
  EXPECT_EQ(mbr.getGPTFlags(), -1);
  EXPECT_TRUE(mbr.getGPTName().isEmpty() && mbr.getGPTType().isEmpty());
}

TEST(StorageSystemInfo, VolumeFlagsKeepTheirPlaces) {
  // The constructor takes optical disc, internal and boot code only in
  // another order than the getters list them.
  CVolumeInfo v("id", 1, "fs", "l", 2, 3, 4, 5, 6, 7, 8, 9, 10, 11);
  // The numeric arguments convert into one another silently, so each has its own value and a
  // swapped pair shows up.
  EXPECT_EQ(v.getSizeBytes(), 1);
  EXPECT_EQ(v.getClusterSizeBytes(), 2);
  EXPECT_EQ(v.getTotalSpaceBytes(), 3);
  EXPECT_EQ(v.getFreeSpaceBytes(), 4);
  EXPECT_EQ(v.getSimplePartitionVolume(), 5);
  EXPECT_EQ(v.getProbablyLocal(), 6);
  EXPECT_EQ(v.getProbablyFixedMedium(), 7);
  EXPECT_EQ(v.getProbablyOpticalDisc(), 8);
  EXPECT_EQ(v.getProbablyInternal(), 9);
  EXPECT_EQ(v.getProbablyBootCodeOnly(), 10);
  EXPECT_EQ(v.getLockedWithBitLocker(), 11);
}

TEST(StorageSystemInfo, EmptyVolumeIDIsRefused) {
  try {
    volume("");
    FAIL();
  } catch (const basq::CInvalidArgError& e) {
    EXPECT_EQ(e.getMessage(), String("id must not be empty"));
    EXPECT_EQ(e.getProp("location"), String("CVolumeInfo constructor"));
  }
}

TEST(StorageSystemInfo, CopiesShareElementRecordsNotArrays) {
  CStorageSystemInfo source;
  source.getDisks().add(new CDiskInfo("sig", 100, 512, "\\\\.\\PhysicalDrive0"));
  source.getDisks()[0]->getPartitions().add(new CPartitionInfo(0, 50, 0, 7, 0, "", "", -1));
  source.getVolumes().add(volume("v1"));

  // Copying duplicates the arrays but not the records they point to. A size of 200 set through the
  // copy is therefore seen in the source, while a disk added to the copy is not. Assignment
  // behaves the same way.
  CStorageSystemInfo copy(source);
  copy.getDisks()[0]->setSizeBytes(200);
  copy.getDisks()[0]->getPartitions()[0]->setSizeBytes(60);
  EXPECT_EQ(source.getDisks()[0]->getSizeBytes(), 200);
  EXPECT_EQ(source.getDisks()[0]->getPartitions()[0]->getSizeBytes(), 60);
  copy.getDisks().add(new CDiskInfo("sig2", 1, 512, "d2"));
  EXPECT_EQ(source.getDisks().getCount(), 1u);

  CStorageSystemInfo assigned;
  assigned = source;
  assigned.getVolumes()[0]->getMountPoints().add("C:\\");
  EXPECT_EQ(source.getVolumes()[0]->getMountPoints().getCount(), 1u);
}

// The interfaces can be implemented as the image engine and the snapshot
// code do; a small checker stands for them here.
class CountingAbortChecker : public basq::CBase, public IAbortChecker {
 public:
  bool shouldAbort(String* reason) override {
    if (reason) *reason = "limit";
    // Counts before comparing, so the first two calls answer false and the third true;
    // updateStartTime() begins the count again. The reason is filled whenever a pointer is given,
    // even when the answer is false.
    return ++m_calls > 2;
  }
  void updateStartTime() override { m_calls = 0; }

 private:
  int m_calls = 0;
};

TEST(VolumeInterfaces, ReasonIsGivenOnlyWhenAsked) {
  P<IAbortChecker> checker(new CountingAbortChecker());
  EXPECT_FALSE(checker->shouldAbort(nullptr));
  String reason;
  EXPECT_FALSE(checker->shouldAbort(&reason));
  EXPECT_TRUE(checker->shouldAbort(&reason));
  EXPECT_EQ(reason, String("limit"));
  checker->updateStartTime();
  EXPECT_FALSE(checker->shouldAbort(nullptr));
}

}  // namespace
