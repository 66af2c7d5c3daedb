#include "strx/VolumeFirstPass.h"

namespace strx {

CFirstPassPlan planFirstPass(CVolumeBackuper::PassType type, bool allowDeleteBeforeNext, int maxBackupsToKeep,
                             int desiredFullBackups) {
  CFirstPassPlan plan;
  if (type == CVolumeBackuper::PassTypeReverseIncremental) {
    plan.reportType = volumeBackupReverseIncremental;
  } else if (type < 0 || type > CVolumeBackuper::PassTypeReverseIncremental) {
    plan.knownType = false;
    return plan;
  }
  if (!allowDeleteBeforeNext) return plan;
  plan.pruneFirst = true;
  // The backup about to be written is one of those kept, and a full one
  // one of the full ones.
  plan.keep = maxBackupsToKeep;
  if (plan.keep >= 2) --plan.keep;
  plan.desired = desiredFullBackups;
  if (type != CVolumeBackuper::PassTypeReverseIncremental && plan.desired >= 2) --plan.desired;
  if (plan.keep < plan.desired && plan.desired != -1) plan.keep = plan.desired;
  return plan;
}

}  // namespace strx
