/*
 * Builds a plan's IPC addresses from the application's path ID, a fixed prefix and the checked
 * plan ID: 'p1' gives 'backup_status_p1' and 'blk_p1'.
 */
#include "strx/PlanEndpoints.h"

#include "strx/AppConfig.h"
#include "strx/DefaultFolders.h"

namespace strx {

namespace {
basq::CIPCAddress planAddress(const char* prefix, const basq::String& planID) {
  checkPlanIDUsableAsName(planID);
  return basq::CIPCAddress(CAppConfig::get()->getIDForPaths(), prefix + planID, true);
}
}  // namespace

basq::CIPCAddress getBackupStatusIPCAddress(const basq::String& planID) {
  return planAddress("backup_status_", planID);
}

basq::CIPCAddress getBlockSwitchIPCAddress(const basq::String& planID) { return planAddress("blk_", planID); }

}  // namespace strx
