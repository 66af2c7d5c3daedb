#include "strx/Schedule.h"

#include <algorithm>

#include "basq/Error.h"
#include "strx/RecordStreams.h"
#include "strx/StreamCounts.h"

namespace strx {

namespace {

using basq::CTime;
using Fields = basq::CTimeFields;

int64_t secondsOfDay(const Fields& f) { return int64_t(f.hour) * 3600 + int64_t(f.minute) * 60 + f.second; }

// Far beyond any real schedule; keeps the calendar arithmetic of a
// hand-edited step size within the range of a time.
constexpr int kMaxStep = 10000;

int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The occurrences of one entry as local wall-clock fields. Candidates are
// found on the calendar first; their converted times then decide, because a
// start in a daylight-saving gap or in a clamped day of a short month can
// land on the other side of the asked time than its fields suggest.
class COccurrences {
 public:
  COccurrences(const CScheduleEntry& entry, const Fields& enable)
      : m_entry(entry),
        m_enable(enable),
        m_step(std::clamp(entry.getOccurrenceStepSize(), 1, kMaxStep)),
        m_time(int64_t(entry.getHour()) * 3600 + int64_t(entry.getMinute()) * 60 + entry.getSecond()) {
    const int type = entry.getType();
    if (type < CScheduleEntry::daily || type > CScheduleEntry::monthly)
      throw basq::CError("Internal error: invalid schedule entry type: " + basq::toString(type), basq::String(), -1);
  }

  // A weekly entry on no weekday never fires.
  bool canFire() const {
    return m_entry.getType() != CScheduleEntry::weekly ||
           (m_entry.getWeekDay() >= Fields::monday && m_entry.getWeekDay() <= Fields::sunday);
  }

  Fields atEntryTime(const Fields& day) const {
    Fields c = day;
    c.setTimeClampToValid(m_entry.getHour(), m_entry.getMinute(), m_entry.getSecond());
    c.setFractSecond(0.0);
    return c;
  }

  // Moves by whole periods (days, weeks or months) along the calendar.
  void move(Fields& c, int periods) const {
    switch (m_entry.getType()) {
      case CScheduleEntry::daily: c.addLocalCalendarDays(periods); break;
      case CScheduleEntry::weekly: c.addLocalCalendarDays(7 * periods); break;
      default:
        c.addMonthsAndClampDayToValid(periods);
        c.setDayClampToValidForMonth(m_entry.getDayOfMonth());
        break;
    }
  }

  // How many periods c lies past the last occurrence of the step grid.
  int gridRemainder(const Fields& c) const {
    int64_t k;
    if (m_entry.getType() == CScheduleEntry::monthly)
      k = c.calcMonthsElapsedSince(m_enable);
    else if (m_entry.getType() == CScheduleEntry::weekly)
      k = floorDiv(c.calcCalendarDaysElapsedSince(m_enable), 7);
    else
      k = c.calcCalendarDaysElapsedSince(m_enable);
    return static_cast<int>(k - floorDiv(k, m_step) * m_step);
  }

  // The first occurrence whose time is strictly after `from`.
  Fields firstAfter(const Fields& from, CTime fromTime) const {
    const int64_t s = secondsOfDay(from);
    Fields c = atEntryTime(from);
    switch (m_entry.getType()) {
      case CScheduleEntry::daily:
        if (s >= m_time) c.addLocalCalendarDays(1);
        break;
      case CScheduleEntry::weekly:
        if (from.weekDay != m_entry.getWeekDay() || s >= m_time) {
          do c.addLocalCalendarDays(1);
          while (c.weekDay != m_entry.getWeekDay());
        }
        break;
      default: {
        const int d = from.day, want = m_entry.getDayOfMonth();
        if (d > want || (d == want && s >= m_time)) c.addMonthsAndClampDayToValid(1);
        c.setDayClampToValidForMonth(want);
        break;
      }
    }
    if (const int r = gridRemainder(c); r > 0) move(c, m_step - r);
    while (c.toTime() <= fromTime) move(c, m_step);
    // The occurrence before may have moved past `from` on conversion.
    Fields before = c;
    move(before, -m_step);
    return before.toTime() > fromTime ? before : c;
  }

  // The last occurrence whose time is at or before `now`.
  Fields lastAtOrBefore(const Fields& now, CTime nowTime) const {
    const int64_t s = secondsOfDay(now);
    Fields c = atEntryTime(now);
    switch (m_entry.getType()) {
      case CScheduleEntry::daily:
        if (s < m_time) c.addLocalCalendarDays(-1);
        break;
      case CScheduleEntry::weekly:
        if (now.weekDay != m_entry.getWeekDay() || s < m_time) {
          do c.addLocalCalendarDays(-1);
          while (c.weekDay != m_entry.getWeekDay());
        }
        break;
      default: {
        const int d = now.day, want = m_entry.getDayOfMonth();
        if (want > d || (want == d && m_time > s)) c.addMonthsAndClampDayToValid(-1);
        c.setDayClampToValidForMonth(want);
        break;
      }
    }
    if (const int r = gridRemainder(c); r > 0) move(c, -r);
    while (c.toTime() > nowTime) move(c, -m_step);
    // The occurrence after may have moved to or before `now` on conversion.
    Fields after = c;
    move(after, m_step);
    return after.toTime() <= nowTime ? after : c;
  }

