#pragma once
// The backup service's status as the control programs print it: its state
// and why it pauses in words, and its active plan.

#include <string>

#include "strx/BackupDaemonStateManager.h"
#include "strx/BackupDaemonStatus.h"

namespace strxtools {

// "service: paused (paused by a user), active plan 'plan-a'".
inline std::string serviceStatusLine(const strx::CBackupDaemonStatus& status) {
  const int32_t state = status.getState();
  std::string line = "service: ";
  line += state == 0   ? "running"
          : state == 1 ? "pausing"
          : state == 2 ? "paused"
                       : "in state " + std::to_string(state);
  using M = strx::CBackupDaemonStateManager;
  const std::pair<uint32_t, const char*> reasons[] = {
      {M::pausedByClient, "paused by a user"},
      {M::pausedByStealth, "the computer is in use"},
      {M::pausedByComputerSleep, "the computer sleeps or has just woken up"},
  };
  std::string why;
  uint32_t left = status.getPauseReasons();
  for (const auto& [bit, text] : reasons)
    if (left & bit) {
      why += (why.empty() ? "" : ", ") + std::string(text);
      left &= ~bit;
    }
  if (left) why += (why.empty() ? "" : ", ") + std::string("other reasons ") + std::to_string(left);
  if (!why.empty()) line += " (" + why + ")";
  const std::string plan = status.getActivePlanID().toUTF8();
  return line + (plan.empty() ? ", no active plan" : ", active plan '" + plan + "'");
}

}  // namespace strxtools
