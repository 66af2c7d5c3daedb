#pragma once
// A service controller client for tests: counts its calls, runs a check
// the test gives (what must hold when the service would be asked) and can
// fail like the IPC exchange does.

#include <atomic>
#include <functional>

#include "basq/Error.h"
#include "strx/BackupDaemonController.h"

namespace strxtest {

class CFakeBackupDaemonController : public basq::CBase, public virtual strx::IBackupDaemonController {
 public:
  std::atomic<int> stopBackupCalls{0};
  std::function<void()> onStopBackup;  // runs first when set
  basq::P<basq::CError> failure;       // thrown when set

  void stopBackupIfNecessary() override {
    ++stopBackupCalls;
    if (onStopBackup) onStopBackup();
    if (failure) failure->throwClone();
  }
};

}  // namespace strxtest
