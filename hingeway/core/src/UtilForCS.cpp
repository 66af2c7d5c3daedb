#include "hgwy/UtilForCS.h"

#include "basq/Path.h"
#include "hgwy/ApiCoreHelpers.h"
#include "hgwy/PlanConverter.h"
#include "strx/BackupPlan.h"
#include "wirekit/NetPaths.h"

namespace hgwy {

std::string UtilForCS::convertNetDrivePathToHostBased(const std::string& path) {
  using WindowsPath = basq::TPathImpl<basq::CWindowsPathTraits>;
  const WindowsPath unc = wirekit::convertWindowsNetPathToUNCRoot(WindowsPath(basq::String(std::string_view(path))));
  return basq::CWindowsPathTraits::toAPIPath(unc).toUTF8();
}

std::string UtilForCS::convertNetDriveUriToHostBased(const std::string& uri) {
  return toHostBasedUri(basq::CURI(basq::String(std::string_view(uri)))).toString(false).toUTF8();
}

std::shared_ptr<Ziza::Plan> UtilForCS::convertPlanToStrxAndBack(const std::shared_ptr<Ziza::Plan>& plan,
                                                                const basq::CURI& storageUri) {
  const basq::P<strx::IBackupPlanBase> enginePlan =
      toEnginePlanForStorageUrl(*plan, storageUri.toString(true).toUTF8(), basq::String());
  return toApiPlan(enginePlan.get(), plan->getSourceUriLogins());
}

}  // namespace hgwy
