#pragma once
// The controller that activates and deactivates plans by working in the
// service's plan folder itself (which needs the service user's rights):
// it writes or deletes the plan file, keeps the plan's "installed" marker,
// and asks the running service to reload that one plan. A service that is
// not running finds the folder as left here when it next loads its plans.

#include "strx/BackupDaemonControllerBase.h"

namespace strx {

class CBackupDaemonController_Admin : public CBackupDaemonControllerBase {
 public:
  explicit CBackupDaemonController_Admin(const CConfiguration* configuration)
      : CBackupDaemonControllerBase(configuration) {}

  bool isDaemonOk() override { return true; }
  // The window is not used.
  basq::P<IBackupPlanStatusChecker> activateBackupPlan(const IBackupPlanBase* plan, wxWindow* parent) override;
  void deactivateBackupPlan(const basq::String& planID, const WindowsPath& controlFolder, wxWindow* parent) override;
  // A reload the service cannot take is logged and passed over.
  basq::P<IBackupPlanStatusChecker> activateBackupPlanAdmin(const IBackupPlanBase* plan) override;
  // An empty control folder is read from the plan file before it goes.
  void deactivateBackupPlanAdmin(const basq::String& planID, const WindowsPath& controlFolder) override;
};

basq::P<IBackupDaemonController> createBackupDaemonController_Admin(const CConfiguration* configuration);

}  // namespace strx
