/*
 * Converts between microseconds since 1970, calendar fields and text. Day numbers link the parts:
 * daysFromCivil and civilFromDays map dates to days and back, and the UTC conversions and date
 * arithmetic build on them. Local time takes its zone offsets from localtime_r. Divisions round
 * down, so that times before 1970 still get fields in their normal ranges. A replaceable clock,
 * shared by the process, can stand in for the system time in both now and coarseNow.
 */
#include "basq/Time.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "basq/Error.h"

namespace basq {
namespace {

std::mutex& clockMutex() {
  static std::mutex m;
  return m;
}
// Whether clockSlot holds a clock; changed only under clockMutex.
std::atomic<bool>& clockIsSet() {
  static std::atomic<bool> set{false};
  return set;
}

CTime::Clock& clockSlot() {
  static CTime::Clock c;
  return c;
}

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's algorithm).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last and lets one formula give the day
  // of the year. For 1970-01-01 y becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097
  // + 135080 - 719468 is 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int& y, int& m, int& d) {
  z += 719468;
  // The inverse of daysFromCivil: 146097 days make one 400-year era. Negative z is shifted first
  // because division truncates towards zero, and doe must stay within 0 to 146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(static_cast<int64_t>(yoe) + era * 400 + (m <= 2));
}

// Rounds towards minus infinity: floorDiv(-1, 1000000) is -1, and floorMod gives 999999 to match.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
// The remainder that goes with floorDiv, computed without the product that
// overflows near INT64_MIN.
int64_t floorMod(int64_t a, int64_t b) {
  const int64_t r = a % b;
  return r != 0 && ((r < 0) != (b < 0)) ? r + b : r;
}

CTimeFields fieldsFromMicrosUTC(int64_t us) {
  CTimeFields f;
  // One microsecond before the epoch gives secs -1, micros 999999, days -1 and rem 86399, thus
  // 1969-12-31 23:59:59.999999.
  int64_t secs = floorDiv(us, 1000000);
  f.micros = static_cast<int>(floorMod(us, 1000000));
  int64_t days = floorDiv(secs, 86400);
  int64_t rem = secs - days * 86400;
  civilFromDays(days, f.year, f.month, f.day);
  f.hour = static_cast<int>(rem / 3600);
  f.minute = static_cast<int>(rem / 60 % 60);
  f.second = static_cast<int>(rem % 60);
  // 1970-01-01 was a Thursday (3 with Monday as 0).
  f.weekDay = static_cast<CTimeFields::WeekDay>(((days % 7) + 7 + 3) % 7);
  f.yearDay = static_cast<int>(days - daysFromCivil(f.year, 1, 1));
  return f;
}

// Seconds since the epoch of the fields read as UTC, normalising overflowed fields.
int64_t secondsOfFieldsUTC(const CTimeFields& f) {
  // Fields are ints of any value; in 64 bits none of these steps overflows.
  int64_t y = f.year, m = int64_t(f.month) - 1;
  // Month 14 of 2023 becomes February 2024, and month 0 of 2024 December 2023. The day is added as
  // an offset from the first, so day 0 is the last day of the month before.
  y += floorDiv(m, 12);
  m = floorMod(m, 12);
  int64_t days = daysFromCivil(y, static_cast<unsigned>(m + 1), 1) + (int64_t(f.day) - 1);
  return days * 86400 + int64_t(f.hour) * 3600 + int64_t(f.minute) * 60 + f.second;
}

// Seconds and microseconds as one time, saturated to the valid range; the
// product alone may overflow where the sum still fits.
CTime timeFromSeconds(int64_t seconds, int64_t micros) {
  const __int128 us = static_cast<__int128>(seconds) * 1000000 + micros;
  // kInvalid is reserved as a marker, so the largest result is one below it.
  if (us >= static_cast<__int128>(CTime::kInvalid)) return CTime::fromMicros(CTime::kInvalid - 1);
  if (us < static_cast<__int128>(INT64_MIN)) return CTime::fromMicros(INT64_MIN);
  return CTime::fromMicros(static_cast<int64_t>(us));
}

}  // namespace

