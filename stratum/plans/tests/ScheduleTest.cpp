/*
 * Checks when a schedule starts, above all around clock changes and short months. The fixture
 * switches the process to one time zone and has a Python script turn wall-clock texts into
 * instants, so the expected times do not come from the code under test. Tables of entries go
 * through the queries for the next and the most recent start, then through shouldStart as a
 * scheduler would call it. The remaining tests cover empty schedules, unusable entries, ties and a
 * huge step.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "basq/Error.h"
#include "strx/Schedule.h"
#include "strxtest/RunTool.h"

namespace strx {
namespace {

using basq::CTime;
using basq::CTimeFields;
using basq::CTimeSpan;

// The expected times depend on this zone, whose clocks changed on 2024-03-31 and 2024-10-27.
constexpr const char* kZone = "Europe/Berlin";

// Runs the test in a zone with daylight saving, and turns wall-clock texts
// of that zone into instants through python's zoneinfo.
class ScheduleTimes : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    m_hadTZ = tz != nullptr;
    // The value is copied because the pointer from getenv may not survive the setenv below. The
    // separate flag keeps an unset variable apart from an empty one when it is restored.
    if (tz) m_oldTZ = tz;
    ::setenv("TZ", kZone, 1);
    ::tzset();
  }
  // The zone belongs to the whole process, so it is put back for whatever runs next. The closing
  // tzset makes the C library take up the restored value.
  void TearDown() override {
    if (m_hadTZ)
      ::setenv("TZ", m_oldTZ.c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

  // Converts every wall text at once; "-" stands for no time.
  std::map<std::string, CTime> instants(const std::vector<std::string>& walls) {
    // One command carries all the texts, so the interpreter starts once per call and not once per
    // time. The script's path is relative, which means the tests must run from the directory that
    // contains plans.
    std::string command = "python3 plans/tests/local_times.py " + std::string(kZone);
    std::vector<std::string> asked;
    for (const std::string& w : walls)
      if (w != "-") {
        // The texts contain a space, so without quoting each would reach the script as two
        // arguments.
        command += " " + strxtest::shellQuote(w);
        asked.push_back(w);
      }
    const strxtest::ToolResult r = strxtest::runTool(command);
    EXPECT_EQ(r.exitCode, 0) << command;
    std::istringstream lines(r.out);
    std::map<std::string, CTime> out{{"-", CTime::invalid()}};
    // Numbers are read back in the order in which the texts were asked, one count of microseconds
    // for each. If the output runs short, us keeps its 0 and the text maps to that instant. A text
    // asked twice just overwrites its own entry.
    for (const std::string& w : asked) {
      long long us = 0;
      lines >> us;
      out[w] = CTime::fromMicros(us);
    }
    // Callers look texts up with operator[], which quietly adds a default entry for an unknown
    // key, so any text a test uses must be in the list it passed in.
    return out;
  }

  static std::string text(CTime t) {
    if (!t.isValid()) return "-";
    // The DST mark keeps the two passes of the repeated autumn hour apart: 2024-10-27 02:30:00 DST
    // is one hour before 2024-10-27 02:30:00.
    const CTimeFields f(t, CTimeFields::kindLocal);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d%s", f.year, f.month, f.day, f.hour, f.minute,
                  f.second, f.isDST ? " DST" : "");
    return buf;
  }

 private:
  bool m_hadTZ = false;
  std::string m_oldTZ;
};

CScheduleEntry entry(CScheduleEntry::Type type, int hour, int minute, int weekDay = 0, int dayOfMonth = 0,
                     int step = 1, int second = 0) {
  // The weekday is cast without a range check, which lets a test build entries with day 7 or -1.
  return CScheduleEntry(type, hour, minute, second, static_cast<CTimeFields::WeekDay>(weekDay), dayOfMonth, step);
}

constexpr auto D = CScheduleEntry::daily;
constexpr auto W = CScheduleEntry::weekly;
constexpr auto M = CScheduleEntry::monthly;
constexpr int kMonday = 0, kWednesday = 2, kSunday = 6;

// A row is an entry, the time it was enabled, the time of asking, and the next and most recent
// starts expected; a dash stands for no start.
struct ScheduleRow {
  CScheduleEntry e;
  std::string enable, query, next, recent;
};

// Days without a clock change, then both changes of 2024 and short months.
const std::vector<ScheduleRow>& scheduleRows() {
  // An entry due exactly at the time of asking counts as the most recent start, not as the next.
  // Steps count from the enable time: enabled on Wednesday 3 January, a Monday entry with step 2
  // fires on the 8th, in the first seven days, and again on the 22nd, in the third seven. On the
  // spring change day, 02:30 is still ahead at 03:10 and has passed at 03:30. On the autumn change
  // day it fires in the first pass only.
  static const std::vector<ScheduleRow> r = {
      // Asked before the enable time: counted from it.
      {entry(D, 10, 0), "2024-02-05 12:00", "2024-02-01 00:00", "2024-02-06 10:00", "-"},
      {entry(D, 9, 0), "2024-01-01 00:00", "2024-02-07 09:00:00", "2024-02-08 09:00", "2024-02-07 09:00"},
      {entry(D, 9, 0), "2024-02-05 12:00", "2024-02-06 08:00", "2024-02-06 09:00", "-"},
      {entry(D, 9, 0), "2024-02-05 12:00", "2024-02-06 09:30", "2024-02-07 09:00", "2024-02-06 09:00"},
      {entry(W, 9, 0, kMonday), "2024-01-01 00:00", "2024-02-05 10:00", "2024-02-12 09:00", "2024-02-05 09:00"},
      {entry(W, 9, 0, kMonday), "2024-01-01 00:00", "2024-02-05 08:00", "2024-02-05 09:00", "2024-01-29 09:00"},
      // Every third day from the 1st: the 1st, 4th, 7th.
      {entry(D, 10, 0, 0, 0, 3), "2024-02-01 00:00", "2024-02-05 12:00", "2024-02-07 10:00", "2024-02-04 10:00"},
      // Every second week counted in whole weeks from a Wednesday.
      {entry(W, 9, 0, kMonday, 0, 2), "2024-01-03 00:00", "2024-01-03 12:00", "2024-01-08 09:00", "-"},
      {entry(W, 9, 0, kMonday, 0, 2), "2024-01-03 00:00", "2024-01-16 12:00", "2024-01-22 09:00", "2024-01-08 09:00"},
      {entry(M, 9, 0, 0, 15), "2024-01-01 00:00", "2024-02-20 12:00", "2024-03-15 09:00", "2024-02-15 09:00"},
      {entry(M, 9, 0, 0, 15), "2024-01-01 00:00", "2024-02-10 12:00", "2024-02-15 09:00", "2024-01-15 09:00"},
      {entry(M, 9, 0, 0, 15), "2024-01-01 00:00", "2024-02-15 09:00:00", "2024-03-15 09:00", "2024-02-15 09:00"},
      {entry(M, 9, 0, 0, 10, 2), "2024-01-01 00:00", "2024-01-20 12:00", "2024-03-10 09:00", "2024-01-10 09:00"},
      {entry(M, 9, 0, 0, 10, 2), "2024-01-01 00:00", "2024-04-20 12:00", "2024-05-10 09:00", "2024-03-10 09:00"},
      // Spring: 02:00 to 03:00 does not exist on 2024-03-31 (a Sunday).
      {entry(D, 2, 30), "2024-03-01 00:00", "2024-03-31 01:00", "2024-03-31 02:30", "2024-03-30 02:30"},
      {entry(D, 2, 30), "2024-03-01 00:00", "2024-03-31 03:10", "2024-03-31 02:30", "2024-03-30 02:30"},
      {entry(D, 2, 30), "2024-03-01 00:00", "2024-03-31 03:30", "2024-04-01 02:30", "2024-03-31 02:30"},
      {entry(W, 2, 30, kSunday), "2024-03-01 00:00", "2024-03-31 03:10", "2024-03-31 02:30", "2024-03-24 02:30"},
      {entry(W, 2, 30, kSunday), "2024-03-01 00:00", "2024-03-31 04:00", "2024-04-07 02:30", "2024-03-31 02:30"},
      {entry(D, 2, 30, 0, 0, 2), "2024-03-01 00:00", "2024-03-31 03:10", "2024-03-31 02:30", "2024-03-29 02:30"},
      {entry(D, 2, 30, 0, 0, 3), "2024-03-01 00:00", "2024-03-31 03:10", "2024-03-31 02:30", "2024-03-28 02:30"},
      {entry(W, 2, 30, kSunday, 0, 2), "2024-03-01 00:00", "2024-03-31 03:10", "2024-03-31 02:30", "2024-03-17 02:30"},
      {entry(M, 2, 30, 0, 31), "2024-01-01 00:00", "2024-03-31 03:10", "2024-03-31 02:30", "2024-02-29 02:30"},
      {entry(M, 2, 30, 0, 31, 2), "2024-01-01 00:00", "2024-03-31 03:10", "2024-03-31 02:30", "2024-01-31 02:30"},
      // Autumn: 02:00 to 03:00 passes twice on 2024-10-27; "+1" is the second pass.
      {entry(D, 2, 30), "2024-10-01 00:00", "2024-10-27 02:15", "2024-10-27 02:30", "2024-10-26 02:30"},
      {entry(D, 2, 30), "2024-10-01 00:00", "2024-10-27 02:15+1", "2024-10-28 02:30", "2024-10-27 02:30"},
      {entry(D, 2, 30), "2024-10-01 00:00", "2024-10-27 02:45+1", "2024-10-28 02:30", "2024-10-27 02:30"},
      {entry(W, 2, 30, kSunday), "2024-10-01 00:00", "2024-10-27 02:15+1", "2024-11-03 02:30", "2024-10-27 02:30"},
      {entry(W, 2, 30, kSunday, 0, 3), "2024-10-01 00:00", "2024-10-27 02:15+1", "2024-11-17 02:30",
       "2024-10-27 02:30"},
      {entry(D, 2, 30, 0, 0, 2), "2024-10-01 00:00", "2024-10-27 02:15+1", "2024-10-29 02:30", "2024-10-27 02:30"},
      {entry(D, 2, 30, 0, 0, 3), "2024-10-01 00:00", "2024-10-27 02:15+1", "2024-10-28 02:30", "2024-10-25 02:30"},
      {entry(M, 2, 30, 0, 27), "2024-10-01 00:00", "2024-10-27 02:15+1", "2024-11-27 02:30", "2024-10-27 02:30"},
      {entry(M, 2, 30, 0, 31), "2024-10-01 00:00", "2024-10-27 02:15+1", "2024-10-31 02:30", "-"},
      // The 31st in a 30-day month fires on its last day.
      {entry(M, 2, 30, 0, 31), "2024-01-01 00:00", "2024-09-30 02:00", "2024-09-30 02:30", "2024-08-31 02:30"},
      {entry(M, 2, 30, 0, 31), "2024-01-01 00:00", "2024-09-30 03:00", "2024-10-31 02:30", "2024-09-30 02:30"},
      {entry(M, 2, 30, 0, 31, 3), "2024-01-01 00:00", "2024-04-30 03:00", "2024-07-31 02:30", "2024-04-30 02:30"},
  };
  return r;
}

TEST_F(ScheduleTimes, NextAndMostRecentStartsAsPythonComputesThem) {
  // Collects the texts of all rows first, so that one run of the script serves the whole table.
  std::vector<std::string> walls;
  for (const ScheduleRow& r : scheduleRows()) walls.insert(walls.end(), {r.enable, r.query, r.next, r.recent});
  auto at = instants(walls);
  for (const ScheduleRow& r : scheduleRows()) {
    CSchedule s;
    s.setEnableTime(at[r.enable]);
    s.getEntries().add(r.e);
    CTime next, recent;
    const bool hasNext = s.getNextStartTime(next, at[r.query]);
    const bool hasRecent = s.getMostRecentStartTime(recent, at[r.query]);
    const std::string where = "entry type " + std::to_string(r.e.getType()) + " step " +
                              std::to_string(r.e.getOccurrenceStepSize()) + ", asked at " + r.query;
    // Compares texts instead of instants, so a failure shows wall-clock times, and the DST mark
    // still tells the two autumn passes apart.
    EXPECT_EQ(text(next), text(at[r.next])) << where;
    EXPECT_EQ(hasNext, r.next != "-") << where;
    EXPECT_EQ(text(recent), text(at[r.recent])) << where;
    EXPECT_EQ(hasRecent, r.recent != "-") << where;
  }
}

// Every minute of both clock-change days and of a 30-day month's end.
TEST_F(ScheduleTimes, NextIsAfterAndMostRecentAtOrBeforeEveryMinute) {
  // Besides the entries at 02:30, the daily ones at 02:00 and 03:00 sit on the edges of the hour
  // that is skipped or repeated.
  const std::vector<CScheduleEntry> entries = {
      entry(D, 2, 30),         entry(W, 2, 30, kSunday),       entry(M, 2, 30, 0, 31),
      entry(M, 2, 30, 0, 27),  entry(D, 2, 30, 0, 0, 2),       entry(D, 2, 30, 0, 0, 3),
      entry(W, 2, 30, kSunday, 0, 2), entry(M, 23, 30, 0, 31, 3), entry(D, 2, 0),
      entry(D, 3, 0),
  };
  auto at = instants({"2024-01-03 00:00", "2024-03-30 12:00", "2024-10-26 12:00", "2024-09-29 12:00"});
  for (const char* start : {"2024-03-30 12:00", "2024-10-26 12:00", "2024-09-29 12:00"}) {
    for (const CScheduleEntry& e : entries) {
      CSchedule s;
      // Enabling in early January gives each entry a start before the first window opens, without
      // which the query for the most recent start would fail.
      s.setEnableTime(at["2024-01-03 00:00"]);
      s.getEntries().add(e);
      for (int minute = 0; minute < 48 * 60; ++minute) {
        // The added seconds equal the minute of the hour, so the queries do not all fall on full
        // minutes. At minute 0 nothing is added, so the entries at 02:00 and 03:00 are also asked
        // at their exact start.
        const CTime t = at[start] + CTimeSpan::fromMinutes(minute) + CTimeSpan::fromSeconds(minute % 60);
        CTime next, recent, nextOfRecent;
        // ASSERT ends the test at the first bad minute; each entry is asked 2880 times per window,
        // and a plain EXPECT could flood the output.
        ASSERT_TRUE(s.getNextStartTime(next, t));
        ASSERT_TRUE(s.getMostRecentStartTime(recent, t));
        ASSERT_GT(next, t) << text(t) << " type " << e.getType();
        ASSERT_LE(recent, t) << text(t) << " type " << e.getType();
        // Nothing starts between the two.
        ASSERT_TRUE(s.getNextStartTime(nextOfRecent, recent));
        ASSERT_EQ(text(nextOfRecent), text(next)) << text(t) << " type " << e.getType();
      }
    }
  }
}

// A scheduler asking each minute starts once per occurrence, at its time.
TEST_F(ScheduleTimes, ASchedulerAskingEveryMinuteStartsOncePerOccurrence) {
  // The starts are those expected within 48 hours of from. The last row counts from 1 January: 27
  // October is 300 days later, an even number, so the two-day step fires on it and skips the 28th.
  struct Case {
    CScheduleEntry e;
    const char* from;
    std::vector<std::string> starts;
  } cases[] = {
      {entry(D, 2, 30), "2024-03-30 12:00", {"2024-03-31 02:30", "2024-04-01 02:30"}},
      {entry(D, 2, 30), "2024-10-26 12:00", {"2024-10-27 02:30", "2024-10-28 02:30"}},
      {entry(W, 2, 30, kSunday), "2024-03-30 12:00", {"2024-03-31 02:30"}},
      {entry(W, 2, 30, kSunday), "2024-10-26 12:00", {"2024-10-27 02:30"}},
      {entry(M, 2, 30, 0, 31), "2024-03-30 12:00", {"2024-03-31 02:30"}},
      {entry(M, 2, 30, 0, 31), "2024-09-29 12:00", {"2024-09-30 02:30"}},
      {entry(M, 2, 30, 0, 27), "2024-10-26 12:00", {"2024-10-27 02:30"}},
      {entry(D, 2, 30, 0, 0, 2), "2024-10-26 12:00", {"2024-10-27 02:30"}},
  };
  std::vector<std::string> walls{"2024-01-01 00:00"};
  for (const Case& c : cases) {
    walls.push_back(c.from);
    walls.insert(walls.end(), c.starts.begin(), c.starts.end());
  }
  auto at = instants(walls);
  for (const Case& c : cases) {
    CSchedule s;
    s.setEnableTime(at["2024-01-01 00:00"]);
    s.getEntries().add(c.e);
    // Taking the beginning of the window as the last start keeps occurrences before it from being
    // caught up.
    CTime lastStart = at[c.from];
    std::vector<std::string> started, expected;
    for (const std::string& w : c.starts) expected.push_back(text(at[w]));
    for (int minute = 0; minute < 48 * 60; ++minute) {
      const CTime now = at[c.from] + CTimeSpan::fromMinutes(minute);
      // The invalid span sets no limit on lateness, so only lastStart holds a start back.
      if (s.shouldStart(lastStart, now, CTimeSpan::invalid())) {
        started.push_back(text(now));
        // Recording the start is what stops the next minute from serving the same occurrence
        // again.
        lastStart = now;
      }
    }
    EXPECT_EQ(started, expected) << "type " << c.e.getType() << " from " << c.from;
  }
}

TEST_F(ScheduleTimes, ShouldStartServesEachOccurrenceWithinTheTolerance) {
  auto at = instants({"2024-02-01 00:00", "2024-02-05 09:00", "2024-02-05 09:30", "2024-02-05 09:31"});
  CSchedule s;
  s.setEnableTime(at["2024-02-01 00:00"]);
  s.getEntries().add(entry(D, 9, 0));
  const CTime start = at["2024-02-05 09:00"];
  const CTimeSpan half = CTimeSpan::fromMinutes(30);
  // A last start exactly at the occurrence, or just after it as on the next line, means the
  // occurrence has been served.
  EXPECT_FALSE(s.shouldStart(start, at["2024-02-05 09:30"], half));
  EXPECT_FALSE(s.shouldStart(start + CTimeSpan::fromSeconds(1), at["2024-02-05 09:30"], half));
  // Thirty minutes late is still within the tolerance of 30, as the limit itself counts; at 31
  // minutes the occurrence is given up.
  EXPECT_TRUE(s.shouldStart(start - CTimeSpan::fromDays(1), at["2024-02-05 09:30"], half));
  EXPECT_FALSE(s.shouldStart(start - CTimeSpan::fromDays(1), at["2024-02-05 09:31"], half));
  EXPECT_TRUE(s.shouldStart(CTime::invalid(), at["2024-02-05 09:31"], CTimeSpan::invalid()));
  // At the enable time, midnight, the first 09:00 has not come yet, so even a schedule that never
  // ran has nothing to start.
  EXPECT_FALSE(s.shouldStart(CTime::invalid(), at["2024-02-01 00:00"], CTimeSpan::invalid()));
}

TEST_F(ScheduleTimes, EmptyBadAndTiedEntries) {
  CSchedule empty;
  // Starts out valid so that the check below can tell a result that was reset from one that was
  // never touched.
  CTime t = CTime::fromMicros(1);
  CTimeFields fields;
  // The year 2000 is a marker: unlike the CTime queries, the fields query leaves its output
  // unchanged when there is no start.
  fields.setDate(2000, 1, 1);
  EXPECT_FALSE(empty.getNextStartTime(t, CTime::now()));
  EXPECT_FALSE(t.isValid());
  t = CTime::fromMicros(1);
  EXPECT_FALSE(empty.getMostRecentStartTime(t, CTime::now()));
  EXPECT_FALSE(t.isValid());
  EXPECT_FALSE(empty.getNextLocalStartTime(fields, CTime::now()));
  EXPECT_EQ(fields.year, 2000) << "left alone";
  EXPECT_FALSE(empty.shouldStart(CTime::invalid(), CTime::now(), CTimeSpan::invalid()));

  // A weekday outside the week never fires, and the search ends.
  CSchedule noDay;
  noDay.setEnableTime(CTime::now() - CTimeSpan::fromDays(30));
  noDay.getEntries().add(entry(W, 9, 0, 7));
  noDay.getEntries().add(entry(W, 9, 0, -1));
  EXPECT_FALSE(noDay.getNextStartTime(t, CTime::now()));
  EXPECT_FALSE(noDay.getMostRecentStartTime(t, CTime::now()));
  // A usable entry still gives a start when it stands next to entries that can never fire.
  noDay.getEntries().add(entry(D, 9, 0));
  EXPECT_TRUE(noDay.getNextStartTime(t, CTime::now()));

  // Any bad type throws from every query, whatever the other entries.
  CSchedule bad;
  // The valid entry comes first, so a query that stopped at the first usable entry would miss the
  // bad type behind it.
  bad.getEntries().add(entry(D, 9, 0));
  bad.getEntries().add(entry(static_cast<CScheduleEntry::Type>(3), 9, 0));
  // Each query gets its own pass through the try block, because the first throw would otherwise
  // keep the others from running.
  for (int query = 0; query < 3; ++query) {
    try {
      if (query == 0) bad.getNextStartTime(t, CTime::now());
      if (query == 1) bad.getMostRecentStartTime(t, CTime::now());
      if (query == 2) bad.shouldStart(CTime::invalid(), CTime::now(), CTimeSpan::invalid());
      ADD_FAILURE() << "query " << query << " did not throw";
    } catch (const basq::CError& e) {
      EXPECT_EQ(e.getMessage(), u"Internal error: invalid schedule entry type: 3");
      EXPECT_EQ(e.getCode(), -1);
      EXPECT_TRUE(e.getDomain().empty());
    }
  }

  // Two entries at the same time: the first one supplies the fields.
  auto at = instants({"2024-02-01 00:00", "2024-02-05 08:00", "2024-02-05 09:00"});
  CSchedule tied;
  tied.setEnableTime(at["2024-02-01 00:00"]);
  // 5 February 2024 is a Monday, so the weekly and the daily entry both fall on 09:00 that day.
  tied.getEntries().add(entry(W, 9, 0, kMonday));
  tied.getEntries().add(entry(D, 9, 0));
  EXPECT_TRUE(tied.getNextLocalStartTime(fields, at["2024-02-05 08:00"]));
  EXPECT_EQ(fields.toTime(), at["2024-02-05 09:00"]);
  EXPECT_EQ(fields.weekDay, CTimeFields::monday);
  // A huge step stays a time of this world.
  CSchedule far;
  far.setEnableTime(at["2024-02-01 00:00"]);
  // The step is 2147483647 weeks, and that many weeks no longer fit in 32 bits when counted in
  // days. Asking exactly at the first start forces the search to take a full step, since the next
  // start must be later.
  far.getEntries().add(entry(W, 9, 0, kMonday, 0, 0x7fffffff));
  EXPECT_TRUE(far.getNextStartTime(t, at["2024-02-05 09:00"]));
  EXPECT_TRUE(t.isValid());
  EXPECT_GT(t, at["2024-02-05 09:00"]);
}

}  // namespace
}  // namespace strx
