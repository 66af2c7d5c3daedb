#include <gtest/gtest.h>

#include <cmath>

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
  EXPECT_EQ(back.getCurrentItem(), u"C:\\a");
  EXPECT_EQ(back.getCurrentItemSize(), 3);
  EXPECT_EQ(back.getCurrentItemDoneSize(), 4);
}

TEST(BackupStatus, EqualityLeavesOutTheCurrentItem) {
  CBackupStatus a;
  CBackupStatus b;
  b.setCurrentItem(u"C:\\other");
  b.setCurrentItemSize(7);
  b.setCurrentItemDoneSize(1);
  EXPECT_EQ(a, b);
  struct Change {
    const char* name;
    void (*apply)(CBackupStatus&);
  };
  const Change changes[] = {
      {"action", [](CBackupStatus& s) { s.setAction(CBackupStatus::working); }},
      {"progress", [](CBackupStatus& s) { s.setProgress(0.25); }},
      {"progress NaN", [](CBackupStatus& s) { s.setProgress(std::nan("")); }},
      {"done", [](CBackupStatus& s) { s.setFileSizeDone(0); }},
      {"total", [](CBackupStatus& s) { s.setTotalFileSizeSum(0); }},
      {"elapsed", [](CBackupStatus& s) { s.setBackupRunElapsedTime(basq::CTimeSpan::fromMicros(1)); }},
      {"prepare", [](CBackupStatus& s) { s.setBackupRunPrepareTime(basq::CTimeSpan::fromMicros(1)); }},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    CBackupStatus changed;
    c.apply(changed);
    EXPECT_NE(changed, a);
  }
  CBackupStatus nan;
  nan.setProgress(std::nan(""));
  EXPECT_NE(nan, nan) << "a NaN is unequal to everything";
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