 private:
  const CScheduleEntry& m_entry;
  const Fields& m_enable;
  const int m_step;
  const int64_t m_time;
};

}  // namespace

namespace {

// The best candidate over all entries: the earliest (later: the latest);
// on equal times the earlier entry stays.
template <class Pick>
bool bestOf(const basq::TArray<CScheduleEntry>& entries, const Fields& enable, bool later, Pick pick,
            Fields& result) {
  bool found = false;
  Fields best;
  CTime bestTime;
  for (const CScheduleEntry& entry : entries) {
    const COccurrences occurrences(entry, enable);
    if (!occurrences.canFire()) continue;
    Fields c;
    if (!pick(occurrences, c)) continue;
    const CTime t = c.toTime();
    if (!found || (later ? t > bestTime : t < bestTime)) {
      found = true;
      best = c;
      bestTime = t;
    }
  }
  if (found) result = best;
  return found;
}

bool asTime(bool found, const Fields& fields, CTime& result) {
  result = found ? fields.toTime() : CTime::invalid();
  return found;
}

}  // namespace

bool CSchedule::getNextLocalStartTime(basq::CTimeFields& result, CTime after) const {
  // An unset time sets no bound.
  CTime from = after.isValid() && (!m_enableTime.isValid() || after >= m_enableTime) ? after : m_enableTime;
  if (!from.isValid()) from = CTime::now();
  const Fields fromFields(from, Fields::kindLocal);
  return bestOf(
      m_entries, Fields(m_enableTime, Fields::kindLocal), false,
      [&](const COccurrences& o, Fields& c) {
        c = o.firstAfter(fromFields, from);
        return true;
      },
      result);
}

bool CSchedule::getNextStartTime(CTime& result, CTime after) const {
  Fields fields;
  return asTime(getNextLocalStartTime(fields, after), fields, result);
}

bool CSchedule::getMostRecentLocalStartTime(basq::CTimeFields& result, CTime now) const {
  if (!now.isValid()) return false;
  const Fields nowFields(now, Fields::kindLocal);
  return bestOf(
      m_entries, Fields(m_enableTime, Fields::kindLocal), true,
      [&](const COccurrences& o, Fields& c) {
        c = o.lastAtOrBefore(nowFields, now);
        return !m_enableTime.isValid() || c.toTime() >= m_enableTime;
      },
      result);
}

bool CSchedule::getMostRecentStartTime(CTime& result, CTime now) const {
  Fields fields;
  return asTime(getMostRecentLocalStartTime(fields, now), fields, result);
}

bool CSchedule::shouldStart(CTime lastStartTime, CTime now, const basq::CTimeSpan& tolerance) const {
  CTime mostRecent;
  if (!getMostRecentStartTime(mostRecent, now)) return false;
  if (lastStartTime.isValid() && lastStartTime >= mostRecent) return false;
  if (!tolerance.isValid()) return true;
  return now.toMicros() <= mostRecent.toMicros() + tolerance.toMicros();
}

void CScheduleEntry::store(basq::CDataOutStream& out) const {
  out.writeUInt8(1);
  for (int32_t v : {int32_t(m_type), m_hour, m_minute, m_second, int32_t(m_weekDay), m_dayOfMonth,
                    m_occurrenceStepSize})
    out.writeInt32(v);
}

void CScheduleEntry::load(basq::CDataInStream& in) {
  records::requireVersion(in, 1, "Invalid schedule entry data version.");
  int32_t v[7];
  for (int32_t& x : v) x = in.readInt32();
  *this = CScheduleEntry(static_cast<Type>(v[0]), v[1], v[2], v[3], static_cast<basq::CTimeFields::WeekDay>(v[4]),
                         v[5], v[6]);
}

void CSchedule::store(basq::CDataOutStream& out) const {
  out.writeUInt8(1);
  out.writeTime(m_enableTime);
  out.writeInt32(static_cast<int32_t>(m_entries.size()));
  for (const CScheduleEntry& e : m_entries) e.store(out);
}

void CSchedule::load(basq::CDataInStream& in) {
  records::requireVersion(in, 1, "Invalid schedule data version.");
  const basq::CTime enableTime = in.readTime();
  const int32_t count = readCheckedCount(in, CScheduleEntry::kStoredSize, "schedule");
  basq::TArray<CScheduleEntry> entries;
  for (int32_t i = 0; i < count; ++i)
    entries.emplace(CScheduleEntry::daily, 0, 0, 0, basq::CTimeFields::none, 0, 0).load(in);
  m_enableTime = enableTime;
  m_entries = std::move(entries);
}

}  // namespace strx
