#include "strx/BackupPlanStatusCheckerFactory.h"

#include "strx/FileCopyBackuperBootStrapper.h"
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
    case backupFormatImageVDKE:
      throw basq::CNotImplementedError("Status checker of backup format '" + backupFormatToString(format) + "' (" +
                                       basq::toString(static_cast<int>(format)) + ")");
  }
  throw CUnknownBackupPlanTypeError(planID);
}

basq::P<IBackupPlanStatusChecker> CBackupPlanStatusCheckerFactory::createChecker(const IBackupPlanBase& plan) {
  return createChecker(plan.getID(), plan.getBackupFormat(),
                       basq::TPathImpl<basq::CWindowsPathTraits>(plan.getControlFolder()));
}

}  // namespace strx
