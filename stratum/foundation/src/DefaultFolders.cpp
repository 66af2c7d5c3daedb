#include "strx/DefaultFolders.h"

#include "basq/Error.h"
#include "basq/Files.h"
#include "basq/Process.h"
#include "basq/SystemPaths.h"
#include "strx/PlanInterfaces.h"

namespace strx {

using basq::String;

namespace {
constexpr int kOwnerOnlyFolderMode = 0700;
}

FolderPath getDefaultBackupDaemonControlFolder(const String& productID) {
  return basq::CSystemPaths(productID).getSharedAppStateFolder(false) << "control";
}

FolderPath getDefaultUserPlansParentFolder(const String& productID) {
  return basq::CSystemPaths(productID).getUserAppStateFolder(true) << "plans";
}

FolderPath getDefaultUserPlanFolder(const String& productID, const IBackupPlanBase* plan) {
  FolderPath folder = getPlanFolder(getDefaultUserPlansParentFolder(productID), plan);
  basq::ensureFolderExists(folder, kOwnerOnlyFolderMode);
  return folder;
}

FolderPath getDefaultUserPlanControlFolder(const String& productID, const IBackupPlanBase* plan,
                                           FolderPath* planFolder) {
  FolderPath folder = getDefaultUserPlanFolder(productID, plan);
  if (planFolder) *planFolder = folder;
  return getPlanControlFolder(folder);
}

void checkPlanIDUsableAsName(const String& planID) {
  bool usable = !planID.isEmpty() && planID != u"." && planID != u"..";
  for (char16_t c : planID)
    if (c < 0x20 || c == 0x7f || c == u'\\' || c == u'/' || c == u':') usable = false;
  if (!usable)
    throw basq::CBadPathError("A plan ID cannot be used as a name: '" + planID + "'", String(),
                              basq::CProps{{"planID", planID}});
}

FolderPath getPlanFolder(const FolderPath& parentFolder, const IBackupPlanBase* plan) {
  // The ID comes from a stored plan; as a folder name it must name one
  // entry inside the parent, never the parent itself, a way out or a path.
  const String id = plan->getID();
  checkPlanIDUsableAsName(id);
  if (!basq::CWindowsPathTraits::isValidComponent(id))
    throw basq::CBadPathError("A plan ID is not a valid folder name: '" + id + "'", parentFolder.toString(),
                              basq::CProps{{"planID", id}});
  return parentFolder << id;
}
FolderPath getPlanControlFolder(const FolderPath& planFolder) { return planFolder << "control"; }
FolderPath getPlanReportsFolder(const FolderPath& controlFolder) { return controlFolder << "reports"; }
FolderPath getDefaultReportsPath(const IBackupPlanBase* plan) {
  return getPlanReportsFolder(FolderPath(plan->getControlFolder()));
}
FolderPath getDefaultStructuredLogPath(const FolderPath& folder) { return folder << "structlog.txt"; }
FolderPath getDefaultStructuredLogPath(const IBackupPlanBase* plan) {
  return getDefaultStructuredLogPath(FolderPath(plan->getControlFolder()));
}

FolderPath getBackupDaemonLogFilePath(const FolderPath& logFolder, const String& kind) {
  String suffix = kind == u"daemon" ? String(u"_daemon") : kind == u"run" ? String(u"_run") : String(u"_control");
  return logFolder << ("backupDaemon" + suffix + ".xml");
}

String getDefaultReportFileName() { return "report.txt"; }
String getDefaultReportSummaryFileName() { return "summary.txt"; }

FolderPath getProductExecutableFolder() { return FolderPath(basq::CProcess::getOwnExecutablePath()).getParent(); }

String getProductExeSuffix() { return getProductExeSuffix(basq::CProcess::getOwnExecutablePath()); }

String getProductExeSuffix(const String& exePath) {
  String name = FolderPath(exePath).getName();
  size_t dash = name.find(u'-'), dot = name.find(u'.');
  if (dash == String::npos) return String();
  if (dot == String::npos || dot < dash)
    throw basq::CError("Unable to extract product exe suffix from exe name.", String(), -1,
                       basq::CProps{{"exePath", exePath}, {"exeName", name}});
  return name.substr(dash, dot - dash);
}

}  // namespace strx
