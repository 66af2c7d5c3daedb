#include <gtest/gtest.h>

#include "ReportTestSupport.h"
#include "basq/Error.h"
#include "strx/BackupStateLogEntry.h"

using basq::CTime;
using basq::String;
using strx::CBackupStateLogEntry;

namespace {

// 2024-03-07T09:05:00 UTC.
using reportstest::kMorning;

struct StateCase {
  int32_t value;
  const char* name;
};

const StateCase kStates[] = {
    {0, "STARTED"},  {1, "PAUSED"},           {2, "RESUMED"},           {3, "FINALIZED"}, {4, "FINISHED"},
    {5, "ACTIVATING-START"}, {6, "ACTIVATING-RESUME"}, {7, "ABORTED"}, {8, "VERIFIED"},
};

// The cast lets the tests pass numbers that have no enumerator, such as 9 or -1.
CBackupStateLogEntry::BackupState state(int32_t v) { return static_cast<CBackupStateLogEntry::BackupState>(v); }

TEST(BackupStateLogEntry, EveryStateIsWrittenByNameAndReadBack) {
  for (const auto& c : kStates) {
    CBackupStateLogEntry e(state(c.value), kMorning);
    EXPECT_EQ(e.getBackupState(), c.value);
    EXPECT_EQ(e.getInfoCode(), c.name);
    EXPECT_TRUE(e.mustFlushAfterWritingEntry());
    EXPECT_EQ(e.toString(), String("2024-03-07T09:05:00,I,") + c.name);

    CBackupStateLogEntry back(e.toString());
    EXPECT_EQ(back.getBackupState(), c.value) << c.name;
    EXPECT_EQ(back.getTime(), kMorning);
    EXPECT_TRUE(back.mustFlushAfterWritingEntry());
  }
}

TEST(BackupStateLogEntry, ValuesOutsideTheStatesAreWrittenUnknown) {
  for (int32_t v : {9, -1, -2, 1000}) {
    CBackupStateLogEntry e(state(v), kMorning);
    EXPECT_EQ(e.getInfoCode(), "UNKNOWN") << v;
    EXPECT_EQ(e.getBackupState(), v);
    // The line carries the name and not the number, so 9 is written as UNKNOWN and reads back as
    // the enumerator UNKNOWN; the raw 9 is lost on the way.
    EXPECT_EQ(CBackupStateLogEntry(e.toString()).getBackupState(), CBackupStateLogEntry::UNKNOWN);
  }
}

TEST(BackupStateLogEntry, OnlyExactNamesParse) {
  for (const char* code : {"FOO", "started", "STARTED ", "", "ACTIVATING_START", "UNKNOWN", "STARTED,PAUSED"}) {
    CBackupStateLogEntry e(String("2024-03-07T09:05:00,I,") + code);
    EXPECT_EQ(e.getBackupState(), CBackupStateLogEntry::UNKNOWN) << code;
    // The text after the type field is kept as it was, even when it names no state:
    // "STARTED,PAUSED" is one code, comma included.
    EXPECT_EQ(e.getInfoCode(), code);
  }
  EXPECT_EQ(CBackupStateLogEntry(String(u"2024-03-07T09:05:00,I,STARTED")).getBackupState(),
            CBackupStateLogEntry::STARTED);
  EXPECT_EQ(CBackupStateLogEntry(String(u"2024-03-07T09:05:00,I,ACTIVATING-RESUME")).getBackupState(),
            CBackupStateLogEntry::ACTIVATING_RESUME);
}

TEST(BackupStateLogEntry, LineOfAnotherTypeIsRefused) {
  try {
    CBackupStateLogEntry e(String(u"2024-03-07T09:05:00,E,STARTED"));
    FAIL() << "accepted an error line";
  } catch (const basq::CError& e) {
    EXPECT_EQ(e.getMessage(), "Unexpected structured log entry type (expected I)");
    EXPECT_EQ(e.getCode(), -1);
  }
}

TEST(BackupStateLogEntry, CopiesCarryTheBaseEntryAndTheState) {
  CBackupStateLogEntry a(CBackupStateLogEntry::PAUSED, kMorning);
  CBackupStateLogEntry b(CBackupStateLogEntry::VERIFIED, CTime());
  // b starts with another state and time, so a copy that missed the base part would keep the wrong
  // time.
  b = a;
  EXPECT_EQ(b.getBackupState(), CBackupStateLogEntry::PAUSED);
  EXPECT_EQ(b.getInfoCode(), "PAUSED");
  EXPECT_EQ(b.getTime(), kMorning);
  CBackupStateLogEntry c(std::move(b));
  EXPECT_EQ(c.toString(), "2024-03-07T09:05:00,I,PAUSED");
  basq::P<CBackupStateLogEntry> held(new CBackupStateLogEntry(c));
  EXPECT_EQ(held->getBackupState(), CBackupStateLogEntry::PAUSED);
}

}  // namespace
