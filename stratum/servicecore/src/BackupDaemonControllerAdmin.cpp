#include "strx/BackupDaemonControllerAdmin.h"

#include "basq/Files.h"
#include "basq/Log.h"
#include "strx/BackupPlanStatusCheckerFactory.h"
#include "strx/PlanDocument.h"
#include "strx/PlanFiles.h"
#include "strx/PlanInterfaces.h"

namespace strx {

using basq::P;
using basq::String;

P<IBackupDaemonController> createBackupDaemonController_Admin(const CConfiguration* configuration) {
  return new CBackupDaemonController_Admin(configuration);
}

P<IBackupPlanStatusChecker> CBackupDaemonController_Admin::activateBackupPlan(const IBackupPlanBase* plan, wxWindow*) {
  return activateBackupPlanAdmin(plan);
}

void CBackupDaemonController_Admin::deactivateBackupPlan(const String& planID, const WindowsPath& controlFolder,
                                                         wxWindow*) {
  deactivateBackupPlanAdmin(planID, controlFolder);
}

P<IBackupPlanStatusChecker> CBackupDaemonController_Admin::activateBackupPlanAdmin(const IBackupPlanBase* plan) {
  basq::logInfo("Activating backup plan '" + plan->getID() + "'...");
  basq::logInfo("Storing plan in daemon plan folder.");
  saveBackupPlanToFileSystem(getActiveBackupPlanPath(plan).toString(), plan);
  basq::logInfo("Setting cached 'installed' flag.");
  try {
    setBackupPlanCachedInstalledFlag(WindowsPath(plan->getControlFolder()), true);
  } catch (const basq::CError& e) {
    basq::logError(e, "Error setting cached 'installed' flag during backup plan activation. Ignoring.");
  }
  basq::logInfo("Reloading plan.");
  try {
    reloadPlan(plan->getID());
  } catch (const basq::CError& e) {
    basq::logError(e, "Error reloading backup plan during backup plan activation. Ignoring.");
  }
  basq::logInfo("Finished activating backup plan.");
  return CBackupPlanStatusCheckerFactory::createChecker(*plan);
}

void CBackupDaemonController_Admin::deactivateBackupPlanAdmin(const String& planID, const WindowsPath& controlFolder) {
  basq::logInfo("Deactivating backup plan '" + planID + "'...");
  const WindowsPath planFile = getActiveBackupPlanPath(planID);
  WindowsPath folder = controlFolder;
  if (folder.toString().isEmpty()) {
    basq::logInfo("Plan control folder is unknown. Loading backup plan from daemon plan folder.");
    try {
      if (basq::fileExists(planFile)) {
        P<IBackupPlanBase> plan = loadBackupPlanFromFileSystem(planFile.toString(), kNoLoadWarnings, kPlanMustExist);
        if (plan) folder = WindowsPath(plan->getControlFolder());
      }
    } catch (const basq::CError& e) {
      basq::logError(e, "Error loading existing backup plan from daemon plan folder. Ignoring.");
    }
  }
  basq::logInfo("Deleting plan file from daemon plan folder.");
  basq::deleteFile(getActiveBackupPlanPath(planID), basq::kIgnoreNotFound, basq::kStateFileRetries,
                   basq::kClearReadOnly);
  basq::logInfo("Reloading plans.");
  try {
    reloadPlan(planID);
  } catch (const basq::CError& e) {
    basq::logError(e, "Error reloading backup plans during backup plan deactivation. Ignoring.");
  }
  if (folder.toString().isEmpty()) {
    basq::logWarning(
        "Plan control folder is unknown or does not exist. Not updating cached 'installed' flag during plan "
        "deactivation.");
  } else {
    basq::logInfo("Clearing cached 'installed' flag.");
    try {
      setBackupPlanCachedInstalledFlag(folder, false);
    } catch (const basq::CError& e) {
      basq::logError(e, "Error unsetting cached 'installed' flag during backup plan deactivation. Ignoring.");
    }
  }
  basq::logInfo("Finished deactivating backup plan.");
}

}  // namespace strx