// Without a test clock no lock is taken: a run asks for the time several
// times per file.
bool CTime::testClockNow(CTime& t) {
  // The flag only spares the lock. The clock may be taken away between this test and the copy,
  // which is why the copy is tested again.
  if (!clockIsSet().load(std::memory_order_acquire)) return false;
  Clock clock;
  {
    std::lock_guard lock(clockMutex());
    clock = clockSlot();
  }
  // Called outside the lock: a test clock may itself ask for the time.
  if (!clock) return false;
  t = clock();
  return true;
}

CTime CTime::now() {
  CTime t;
  if (testClockNow(t)) return t;
  using namespace std::chrono;
  return fromMicros(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
}

CTime CTime::coarseNow() {
  CTime t;
  if (testClockNow(t)) return t;
  timespec ts{};
  // The coarse clock is cheaper to read but advances only with the kernel tick; should it fail,
  // the precise one answers.
  if (::clock_gettime(CLOCK_REALTIME_COARSE, &ts) != 0) return now();
  return timeFromSeconds(ts.tv_sec, ts.tv_nsec / 1000);
}

void CTime::setClock(Clock clock) {
  std::lock_guard lock(clockMutex());
  clockIsSet().store(static_cast<bool>(clock), std::memory_order_release);
  clockSlot() = std::move(clock);
}

String CTime::toString() const {
  if (!isValid()) return "invalid";
  return CTimeFields::fromTimeUTC(*this).toISODateTime(6);
}

CTimeSpan CTimeSpan::fromTimeStringSeconds(const String& s) {
  auto parts = s.split(u':');
  if (parts.empty() || parts.size() > 3) throw CParseError("Not a time span: \"" + s + "\"");
  int64_t total = 0;
  for (const auto& p : parts) {
    int64_t v = parseInt64(p);
    // Each part shifts the earlier ones up by 60: "1:02:03" runs through 1, 62 and 3723. Parts are
    // not held below 60, so "1:90" is 150 seconds. The last limit keeps the total within 64 bits
    // once it is in microseconds.
    if (v < 0 || __builtin_mul_overflow(total, 60, &total) || __builtin_add_overflow(total, v, &total) ||
        total > INT64_MAX / 1000000)
      throw CParseError("Not a time span: \"" + s + "\"");
  }
  return fromSeconds(total);
}

String CTimeSpan::toStringHMS() const {
  if (!isValid()) return "invalid";
  // The fraction is cut off towards zero and the sign is printed apart, so -3725.9 seconds reads
  // "-1:02:05". Hours have no upper limit.
  int64_t s = m_us / 1000000;
  bool neg = s < 0;
  if (neg) s = -s;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s%lld:%02lld:%02lld", neg ? "-" : "", static_cast<long long>(s / 3600),
                static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60));
  return String(buf);
}

CTimeFields::CTimeFields(CTime t, int k) {
  if (!t.isValid()) setUnset();
  else *this = k == kindLocal ? fromTimeLocal(t) : fromTimeUTC(t);
}

CTimeFields CTimeFields::fromTimeUTC(CTime t) { return fieldsFromMicrosUTC(t.toMicros()); }

CTimeFields CTimeFields::fromTimeLocal(CTime t) {
  int64_t us = t.toMicros();
  time_t secs = static_cast<time_t>(floorDiv(us, 1000000));
  struct tm tm {};
  localtime_r(&secs, &tm);
  CTimeFields f;
  f.year = tm.tm_year + 1900;
  f.month = tm.tm_mon + 1;
  f.day = tm.tm_mday;
  f.hour = tm.tm_hour;
  f.minute = tm.tm_min;
  f.second = tm.tm_sec;
  f.micros = static_cast<int>(floorMod(us, 1000000));
  // tm_wday counts from Sunday as 0, WeekDay from Monday: Sunday becomes (0 + 6) % 7 = 6.
  f.weekDay = static_cast<WeekDay>((tm.tm_wday + 6) % 7);
  f.yearDay = tm.tm_yday;
  f.isDST = tm.tm_isdst > 0;
  f.utcOffsetMinutes = static_cast<int>(tm.tm_gmtoff / 60);
  f.kind = kindLocal;
  return f;
}

CTime CTimeFields::toTimeUTC() const {
  return timeFromSeconds(secondsOfFieldsUTC(*this), micros);
}

