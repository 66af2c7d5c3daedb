#pragma once
// Points in time and durations, both as int64 microseconds.
//
// CTime counts from 1970-01-01T00:00:00Z; its invalid value (what a default
// CTime holds) is INT64_MAX. CTimeSpan's invalid value is INT64_MIN.
// CTime::now (and coarseNow) read one process-wide clock that tests may
// replace.
//
// Values may come from stored records, so arithmetic never overflows: a
// result beyond the range saturates at the largest or smallest valid value
// (a span never becomes the invalid span by arithmetic, a time never the
// invalid time).

#include <cstdint>
#include <functional>
#include <limits>

#include "basq/Arithmetic.h"
#include "basq/String.h"

namespace basq {

class CTimeSpan {
 public:
  static constexpr int64_t kInvalid = std::numeric_limits<int64_t>::min();
  constexpr CTimeSpan() = default;

  static constexpr CTimeSpan fromMicros(int64_t us) { return CTimeSpan(us); }
  static constexpr CTimeSpan fromMillis(int64_t ms) { return valid(saturatingMul(ms, 1000)); }
  static constexpr CTimeSpan fromSeconds(int64_t s) { return valid(saturatingMul(s, 1000000)); }
  static constexpr CTimeSpan fromMinutes(int64_t m) { return fromSeconds(saturatingMul(m, 60)); }
  static constexpr CTimeSpan fromHours(int64_t h) { return fromSeconds(saturatingMul(h, 3600)); }
  static constexpr CTimeSpan fromDays(int64_t d) { return fromSeconds(saturatingMul(d, 86400)); }
  static constexpr CTimeSpan invalid() { return CTimeSpan(kInvalid); }
  static constexpr CTimeSpan zero() { return CTimeSpan(0); }
  // "HH:MM:SS" or "MM:SS" or plain seconds; throws CParseError otherwise,
  // also for a span too long to count in microseconds.
  static CTimeSpan fromTimeStringSeconds(const String& s);

  constexpr bool isValid() const { return m_us != kInvalid; }
  constexpr int64_t toMicros() const { return m_us; }
  constexpr int64_t toMillis() const { return m_us / 1000; }
  constexpr int64_t toSeconds() const { return m_us / 1000000; }
  constexpr int64_t toMinutes() const { return m_us / 60000000; }
  constexpr double toSecondsDouble() const { return static_cast<double>(m_us) / 1e6; }
  // "H:MM:SS", with a minus sign for negative spans.
  String toStringHMS() const;

  constexpr auto operator<=>(const CTimeSpan&) const = default;
  constexpr CTimeSpan operator+(CTimeSpan o) const { return valid(saturatingAdd(m_us, o.m_us)); }
  constexpr CTimeSpan operator-(CTimeSpan o) const { return valid(saturatingSub(m_us, o.m_us)); }
  constexpr CTimeSpan operator-() const { return valid(saturatingNeg(m_us)); }
  constexpr CTimeSpan operator*(int64_t k) const { return valid(saturatingMul(m_us, k)); }
  constexpr CTimeSpan operator/(int64_t k) const { return valid(saturatingDiv(m_us, k)); }
  CTimeSpan& operator+=(CTimeSpan o) { return *this = *this + o; }
  CTimeSpan& operator-=(CTimeSpan o) { return *this = *this - o; }

 private:
  constexpr explicit CTimeSpan(int64_t us) : m_us(us) {}
  // A saturated result stays a valid span.
  static constexpr CTimeSpan valid(int64_t us) { return CTimeSpan(us == kInvalid ? kInvalid + 1 : us); }
  int64_t m_us = 0;
};

class CTime {
 public:
  static constexpr int64_t kInvalid = std::numeric_limits<int64_t>::max();
  constexpr CTime() = default;

  static constexpr CTime fromMicros(int64_t us) { return CTime(us); }
  static constexpr CTime fromMillis(int64_t ms) { return valid(saturatingMul(ms, 1000)); }
  // From a time_t (seconds since the epoch).
  static constexpr CTime fromCTime(int64_t seconds) { return valid(saturatingMul(seconds, 1000000)); }
  static constexpr CTime invalid() { return CTime(); }
  static CTime now();
  // The system's coarse clock (a tick, a few milliseconds, behind now at
  // most; the test clock where one is set), for a check of a span of
  // seconds made many times a second: it reads no hardware clock.
  static CTime coarseNow();

  // The clock behind now(); null restores the system clock. For tests.
  using Clock = std::function<CTime()>;
  static void setClock(Clock clock);

  constexpr bool isValid() const { return m_us != kInvalid; }
  constexpr int64_t toMicros() const { return m_us; }
  constexpr int64_t toMillis() const { return m_us / 1000; }
  constexpr int64_t toCTime() const { return floorDiv(m_us, 1000000); }
  // "2026-12-21T10:00:00.000000Z" in UTC; "invalid" for the invalid time.
  String toString() const;

