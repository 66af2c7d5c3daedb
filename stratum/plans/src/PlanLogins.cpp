#include "strx/PlanLogins.h"

#include "basq/Path.h"
#include "strx/PlanSources.h"
#include "strx/SecretFiles.h"

namespace strx {

using basq::CURI;
using basq::String;

void getRootURIsNeedingLoginForPlanSources(std::set<String>& rootURIs, const IBackupPlanBase* plan) {
  std::set<String> netRoots;
  getWindowsNetRootsFromPlanSources(netRoots, plan);
  for (const String& text : netRoots) {
    SecretsFolder path(text);
    if (basq::CWindowsPathTraits::pathNeedsToBeNormalizedToBeValid(text))
      path = SecretsFolder(basq::CWindowsPathTraits::normalize(text));
    rootURIs.insert(CURI(path, false).toNormalized().toString(true));
  }
}

void getRootURIsNeedingLoginForLocationAndPlan(std::set<String>& rootURIs, const IBackupLocation* location,
                                               const IBackupPlanBase* plan) {
  getRootURIsNeedingLoginForPlanSources(rootURIs, plan);
  CURI locationRoot = getRootURINeedingLoginFromLocation(location);
  if (!locationRoot.isEmpty()) rootURIs.insert(locationRoot.toString(true));
}

basq::P<basq::CFileSystemLoginManager> getSourceLoginsForPlan(const IBackupPlanBase* plan) {
  std::set<String> roots;
  getRootURIsNeedingLoginForPlanSources(roots, plan);
  return createLoginManagerWithStoredLoginsForRootUris(roots, SecretsFolder(plan->getControlFolder()));
}

basq::P<basq::CFileSystemLoginManager> getLoginsForLocationAndPlan(const IBackupLocation* location,
                                                                   const IBackupPlanBase* plan) {
  std::set<String> roots;
  getRootURIsNeedingLoginForLocationAndPlan(roots, location, plan);
  return createLoginManagerWithStoredLoginsForRootUris(roots, SecretsFolder(plan->getControlFolder()));
}

}  // namespace strx
