#pragma once

#include <cstdint>

#include "strx/StructuredInfoLogEntry.h"

namespace strx {

// Marks a change of a run's state in the structured log: an info entry
// whose info code is the state's name, flushed right after it is written.
class CBackupStateLogEntry : public CStructuredInfoLogEntry {
 public:
  enum BackupState : int32_t {
    STARTED = 0,
    PAUSED = 1,
    RESUMED = 2,
    FINALIZED = 3,
    FINISHED = 4,
    ACTIVATING_START = 5,
    ACTIVATING_RESUME = 6,
    ABORTED = 7,
    VERIFIED = 8,
    UNKNOWN = -1,
  };

  CBackupStateLogEntry(BackupState state, basq::CTime time)
      : CStructuredInfoLogEntry(getBackupStateString(state), time, true), m_state(state) {}
  // Any info line; a code that names no state gives UNKNOWN.
  explicit CBackupStateLogEntry(const basq::String& line)
      : CStructuredInfoLogEntry(line, true), m_state(getBackupStateFromString(getInfoCode())) {}
  CBackupStateLogEntry(const CBackupStateLogEntry&) = default;
  CBackupStateLogEntry(CBackupStateLogEntry&&) = default;
  CBackupStateLogEntry& operator=(const CBackupStateLogEntry&) = default;
  CBackupStateLogEntry& operator=(CBackupStateLogEntry&&) = default;
  ~CBackupStateLogEntry() override = default;

  BackupState getBackupState() const { return m_state; }

 protected:
  // "UNKNOWN" for any value outside the known states.
  static basq::String getBackupStateString(BackupState state);
  static BackupState getBackupStateFromString(const basq::String& name);

 private:
  BackupState m_state;
};

}  // namespace strx
