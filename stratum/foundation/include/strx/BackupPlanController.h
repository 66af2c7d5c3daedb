#pragma once
// The interface of a plan controller as other parts of the engine see it.
// Its operations come with plan control; the start triggers are stored by
// the plan status checkers and so are known here already.

#include <cstdint>

#include "basq/Base.h"

namespace strx {

class IBackupPlanController : public virtual basq::IBase {
 public:
  // What started a backup. Stored with each start time; readers do not
  // interpret it.
  enum BackupStartTrigger : int32_t {
    triggerNone = 0,
    triggerManual = 1,
    triggerSchedule = 2,
    triggerFolderChange = 3,
    triggerContinuation = 4,
    triggerDriveConnect = 5,
    triggerBackupAndShutdown = 6,
  };
};

}  // namespace strx
