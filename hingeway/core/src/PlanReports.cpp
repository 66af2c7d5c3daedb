// The reports of a plan's runs, named towards the API by the short id of
// their folder, and which plans can be verified.

#include "basq/Error.h"
#include "basq/Files.h"
#include "hgwy/ApiCore.h"
#include "hgwy/ApiCoreHelpers.h"
#include "hgwy/ConnectionErrors.h"
#include "hgwy/UrlSafeShortId.h"
#include "hgwy/VerifyTask.h"
#include "strx/DefaultFolders.h"
#include "strx/PlanInterfaces.h"

namespace hgwy {

using basq::P;
using basq::String;

void ApiCore::deletePlanReport(const String& planId, const String& reportId) {
  withConnectionErrors([&] {
    P<strx::IBackupPlanBase> plan = findPlan(planId);
    const WindowsPath reports = strx::getPlanReportsFolder(WindowsPath(plan->getControlFolder()));
    const WindowsPath folder(decodeUrlSafeShortId(reportId));
    if (!isWithinFolder(reports, folder)) throw basq::CError(u"Invalid report id");
    for (const String& name : {strx::getDefaultReportFileName(), strx::getDefaultReportSummaryFileName()})
      basq::deleteFile(folder << name, true, 20, true);
    try {
      if (basq::folderExists(folder) && basq::isFolderEmpty(folder)) basq::deleteEmptyFolder(folder, true);
    } catch (const std::exception&) {
    }
  });
}

bool ApiCore::isVerifyPlanSupported(const String& planId) {
  return withConnectionErrors([&] { return isVerifiableBackupFormat(findPlan(planId)->getBackupFormat()); });
}

}  // namespace hgwy
