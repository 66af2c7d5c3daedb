#pragma once
// A plan's schedule: when it was enabled and entries that fire daily,
// weekly or monthly at a local time of day, optionally only every n-th
// time counted from the enable time. All calendar steps are taken on local
// wall-clock fields, so an entry keeps its time of day across daylight
// saving changes.

#include "basq/Array.h"
#include "basq/Base.h"
#include "basq/Stream.h"
#include "basq/Time.h"

namespace strx {

class CScheduleEntry : public basq::CBase {
 public:
  enum Type : int { daily = 0, weekly = 1, monthly = 2 };

  CScheduleEntry(Type type, int hour, int minute, int second, basq::CTimeFields::WeekDay weekDay, int dayOfMonth,
                 int occurrenceStepSize)
      : m_type(type),
        m_hour(hour),
        m_minute(minute),
        m_second(second),
        m_weekDay(weekDay),
        m_dayOfMonth(dayOfMonth),
        m_occurrenceStepSize(occurrenceStepSize) {}
  CScheduleEntry(const CScheduleEntry&) = default;
  CScheduleEntry(CScheduleEntry&&) = default;
  CScheduleEntry& operator=(const CScheduleEntry&) = default;
  CScheduleEntry& operator=(CScheduleEntry&&) = default;
  ~CScheduleEntry() override = default;

  Type getType() const { return m_type; }
  void setType(Type v) { m_type = v; }
  int getHour() const { return m_hour; }
  void setHour(int v) { m_hour = v; }
  int getMinute() const { return m_minute; }
  void setMinute(int v) { m_minute = v; }
  int getSecond() const { return m_second; }
  void setSecond(int v) { m_second = v; }
  // Used by weekly entries.
  basq::CTimeFields::WeekDay getWeekDay() const { return m_weekDay; }
  void setWeekDay(basq::CTimeFields::WeekDay v) { m_weekDay = v; }
  // Used by monthly entries.
  int getDayOfMonth() const { return m_dayOfMonth; }
  void setDayOfMonth(int v) { m_dayOfMonth = v; }
  int getOccurrenceStepSize() const { return m_occurrenceStepSize; }
  void setOccurrenceStepSize(int v) { m_occurrenceStepSize = v; }

  bool operator==(const CScheduleEntry& o) const {
    return m_type == o.m_type && m_hour == o.m_hour && m_minute == o.m_minute && m_second == o.m_second &&
           m_weekDay == o.m_weekDay && m_dayOfMonth == o.m_dayOfMonth &&
           m_occurrenceStepSize == o.m_occurrenceStepSize;
  }
  bool operator!=(const CScheduleEntry& o) const { return !(*this == o); }

  // Version byte 1, then the seven fields as int32 values.
  void store(basq::CDataOutStream& out) const;
  void load(basq::CDataInStream& in);
  static constexpr int64_t kStoredSize = 1 + 7 * 4;

 private:
  Type m_type;
  int32_t m_hour;
  int32_t m_minute;
  int32_t m_second;
  basq::CTimeFields::WeekDay m_weekDay;
  int32_t m_dayOfMonth;
  int32_t m_occurrenceStepSize;
};

class CSchedule : public basq::CBase {
 public:
  // Enabled now, without entries.
  CSchedule() : m_enableTime(basq::CTime::now()) {}
  CSchedule(const CSchedule&) = default;
  CSchedule(CSchedule&&) = default;
  CSchedule& operator=(const CSchedule&) = default;
  CSchedule& operator=(CSchedule&&) = default;
  ~CSchedule() override = default;

  basq::TArray<CScheduleEntry>& getEntries() { return m_entries; }
  const basq::TArray<CScheduleEntry>& getEntries() const { return m_entries; }
  basq::CTime getEnableTime() const { return m_enableTime; }
  void setEnableTime(const basq::CTime& t) { m_enableTime = t; }

  // The first start strictly after `after` (never before the enable time);
  // false without one, and `result` is then left alone.
  bool getNextLocalStartTime(basq::CTimeFields& result, basq::CTime after) const;
  // The same as a time; the invalid time when there is none.
  bool getNextStartTime(basq::CTime& result, basq::CTime after) const;
  // The latest start at or before `now` and not before the enable time.
  bool getMostRecentLocalStartTime(basq::CTimeFields& result, basq::CTime now) const;
  bool getMostRecentStartTime(basq::CTime& result, basq::CTime now) const;
  // Whether the most recent start is still to be served: not yet started
  // since, and (with a valid tolerance) at most `tolerance` ago.
  bool shouldStart(basq::CTime lastStartTime, basq::CTime now, const basq::CTimeSpan& tolerance) const;

  bool operator==(const CSchedule& o) const { return m_enableTime == o.m_enableTime && m_entries == o.m_entries; }
  bool operator!=(const CSchedule& o) const { return !(*this == o); }

  // Version byte 1, enable time, int32 entry count, the entries.
  void store(basq::CDataOutStream& out) const;
  void load(basq::CDataInStream& in);

 private:
  basq::CTime m_enableTime;
  basq::TArray<CScheduleEntry> m_entries;
};

}  // namespace strx
