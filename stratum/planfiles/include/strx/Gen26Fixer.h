#pragma once
// Plans of file-system locations registered with a storage folder whose
// name is not the plan ID, while the storage lies in the folder named after
// the plan ID beside it. The plan controller tries that fallback when the
// registered folder is not ready; once an activation through it succeeded,
// the service rewrites the plan's file with the corrected location.

#include "basq/Path.h"
#include "strx/PlanInterfaces.h"
#include "strx/StorageInterfaces.h"

namespace strx {

class CGen26Fixer : public basq::CBase {
 public:
  explicit CGen26Fixer(const basq::TPathImpl<basq::CWindowsPathTraits>& planFolder);

  // The folder named after the plan ID in the same parent; null when the
  // location's folder already has that name. The location must be a
  // CFileSystemBackupLocation (basq::CCastError); a plan ID that cannot be
  // a name is a CBadPathError.
  static basq::P<IBackupLocation> getFallbackLocationIfNecessary(IBackupLocation* location,
                                                                 const basq::String& planID);
  // Rewrites the plan file of the plan folder with the fallback location,
  // replacing it whole. Null (and the file unchanged) when the file is
  // missing or anything fails; every failure is logged, none thrown.
  basq::P<IBackupPlanBase> permanentlyFixPlanForWhichFallbackWasSuccessful(const basq::String& planID);

 private:
  basq::TPathImpl<basq::CWindowsPathTraits> m_planFolder;
};

}  // namespace strx
