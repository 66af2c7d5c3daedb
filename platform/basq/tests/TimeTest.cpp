/*
 * Checks the conversions between instants, spans and calendar fields, mostly with tables whose
 * rows are converted one way and then back. Instants and spans count microseconds in 64 bits, so
 * the ends of that range get tests of their own. Tests of local time use a fixture that switches
 * the process to Berlin time and restores the old zone. The replaceable clock and the sleep hook
 * are process state too, so each test that sets one clears it before its captured locals go away.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>

#include "basq/Error.h"
#include "basq/Thread.h"
#include "basq/Time.h"

using namespace basq;

namespace {

// The zone is process state: each test that needs Berlin sets it and puts
// the old one back.
class BerlinTime : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = getenv("TZ");
    m_hadTZ = old != nullptr;
    // The value is copied at once, because the pointer from getenv may no longer hold after
    // setenv.
    if (old) m_oldTZ = old;
    setenv("TZ", "Europe/Berlin", 1);
    // Makes libc take up the changed variable.
    tzset();
  }
  void TearDown() override {
    // An unset TZ and an empty one mean different zones, so the flag decides whether to restore
    // the value or remove the variable.
    if (m_hadTZ) setenv("TZ", m_oldTZ.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  bool m_hadTZ = false;
  std::string m_oldTZ;
};

CTime utc(const char* iso) { return CTimeFields::parseISODateTime(iso); }

// Fills only date, hour and minute. The UTC offset is not given, so toTimeLocal has to find it
// from the zone.
CTimeFields localFields(int y, int mo, int d, int h, int mi) {
  CTimeFields f;
  f.year = y;
  f.month = mo;
  f.day = d;
  f.hour = h;
  f.minute = mi;
  return f;
}

}  // namespace

TEST_F(BerlinTime, LocalFieldsAcrossTheSpringChange) {
  // 2026-03-29 01:00 UTC the clocks go from 02:00 CET to 03:00 CEST.
  struct Case {
    const char* utc;
    int hour, minute, offset;
    bool dst;
  };
  // The pairs lie one second apart around each change: 00:59:59Z plus 60 minutes is 01:59:59, and
  // the next second plus 120 minutes is 03:00. In autumn the clock steps back from 02:59:59 to
  // 02:00.
  const Case cases[] = {
      {"2026-03-29T00:59:59Z", 1, 59, 60, false},
      {"2026-03-29T01:00:00Z", 3, 0, 120, true},
      {"2026-10-25T00:59:59Z", 2, 59, 120, true},
      {"2026-10-25T01:00:00Z", 2, 0, 60, false},
      {"2026-01-15T12:00:00Z", 13, 0, 60, false},
      {"2026-07-15T12:00:00Z", 14, 0, 120, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.utc);
    CTimeFields f = CTimeFields::fromTimeLocal(utc(c.utc));
    EXPECT_EQ(f.hour, c.hour);
    EXPECT_EQ(f.minute, c.minute);
    EXPECT_EQ(f.utcOffsetMinutes, c.offset);
    EXPECT_EQ(f.isDST, c.dst);
    EXPECT_EQ(CTimeFields::getLocalDeltaMinutesToUTC(utc(c.utc)), c.offset);
    // Back from local fields to the same instant (none of these is ambiguous
    // except the first second after the autumn change, which has its own test).
    if (std::string(c.utc) != "2026-10-25T01:00:00Z") {
      // The row left out reads 02:00 local time, which would come back as the first 02:00, at
      // 00:00Z, an hour early.
      EXPECT_EQ(f.toTimeLocal(), utc(c.utc));
    }
  }
}

// In the gap the offset from before the change is used: 02:30 minus 60 minutes is 01:30Z, which a
// clock there shows as 03:30. In autumn 02:30 minus 120 minutes gives 00:30Z.
TEST_F(BerlinTime, GapMovesForwardAndAmbiguousHourTakesTheEarlierInstant) {
  // 02:30 on the spring day does not exist: it reads as 03:30 CEST.
  EXPECT_EQ(localFields(2026, 3, 29, 2, 30).toTimeLocal(), utc("2026-03-29T01:30:00Z"));
  // 02:30 on the autumn day happens twice: the first (CEST) instant wins.
  EXPECT_EQ(localFields(2026, 10, 25, 2, 30).toTimeLocal(), utc("2026-10-25T00:30:00Z"));
  // A day of local time across the change is 23 and 25 hours long.
  EXPECT_EQ(localFields(2026, 3, 30, 0, 0).toTimeLocal() - localFields(2026, 3, 29, 0, 0).toTimeLocal(),
            CTimeSpan::fromHours(23));
  // Midnight on the 25th is 22:00Z the day before, midnight on the 26th is 23:00Z, hence 25 hours.
  EXPECT_EQ(localFields(2026, 10, 26, 0, 0).toTimeLocal() - localFields(2026, 10, 25, 0, 0).toTimeLocal(),
            CTimeSpan::fromHours(25));
  EXPECT_EQ(CTimeFields::fromTimeLocal(utc("2026-07-01T10:00:00Z")).toISODateTime(), "2026-07-01T12:00:00+02:00");
}

TEST(Time, InvalidTimeAndArithmetic) {
  CTime none;
  EXPECT_FALSE(none.isValid());
  // The invalid time is stored as the largest 64-bit value, and arithmetic with it stays invalid.
  EXPECT_EQ(none.toMicros(), INT64_MAX);
  EXPECT_FALSE((none + CTimeSpan::fromSeconds(1)).isValid());
  EXPECT_FALSE((none - CTime::fromMicros(0)).isValid());
  EXPECT_EQ(none.toString(), "invalid");
  // One microsecond before 1970 belongs to second -1; plain integer division would give 0.
  EXPECT_EQ(CTime::fromMicros(-1).toCTime(), -1);  // floors before 1970
  EXPECT_EQ(CTime::fromMicros(1500000) - CTime::fromMicros(500000), CTimeSpan::fromSeconds(1));
}

// Times and spans read from stored records can hold any 64-bit value; their
// sums saturate and their fields are computed without overflow (the suite
// runs under UBSan, which stops at any signed overflow).
TEST(Time, ExtremeStoredValuesSaturate) {
  const CTimeSpan maxSpan = CTimeSpan::fromMicros(INT64_MAX);
  // Negative sums and conversions stop at INT64_MIN + 1, as the checks below show.
  const CTimeSpan minSpan = CTimeSpan::fromMicros(INT64_MIN + 1);
  EXPECT_EQ(maxSpan + maxSpan, maxSpan);
  EXPECT_EQ(minSpan + minSpan, minSpan);
  EXPECT_TRUE((minSpan - maxSpan).isValid());
  EXPECT_EQ(-CTimeSpan::invalid(), maxSpan);
  EXPECT_EQ(maxSpan * 3, maxSpan);
  // The product in microseconds is far beyond 64 bits, so the factory must check before it
  // multiplies.
  EXPECT_EQ(CTimeSpan::fromDays(INT64_MAX / 10), maxSpan);
  EXPECT_EQ(CTimeSpan::fromSeconds(INT64_MIN), minSpan);
  CTimeSpan sum = CTimeSpan::zero();
  for (int i = 0; i < 3; ++i) sum += maxSpan;
  EXPECT_EQ(sum, maxSpan);

  // INT64_MAX means invalid, so the latest real time is one below it; at the lower end INT64_MIN
  // is an ordinary time.
  const CTime latest = CTime::fromMicros(INT64_MAX - 1), earliest = CTime::fromMicros(INT64_MIN);
  EXPECT_EQ(latest + maxSpan, latest);  // never the invalid time
  EXPECT_EQ(earliest - maxSpan, earliest);
  // The true distance is almost twice what a span can hold, so it stops at the longest span.
  EXPECT_EQ(latest - earliest, maxSpan);
  EXPECT_EQ(earliest - latest, minSpan);
  EXPECT_EQ(CTime::fromCTime(INT64_MIN), earliest);

  // Both ends of the range and -1, where the remainder must come out as 999999 microseconds of the
  // second before, not as -1.
  for (int64_t us : {INT64_MIN, INT64_MIN + 1, INT64_MAX - 1, int64_t(-1)}) {
    SCOPED_TRACE(us);
    const CTime t = CTime::fromMicros(us);
    const CTimeFields f = CTimeFields::fromTimeUTC(t);
    EXPECT_GE(f.micros, 0);
    EXPECT_LE(f.micros, 999999);
    EXPECT_EQ(f.toTimeUTC(), t);
    EXPECT_FALSE(t.toString().isEmpty());
    // The result is not compared; adding the zone's offset at the ends of the range just must not
    // overflow.
    CTimeFields::fromTimeLocal(t);
  }
  CTimeFields huge;
  // Fields far outside the calendar are accepted, and the sum stops at the latest or earliest
  // time.
  huge.setDate(INT32_MAX, INT32_MAX, INT32_MAX);
  huge.setTime(INT32_MAX, INT32_MAX, INT32_MAX);
  EXPECT_EQ(huge.toTimeUTC(), latest);
  huge.setDate(INT32_MIN, INT32_MIN, INT32_MIN);
  huge.setTime(INT32_MIN, INT32_MIN, INT32_MIN);
  EXPECT_EQ(huge.toTimeUTC(), earliest);
  huge.micros = INT32_MIN;
  EXPECT_EQ(huge.toTimeUTC(), earliest);
  CTimeFields other;
  other.setDate(INT32_MAX, 12, 1);
  // The difference is about 2^32 years, so the count of months stops at the smallest 32-bit value.
  EXPECT_EQ(huge.calcMonthsElapsedSince(other), INT32_MIN);
}

TEST(Time, UTCFieldsAndISOText) {
  struct Case {
    int64_t micros;
    const char* iso;
    int weekDay, yearDay;
  };
  // yearDay counts from 0: 29 February comes after 31 + 28 days and is 59, and 31 December of a
  // common year is 364.
  const Case cases[] = {
      {0, "1970-01-01T00:00:00.000000Z", CTimeFields::thursday, 0},
      {-1, "1969-12-31T23:59:59.999999Z", CTimeFields::wednesday, 364},
      {951782400000000, "2000-02-29T00:00:00.000000Z", CTimeFields::tuesday, 59},
      {4102444799000000, "2099-12-31T23:59:59.000000Z", CTimeFields::thursday, 364},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.iso);
    CTime t = CTime::fromMicros(c.micros);
    CTimeFields f = CTimeFields::fromTimeUTC(t);
    EXPECT_EQ(f.toISODateTime(true), c.iso);
    EXPECT_EQ(f.weekDay, c.weekDay);
    EXPECT_EQ(f.yearDay, c.yearDay);
    EXPECT_EQ(f.toTimeUTC(), t);
    EXPECT_EQ(CTimeFields::parseISODateTime(c.iso), t);
  }
  // The offset is subtracted: 10:00 at +01:30 is 08:30Z.
  EXPECT_EQ(CTimeFields::parseISODateTime("2026-12-21T10:00:00+01:30"), utc("2026-12-21T08:30:00Z"));
  // In turn: empty text, month 13, a day February lacks, no time of day, a wrong zone letter, a
  // point without digits, and hour 24.
  for (const char* bad : {"", "2026-13-01T00:00:00Z", "2026-02-30T00:00:00Z", "2026-01-01", "2026-01-01T00:00:00X",
                          "2026-01-01T00:00:00.Z", "2026-01-01T24:00:00Z"})
    EXPECT_THROW(CTimeFields::parseISODateTime(bad), CParseError) << bad;
}

TEST(Time, ClockCanBeReplaced) {
  // Both now and coarseNow must follow the replacement; passing null brings the system clock back.
  CTime::setClock([] { return CTime::fromMicros(123); });
  EXPECT_EQ(CTime::now(), CTime::fromMicros(123));
  EXPECT_EQ(CTime::coarseNow(), CTime::fromMicros(123));
  CTime::setClock(nullptr);
  EXPECT_GT(CTime::now().toMicros(), 1700000000000000);
  // The coarse clock is the system's, a tick behind at most.
  const CTime before = CTime::now();
  EXPECT_GT(CTime::coarseNow(), before - CTimeSpan::fromSeconds(1));
}

TEST(Time, SpanTexts) {
  EXPECT_EQ(CTimeSpan::fromSeconds(3725).toStringHMS(), "1:02:05");
  // The sign is written once, in front of the hours, and the parts are those of 61 seconds.
  EXPECT_EQ(CTimeSpan::fromSeconds(-61).toStringHMS(), "-0:01:01");
  EXPECT_EQ(CTimeSpan::fromTimeStringSeconds("1:02:05"), CTimeSpan::fromSeconds(3725));
  EXPECT_EQ(CTimeSpan::fromTimeStringSeconds("90"), CTimeSpan::fromSeconds(90));
  // A sign inside a part is refused, as is a fourth part.
  EXPECT_THROW(CTimeSpan::fromTimeStringSeconds("1:-2"), CParseError);
  EXPECT_THROW(CTimeSpan::fromTimeStringSeconds("1:2:3:4"), CParseError);
  // Beyond what microseconds can count: a clear error, not an overflow.
  for (const char* big : {"9223372036854775807", "153722867280912931:0", "2562047788015216:0:0", "9223372036855"})
    EXPECT_THROW(CTimeSpan::fromTimeStringSeconds(big), CParseError) << big;
  // The last whole second that fits: 9223372036854000000 microseconds is below INT64_MAX, while
  // one second more, the last text refused above, is beyond it.
  EXPECT_EQ(CTimeSpan::fromTimeStringSeconds("9223372036854"), CTimeSpan::fromSeconds(9223372036854));
}

TEST_F(BerlinTime, FieldsOfAKindAndTheirTexts) {
  const CTime t = utc("2026-07-01T10:00:00.123456Z");
  // One instant in both kinds; toTime goes by the kind, so both lead back to it.
  const CTimeFields u(t, CTimeFields::kindUTC), l(t, CTimeFields::kindLocal);
  EXPECT_EQ(u.toISODateTime(3), "2026-07-01T10:00:00.123Z");
  EXPECT_EQ(l.toISODateTime(3), "2026-07-01T12:00:00.123+02:00");
  EXPECT_EQ(l.toISODateTime(0), "2026-07-01T12:00:00+02:00");
  EXPECT_EQ(u.toISODateTime(6), "2026-07-01T10:00:00.123456Z");
  EXPECT_EQ(l.toInternetTimestamp(), "2026-07-01T12:00:00+02:00");
  EXPECT_EQ(u.toTime(), t);
  EXPECT_EQ(l.toTime(), t);
  // The texts read back to the same instant.
  EXPECT_EQ(CTimeFields::parseISODateTime(l.toISODateTime(6)).toTime(), t);
  // Digits past the sixth are dropped, not rounded: .1234567 reads as .123456.
  EXPECT_EQ(CTimeFields::parseISODateTime("2026-07-01T12:00:00.1234567+02:00").toTime(),
            utc("2026-07-01T10:00:00.123456Z"));

  // An invalid time gives unset fields, and these convert back to an invalid time.
  const CTimeFields none(CTime(), CTimeFields::kindLocal);
  EXPECT_TRUE(none.isUnset());
  EXPECT_FALSE(none.toTime().isValid());
}

TEST(Time, SettersClampAndCalendarCounts) {
  CTimeFields f;
  f.setDate(2024, 2, 10);
  // setDate works out the weekday as well.
  EXPECT_EQ(f.weekDay, CTimeFields::saturday);
  f.setDayClampToValidForMonth(31);
  EXPECT_EQ(f.day, 29);  // leap February
  f.setDayClampToValidForMonth(0);
  EXPECT_EQ(f.day, 1);
  // Each part is clamped alone and nothing carries over: 25 becomes 23, -3 becomes 0 and 60
  // becomes 59.
  f.setTimeClampToValid(25, -3, 60);
  EXPECT_EQ(f.hour, 23);
  EXPECT_EQ(f.minute, 0);
  EXPECT_EQ(f.second, 59);
  f.setFractSecond(0.25);
  EXPECT_EQ(f.micros, 250000);
  // A fraction of one or more stops at 999999 and does not move the second on.
  f.setFractSecond(2.0);
  EXPECT_EQ(f.micros, 999999);
  EXPECT_EQ(f.toTime(), utc("2024-02-01T23:00:59.999999Z"));

  struct Case {
    const char *from, *to;
    int days, months;
  };
  // Days and months are counted by calendar, not by elapsed time: one second across midnight on 31
  // January is one day and one month. December 2025 to January 2027 is 13 months, although the
  // 14th comes before the 15th.
  const Case cases[] = {
      {"2026-01-31T23:59:59Z", "2026-02-01T00:00:00Z", 1, 1},
      {"2026-02-01T00:00:00Z", "2026-02-01T23:59:59Z", 0, 0},
      {"2024-02-28T12:00:00Z", "2024-03-01T12:00:00Z", 2, 1},
      {"2025-12-15T00:00:00Z", "2027-01-14T00:00:00Z", 395, 13},
      {"2026-03-02T00:00:00Z", "2026-03-01T00:00:00Z", -1, 0},
  };
  for (const auto& c : cases) {
    const CTimeFields a = CTimeFields::parseISODateTime(c.from), b = CTimeFields::parseISODateTime(c.to);
    EXPECT_EQ(b.calcCalendarDaysElapsedSince(a), c.days) << c.from << " " << c.to;
    EXPECT_EQ(b.calcMonthsElapsedSince(a), c.months) << c.from << " " << c.to;
  }
  CTimeFields u;
  u.setUnset();
  EXPECT_FALSE(u.toTime().isValid());
  // Setting a date and a time makes unset fields usable again.
  u.setDate(2026, 1, 1);
  u.setTime(0, 0, 0);
  EXPECT_EQ(u.toTime(), utc("2026-01-01T00:00:00Z"));
}

TEST(Time, CalendarStepsKeepTheTimeOfDay) {
  struct Case {
    const char* from;
    int days, months;
    const char* to;
  };
  // A month step keeps the day if it can: 31 January plus one month becomes 29 February in 2024.
  // Steps also cross years, as January 2024 minus 13 months is December 2022.
  const Case cases[] = {
      {"2024-02-28T10:30:00Z", 1, 0, "2024-02-29T10:30:00Z"},
      {"2024-03-01T10:30:00Z", -1, 0, "2024-02-29T10:30:00Z"},
      {"2025-12-31T23:59:59Z", 1, 0, "2026-01-01T23:59:59Z"},
      {"2024-01-31T08:00:00Z", 0, 1, "2024-02-29T08:00:00Z"},
      {"2024-03-31T08:00:00Z", 0, -1, "2024-02-29T08:00:00Z"},
      {"2024-01-15T08:00:00Z", 0, -13, "2022-12-15T08:00:00Z"},
      {"2024-11-30T08:00:00Z", 0, 14, "2026-01-30T08:00:00Z"},
  };
  for (const auto& c : cases) {
    CTimeFields f = CTimeFields::parseISODateTime(c.from);
    if (c.days) f.addLocalCalendarDays(c.days);
    if (c.months) f.addMonthsAndClampDayToValid(c.months);
    EXPECT_EQ(f.toTime(), utc(c.to)) << c.from << " " << c.days << " " << c.months;
    // The weekday must be worked out again after a step, not kept from the starting date.
    EXPECT_EQ(f.weekDay, CTimeFields::fromTimeUTC(utc(c.to)).weekDay) << c.to;
  }
}

TEST(Time, AClockThatAsksForTheTimeDoesNotDeadlock) {
  int depth = 0;
  // The first call asks for the time again, which enters this clock a second time and gets 5.
  // now() therefore must not hold a plain lock while it calls the clock.
  CTime::setClock([&] { return ++depth > 1 ? CTime::fromMicros(5) : CTime::now(); });
  EXPECT_EQ(CTime::now(), CTime::fromMicros(5));
  CTime::setClock(nullptr);
}

TEST(Time, SleepsAdvanceAReplacedClock) {
  std::atomic<int64_t> now{1000};
  CTime::setClock([&] { return CTime::fromMicros(now.load()); });
  // The hook gets milliseconds and the clock counts microseconds: 410000 becomes 410000000, added
  // to the starting 1000.
  CThread::setSleepHook([&](int64_t millis) { now += millis * 1000; });
  CThread::sleep(410000);
  EXPECT_EQ(CTime::now(), CTime::fromMicros(1000 + 410000000LL));
  // Both callbacks refer to the local counter, so both are removed before it goes away.
  CThread::setSleepHook(nullptr);
  CTime::setClock(nullptr);
  CTime before = CTime::now();
  CThread::sleep(2);
  EXPECT_GT(CTime::now(), before);
}
