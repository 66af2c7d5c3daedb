#include <gtest/gtest.h>

#include "StreamHelpers.h"
#include "basq/String.h"
#include "strx/BackupStatus.h"
#include "strx/EngineErrors.h"

using strx::CBackupStatus;

namespace {

TEST(BackupStatus, DefaultsAndStoredForm) {
  CBackupStatus s;
  EXPECT_EQ(s.getAction(), CBackupStatus::idle);
  EXPECT_EQ(s.getProgress(), -1);
  EXPECT_EQ(s.getFileSizeDone(), -1);
  EXPECT_EQ(s.getTotalFileSizeSum(), -1);
  EXPECT_EQ(s.getCurrentItem(), "");
  EXPECT_EQ(s.getCurrentItemSize(), -1);
  EXPECT_EQ(s.getCurrentItemDoneSize(), -1);

  s.setAction(CBackupStatus::verifying);
  s.setProgress(0.5);
  s.setFileSizeDone(1);
  s.setTotalFileSizeSum(2);
  s.setCurrentItem(u"C:\\a");
  s.setCurrentItemSize(3);
  s.setCurrentItemDoneSize(4);
  s.setBackupRunElapsedTime(basq::CTimeSpan::fromMicros(5));
  s.setBackupRunPrepareTime(basq::CTimeSpan::fromMicros(6));
  strxtest::MemStream m;
  s.store(m.out);
  // uint8 2, int32 action, double, three int64 around the string, two times.
  EXPECT_EQ(basq::hexEncode(m.buffer.data(), m.buffer.size()),
            "02" "04000000" "000000000000e03f" "0100000000000000" "0200000000000000"
            "04000000" "43003a005c006100" "0300000000000000" "0400000000000000"
            "0500000000000000" "0600000000000000");
  CBackupStatus back;
  back.load(m.rewind());
  EXPECT_EQ(back, s);
}

TEST(BackupStatus, OtherVersionsAreRefused) {
  strxtest::MemStream m;
  m.out.writeUInt8(1);
  CBackupStatus s;
  s.setCurrentItem(u"kept");
  try {
    s.load(m.rewind());
    FAIL();
  } catch (const strx::CStreamFormatError& e) {
    EXPECT_EQ(e.getMessage(), "Unknown version for backup status data.");
    EXPECT_EQ(e.getCode(), 1);
  }
  EXPECT_EQ(s.getCurrentItem(), "kept");
}

}  // namespace
