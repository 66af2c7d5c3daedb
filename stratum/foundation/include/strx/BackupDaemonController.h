#pragma once
// How other processes drive the backup service; the service controller
// client implements it.

#include "basq/Base.h"

namespace strx {

class IBackupDaemonController : public virtual basq::IBase {
 public:
  // Asks the service to deactivate the active plan if it is blocked and
  // waits for its answer; errors of the exchange and an error answer are
  // thrown.
  virtual void stopBackupIfNecessary() = 0;
};

}  // namespace strx
