#pragma once
// Picks the status checker of a plan by its backup format, so that other
// processes read a plan's stored status without its controller.

#include "basq/Path.h"
#include "strx/BackupPlanStatusChecker.h"
#include "strx/EngineEnums.h"
#include "strx/PlanInterfaces.h"

namespace strx {

class CBackupPlanStatusCheckerFactory {
 public:
  // The standard format gets CBackupPlanStatusChecker, the file-copy formats
  // CFileCopyBackupPlanStatusChecker, the image formats
  // CImageBackupPlanStatusChecker; any other value is
  // CUnknownBackupPlanTypeError naming the plan.
  static basq::P<IBackupPlanStatusChecker> createChecker(const basq::String& planID, BackupFormat format,
                                                         const basq::TPathImpl<basq::CWindowsPathTraits>& controlFolder);
  static basq::P<IBackupPlanStatusChecker> createChecker(const IBackupPlanBase& plan);
};

}  // namespace strx
