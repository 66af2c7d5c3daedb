#include "strx/BackupPlanStatusCheckerFactory.h"

#include "strx/FileCopyBackuperBootStrapper.h"
#include "strx/ImageBackupPlanController.h"
#include "strx/PlanControlErrors.h"

namespace strx {

basq::P<IBackupPlanStatusChecker> CBackupPlanStatusCheckerFactory::createChecker(
    const basq::String& planID, BackupFormat format, const basq::TPathImpl<basq::CWindowsPathTraits>& controlFolder) {
  switch (format) {
    case backupFormatStandard: return new CBackupPlanStatusChecker(planID, controlFolder, format);
    case backupFormatFileCopy:
    case backupFormatFileZIP: return new CFileCopyBackupPlanStatusChecker(planID, controlFolder);
    case backupFormatImage:
    case backupFormatImageGrist:
    case backupFormatImageVDKE: return new CImageBackupPlanStatusChecker(planID, controlFolder);
  }
  throw CUnknownBackupPlanTypeError(planID);
}

basq::P<IBackupPlanStatusChecker> CBackupPlanStatusCheckerFactory::createChecker(const IBackupPlanBase& plan) {
  return createChecker(plan.getID(), plan.getBackupFormat(),
                       basq::TPathImpl<basq::CWindowsPathTraits>(plan.getControlFolder()));
}

}  // namespace strx
