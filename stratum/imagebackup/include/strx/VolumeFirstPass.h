#pragma once
// What a volume's first pass decides before anything is written: the
// volume's type in the report, and whether its old revisions are pruned
// first and with which limits. planFirstPass touches nothing; the image
// backuper logs, prunes and writes.

#include "strx/EngineEnums.h"
#include "strx/VolumeBackuper.h"

namespace strx {

struct CFirstPassPlan {
  bool knownType = true;  // false: a pass type no report type stands for
  VolumeBackupType reportType = volumeBackupFull;
  // With the versioning that allows a delete before the next backup: the
  // room for this one is made before it is written.
  bool pruneFirst = false;
  int keep = -1;     // backups to keep
  int desired = -1;  // desired full backups
};

CFirstPassPlan planFirstPass(CVolumeBackuper::PassType type, bool allowDeleteBeforeNext, int maxBackupsToKeep,
                             int desiredFullBackups);

}  // namespace strx
