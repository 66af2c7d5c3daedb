#pragma once
// The network logins a plan's run needs: for the shares its sources lie on
// and for its location, taken from its control folder.

#include <set>

#include "basq/FileSystemLogin.h"
#include "basq/String.h"
#include "strx/PlanInterfaces.h"

namespace strx {

// Adds the roots of the network shares the plan's sources lie on.
void getRootURIsNeedingLoginForPlanSources(std::set<basq::String>& rootURIs, const IBackupPlanBase* plan);
// The same, then the location's root when it has one.
void getRootURIsNeedingLoginForLocationAndPlan(std::set<basq::String>& rootURIs, const IBackupLocation* location,
                                               const IBackupPlanBase* plan);
// The logins for those roots, from the plan's control folder.
basq::P<basq::CFileSystemLoginManager> getSourceLoginsForPlan(const IBackupPlanBase* plan);
basq::P<basq::CFileSystemLoginManager> getLoginsForLocationAndPlan(const IBackupLocation* location,
                                                                   const IBackupPlanBase* plan);
}  // namespace strx