CTime CTimeFields::toTimeLocal() const {
  // Zone offsets change at most once within a day of any wall time, so the
  // offsets a day before and after give the only two readings.
  const int64_t wall = secondsOfFieldsUTC(*this);
  auto offsetAt = [](int64_t s) {
    time_t t = static_cast<time_t>(s);
    struct tm tm {};
    localtime_r(&t, &tm);
    return static_cast<int64_t>(tm.tm_gmtoff);
  };
  const int64_t before = offsetAt(wall - 86400), after = offsetAt(wall + 86400);
  // A reading holds only if the offset in force at that instant is the one used to get it. Where
  // clocks go from +1 to +2 at 02:00, wall time 02:30 fits neither; t1 is 01:30 UTC, shown as
  // 03:30. When they go back at 03:00, both fit, and 00:30 UTC wins over 01:30 UTC.
  const int64_t t1 = wall - before, t2 = wall - after;
  const bool ok1 = offsetAt(t1) == before, ok2 = offsetAt(t2) == after;
  int64_t candidate;
  if (ok1 && ok2) candidate = std::min(t1, t2);  // ambiguous hour: the earlier instant
  else if (ok1) candidate = t1;
  else if (ok2) candidate = t2;
  else candidate = t1;  // in a gap: read with the old offset, which lands past the gap
  return timeFromSeconds(candidate, micros);
}

int CTimeFields::getLocalDeltaMinutesToUTC(CTime t) { return fromTimeLocal(t).utcOffsetMinutes; }

void CTimeFields::setDate(int y, int mo, int d) {
  unset = false;
  year = y;
  month = mo;
  day = d;
  // For a date that does not exist the fields are still stored, but weekDay and yearDay keep their
  // former values.
  if (mo >= 1 && mo <= 12 && d >= 1 && d <= daysInMonth(y, mo)) {
    const int64_t days = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
    weekDay = static_cast<WeekDay>(((days % 7) + 7 + 3) % 7);
    yearDay = static_cast<int>(days - daysFromCivil(y, 1, 1));
  }
}

void CTimeFields::setTime(int h, int mi, int s) {
  unset = false;
  hour = h;
  minute = mi;
  second = s;
}

void CTimeFields::setTimeClampToValid(int h, int mi, int s) { setTime(std::clamp(h, 0, 23), std::clamp(mi, 0, 59), std::clamp(s, 0, 59)); }

void CTimeFields::setDayClampToValidForMonth(int d) {
  // daysInMonth is 0 for a bad month, and std::clamp needs its upper bound to be no less than the
  // lower.
  setDate(year, month, std::clamp(d, 1, std::max(1, daysInMonth(year, month))));
}

void CTimeFields::setFractSecond(double fraction) {
  // Rounds to the nearest microsecond, yet never reaches a full second, which would have to carry
  // into the other fields.
  micros = static_cast<int>(std::clamp(fraction, 0.0, 0.999999) * 1e6 + 0.5);
  if (micros > 999999) micros = 999999;
}

void CTimeFields::addLocalCalendarDays(int days) {
  int y, m, d;
  // Counts calendar days, not spans of 24 hours, so the time of day stays the same across a clock
  // change.
  civilFromDays(daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) + days, y, m, d);
  setDate(y, m, d);
}

void CTimeFields::addMonthsAndClampDayToValid(int months) {
  // Months are counted from year 0. 2024-01-31 plus 1 gives 24289, thus year 2024, month 2, and
  // the day is clamped to 29. Minus 1 gives 24287, and rounding down yields December 2023.
  const int64_t total = int64_t(year) * 12 + (month - 1) + months;
  const int y = static_cast<int>(floorDiv(total, 12));
  const int m = static_cast<int>(total - int64_t(y) * 12) + 1;
  setDate(y, m, std::clamp(day, 1, daysInMonth(y, m)));
}

int CTimeFields::calcCalendarDaysElapsedSince(const CTimeFields& other) const {
  return static_cast<int>(daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) -
                          daysFromCivil(other.year, static_cast<unsigned>(other.month), static_cast<unsigned>(other.day)));
}

int CTimeFields::calcMonthsElapsedSince(const CTimeFields& other) const {
  // Days are ignored: from 31 January to 1 February counts as one month.
  const int64_t months = (int64_t(year) - other.year) * 12 + (int64_t(month) - other.month);
  return static_cast<int>(std::clamp<int64_t>(months, INT32_MIN, INT32_MAX));
}

