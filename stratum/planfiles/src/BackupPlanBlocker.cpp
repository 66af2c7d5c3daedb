#include "strx/BackupPlanBlocker.h"

#include "basq/Thread.h"
#include "strx/PlanEndpoints.h"

namespace strx {

CBackupPlanBlocker::CBackupPlanBlocker(const basq::String& planID, IBackupDaemonController* controller)
    : m_connection(new basq::CIPCClientConnection(getBlockSwitchIPCAddress(planID))) {
  // The controller notices a pressed switch on its next look.
  basq::CThread::sleep(1000);
  controller->stopBackupIfNecessary();
}

}  // namespace strx
