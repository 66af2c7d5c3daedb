#include "strx/BackupStateLogEntry.h"

#include <iterator>

namespace strx {

namespace {

const char* const kStateNames[] = {"STARTED",         "PAUSED",           "RESUMED",
                                   "FINALIZED",       "FINISHED",         "ACTIVATING-START",
                                   "ACTIVATING-RESUME", "ABORTED",        "VERIFIED"};

}  // namespace

basq::String CBackupStateLogEntry::getBackupStateString(BackupState state) {
  int32_t value = state;
  if (value < 0 || value >= static_cast<int32_t>(std::size(kStateNames))) return basq::String("UNKNOWN");
  return basq::String(kStateNames[value]);
}

CBackupStateLogEntry::BackupState CBackupStateLogEntry::getBackupStateFromString(const basq::String& name) {
  for (size_t i = 0; i < std::size(kStateNames); ++i)
    if (name == basq::String(kStateNames[i])) return static_cast<BackupState>(i);
  return UNKNOWN;
}

}  // namespace strx