String CTimeFields::toISODateTime(int fractionDigits) const {
  char buf[80];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", year, month, day, hour, minute, second);
  const int digits = std::clamp(fractionDigits, 0, 6);
  if (digits > 0) {
    int frac = micros;
    for (int k = digits; k < 6; ++k) frac /= 10;  // truncated, never rounded up into the next second
    n += std::snprintf(buf + n, sizeof buf - n, ".%0*d", digits, frac);
  }
  // Local fields in a zone with offset 0 end in "Z" as well.
  if (utcOffsetMinutes == 0) {
    std::snprintf(buf + n, sizeof buf - n, "Z");
  } else {
    int o = utcOffsetMinutes < 0 ? -utcOffsetMinutes : utcOffsetMinutes;
    std::snprintf(buf + n, sizeof buf - n, "%c%02d:%02d", utcOffsetMinutes < 0 ? '-' : '+', o / 60, o % 60);
  }
  return String(buf);
}

CTimeFields CTimeFields::parseISODateTime(const String& text) {
  std::string s = text.toLatin1();
  auto fail = [&]() -> CTimeFields { throw CParseError("Not an ISO date and time: \"" + text + "\""); };
  size_t i = 0;
  auto num = [&](size_t digits) {
    if (i + digits > s.size()) fail();
    int v = 0;
    for (size_t k = 0; k < digits; ++k, ++i) {
      if (s[i] < '0' || s[i] > '9') fail();
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  auto expect = [&](char c) {
    if (i >= s.size() || s[i] != c) fail();
    ++i;
  };
  CTimeFields f;
  f.year = num(4); expect('-'); f.month = num(2); expect('-'); f.day = num(2);
  if (i < s.size() && (s[i] == 'T' || s[i] == ' ')) ++i; else fail();
  f.hour = num(2); expect(':'); f.minute = num(2); expect(':'); f.second = num(2);
  // Second 60 is let in for leap seconds; the conversion below carries it into the next minute.
  if (f.month < 1 || f.month > 12 || f.day < 1 || f.day > daysInMonth(f.year, f.month) || f.hour > 23 ||
      f.minute > 59 || f.second > 60)
    fail();
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    int64_t frac = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits after the sixth are read but dropped. Shorter fractions are scaled up below: ".5"
      // becomes 500000.
      if (i - start < 6) frac = frac * 10 + (s[i] - '0');
      ++i;
    }
    if (i == start) fail();
    for (size_t k = i - start; k < 6; ++k) frac *= 10;
    f.micros = static_cast<int>(frac);
  }
  int64_t offset = 0;
  if (i < s.size()) {
    if (s[i] == 'Z') {
      ++i;
    } else if (s[i] == '+' || s[i] == '-') {
      int sign = s[i] == '-' ? -1 : 1;
      ++i;
      int oh = num(2);
      // The colon is optional, so "+0200" reads like "+02:00".
      if (i < s.size() && s[i] == ':') ++i;
      int om = num(2);
      offset = sign * (oh * 60 + om);
    } else {
      fail();
    }
  }
  if (i != s.size()) fail();
  // The offset is subtracted to reach UTC: 12:00:00+02:00 is 10:00:00Z. Text without a zone is
  // taken as UTC, and the result has UTC fields whatever the zone was.
  return fromTimeUTC(CTime::fromMicros((secondsOfFieldsUTC(f) - offset * 60) * 1000000 + f.micros));
}

String CTimeFields::getWeekDayName(int weekDay) {
  static const char* names[] = {"monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday"};
  // Index 0 is Monday; a number out of range also gives Monday instead of reading past the table.
  return String(names[(weekDay >= 0 && weekDay <= 6) ? weekDay : 0]);
}

String CTimeFields::getLocalWeekDayName(int weekDay) {
  static const char* names[] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
  return String(names[(weekDay >= 0 && weekDay <= 6) ? weekDay : 0]);
}

bool CTimeFields::isLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int CTimeFields::daysInMonth(int y, int m) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Callers rely on 0 for a bad month: no day passes the range check then.
  if (m < 1 || m > 12) return 0;
  return m == 2 && isLeapYear(y) ? 29 : days[m - 1];
}

}  // namespace basq
