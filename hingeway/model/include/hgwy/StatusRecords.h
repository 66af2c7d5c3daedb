#pragma once
// What the API program shows about the backup service and long operations:
// the service's status with its pause reasons, and timed log lines. Times
// are whole seconds since 1970-01-01 00:00 UTC, 0 for none.

#include "hgwy/Enums.h"
#include "hgwy/Record.h"

namespace Ziza {

// Several reasons can hold at once; none true means none is known.
#define ZIZA_BACKUP_SERVICE_PAUSE_REASONS_FIELDS(F) \
  F(is, bool, pausedByClient, PausedByClient)       \
  F(is, bool, stealth, Stealth)                     \
  F(is, bool, computerSleep, ComputerSleep)

class BackupServicePauseReasons {
  ZIZA_RECORD(BackupServicePauseReasons, ZIZA_BACKUP_SERVICE_PAUSE_REASONS_FIELDS)
};

// activePlanId is empty while no backup runs; the shutdown time is 0 and
// shutdownAbortId empty while no automatic shutdown is pending.
#define ZIZA_BACKUP_SERVICE_STATUS_FIELDS(F)                                           \
  F(get, BackupServiceState, state, State)                                             \
  F(get, BackupServicePauseReasons, pauseReasons, PauseReasons)                        \
  F(get, std::string, activePlanId, ActivePlanId)                                      \
  F(get, std::int64_t, automaticComputerShutdownTime, AutomaticComputerShutdownTime)   \
  F(get, std::string, shutdownAbortId, ShutdownAbortId)

class BackupServiceStatus {
  ZIZA_RECORD(BackupServiceStatus, ZIZA_BACKUP_SERVICE_STATUS_FIELDS)
};

#define ZIZA_LOG_ENTRY_FIELDS(F)                \
  F(get, std::int64_t, unixTime, UnixTime)      \
  F(get, std::string, text, Text)

class LogEntry {
  ZIZA_RECORD(LogEntry, ZIZA_LOG_ENTRY_FIELDS)
};

using LogEntryList = SharedList<LogEntry>;

}  // namespace Ziza