  constexpr auto operator<=>(const CTime&) const = default;
  // Arithmetic on the invalid time keeps it invalid.
  constexpr CTime operator+(CTimeSpan d) const { return isValid() ? valid(saturatingAdd(m_us, d.toMicros())) : CTime(); }
  constexpr CTime operator-(CTimeSpan d) const { return isValid() ? valid(saturatingSub(m_us, d.toMicros())) : CTime(); }
  constexpr CTimeSpan operator-(CTime o) const {
    if (!isValid() || !o.isValid()) return CTimeSpan::invalid();
    const int64_t d = saturatingSub(m_us, o.m_us);
    return CTimeSpan::fromMicros(d == CTimeSpan::kInvalid ? d + 1 : d);
  }
  CTime& operator+=(CTimeSpan d) { return *this = *this + d; }
  CTime& operator-=(CTimeSpan d) { return *this = *this - d; }

 private:
  static constexpr int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
  constexpr explicit CTime(int64_t us) : m_us(us) {}
  static constexpr CTime valid(int64_t us) { return CTime(us == kInvalid ? kInvalid - 1 : us); }
  // The test clock's time, where one is set.
  static bool testClockNow(CTime& t);
  int64_t m_us = kInvalid;
};

// Broken-down calendar time, in UTC (kind 0) or in the process's local
// time zone (kind 1). The fields are plain; toTime reads them in their kind.
class CTimeFields {
 public:
  // 0 Monday .. 6 Sunday; -1 none.
  enum WeekDay : int { none = -1, monday = 0, tuesday, wednesday, thursday, friday, saturday, sunday };
  enum Kind : int { kindUTC = 0, kindLocal = 1 };

  int year = 1970, month = 1, day = 1;  // month 1..12, day 1..31
  int hour = 0, minute = 0, second = 0, micros = 0;
  WeekDay weekDay = thursday;
  int yearDay = 0;       // 0..365
  bool isDST = false;    // local fields only
  int utcOffsetMinutes = 0;  // local minus UTC, local fields only
  Kind kind = kindUTC;
  bool unset = false;    // no time at all; toTime gives the invalid time

  CTimeFields() = default;
  // The fields of t in the given kind (0 UTC, 1 local); the invalid time
  // gives unset fields.
  CTimeFields(CTime t, int kind);

  static CTimeFields fromTimeUTC(CTime t);
  static CTimeFields fromTimeLocal(CTime t);
  // Fields are normalised (month 13 is January of the next year). A local
  // time in a DST gap moves forward by the gap; an ambiguous one takes the
  // earlier (DST) instant.
  CTime toTimeUTC() const;
  CTime toTimeLocal() const;
  CTime toTime(bool local) const { return local ? toTimeLocal() : toTimeUTC(); }
  // In the fields' own kind.
  CTime toTime() const { return unset ? CTime() : toTime(kind == kindLocal); }
  operator CTime() const { return toTime(); }

  // Setters for building fields; the clamping ones bring each value into
  // its range (a day past the month's end becomes its last day).
  void setDate(int y, int mo, int d);
  void setTime(int h, int mi, int s);
  void setTimeClampToValid(int h, int mi, int s);
  void setDayClampToValidForMonth(int d);
  void setFractSecond(double fraction);
  // Calendar steps on the date fields; the time of day stays as it is.
  // Adding months clamps the day to the length of the month reached.
  void addLocalCalendarDays(int days);
  void addMonthsAndClampDayToValid(int months);
  void setUnset() { *this = CTimeFields(); unset = true; }
  bool isUnset() const { return unset; }
  int getYear() const { return year; }
  int getMonth() const { return month; }
  int getDay() const { return day; }
  int getHour() const { return hour; }
  int getMinute() const { return minute; }
  int getSecond() const { return second; }
  double getFractSecond() const { return micros / 1e6; }
  WeekDay getWeekDay() const { return weekDay; }

  // Calendar days from other's date to this one (0 on the same date), and
  // calendar months from other's month to this one (0 in the same month);
  // negative when other is later.
  int calcCalendarDaysElapsedSince(const CTimeFields& other) const;
  int calcMonthsElapsedSince(const CTimeFields& other) const;

  // Local time minus UTC at t, in minutes (60 in Berlin in winter).
  static int getLocalDeltaMinutesToUTC(CTime t);

  // "YYYY-MM-DDTHH:MM:SS" with `fractionDigits` digits of the second (0..6;
  // none without a point), then "Z" for UTC or "+HH:MM" for other offsets.
  String toISODateTime(int fractionDigits) const;
  String toISODateTime(bool withMicros = false) const { return toISODateTime(withMicros ? 6 : 0); }
  // The time stamp of RFC 3339: whole seconds with the offset.
  String toInternetTimestamp() const { return toISODateTime(0); }
  // Accepts what toISODateTime writes, with any number of fraction digits
  // and with or without a zone (none means UTC). The result is UTC fields
  // of the instant. Throws CParseError.
  static CTimeFields parseISODateTime(const String& s);

  static String getWeekDayName(int weekDay);         // "monday" .. "sunday"; others "monday"
  static String getLocalWeekDayName(int weekDay);    // English names, capitalised
  static bool isLeapYear(int year);
  static int daysInMonth(int year, int month);
};

}  // namespace basq
