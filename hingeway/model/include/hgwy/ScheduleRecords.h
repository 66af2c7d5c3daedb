#pragma once
// When a plan runs: a schedule of daily, weekly and monthly entries, and
// the start when the plan's storage drive is connected. No ranges are
// checked: any hour or day of month is kept as given.

#include "hgwy/Enums.h"
#include "hgwy/Record.h"

namespace Ziza {

#define ZIZA_SCHEDULE_MONTHLY_PARAMS_FIELDS(F) F(get, std::int32_t, dayOfMonth, DayOfMonth)

class ScheduleMonthlyParams {
  ZIZA_RECORD(ScheduleMonthlyParams, ZIZA_SCHEDULE_MONTHLY_PARAMS_FIELDS)
};

#define ZIZA_SCHEDULE_WEEKLY_PARAMS_FIELDS(F) F(get, ScheduleWeekDay, weekDay, WeekDay)

class ScheduleWeeklyParams {
  ZIZA_RECORD(ScheduleWeeklyParams, ZIZA_SCHEDULE_WEEKLY_PARAMS_FIELDS)
};

// An entry carries both detail records whatever its type.
#define ZIZA_SCHEDULE_ENTRY_FIELDS(F)                             \
  F(get, ScheduleEntryType, entryType, EntryType)                 \
  F(get, std::int32_t, hour, Hour)                                \
  F(get, std::int32_t, minute, Minute)                            \
  F(get, std::int32_t, second, Second)                            \
  F(get, std::int32_t, stepSize, StepSize)                        \
  F(get, ScheduleMonthlyParams, monthlyParams, MonthlyParams)     \
  F(get, ScheduleWeeklyParams, weeklyParams, WeeklyParams)

class ScheduleEntry {
  ZIZA_RECORD(ScheduleEntry, ZIZA_SCHEDULE_ENTRY_FIELDS)
};

using ScheduleEntryList = List<ScheduleEntry>;

// enableTime is ISO 8601; empty for none.
#define ZIZA_SCHEDULE_FIELDS(F)                 \
  F(get, std::string, enableTime, EnableTime)   \
  F(get, ScheduleEntryList, entries, Entries)

class Schedule {
  ZIZA_RECORD(Schedule, ZIZA_SCHEDULE_FIELDS)
};

#define ZIZA_START_ON_DRIVE_CONNECT_PARAMS_FIELDS(F) \
  F(is, bool, shutdownAfterBackupAllowed, ShutdownAfterBackupAllowed)

class StartOnDriveConnectParams {
  ZIZA_RECORD(StartOnDriveConnectParams, ZIZA_START_ON_DRIVE_CONNECT_PARAMS_FIELDS)
};

}  // namespace Ziza
