// The core's factories of the status clients the interface polls: the
// service's status and one plan's.

#include "hgwy/ApiCore.h"
#include "hgwy/ConnectionErrors.h"
#include "hgwy/StatusClients.h"
#include "strx/BackupOptionsBase.h"
#include "strx/BackupPlanStatusChecker.h"
#include "strx/BackupPlanStatusCheckerFactory.h"
#include "strx/PlanInterfaces.h"
#include "strx/ServiceConfiguration.h"

namespace hgwy {

using basq::P;
using basq::String;

std::shared_ptr<BackupServiceStatusReceiver> ApiCore::createServiceStatusReceiver() {
  return std::make_shared<BackupServiceStatusReceiver>(m_configuration->getDaemonStatusIPCAddress());
}

std::shared_ptr<PlanStatusChecker> ApiCore::createPlanStatusChecker(const std::string& planId) {
  return withConnectionErrors([&] {
    P<strx::IBackupPlanBase> plan = findPlan(String(planId));
    P<strx::IBackupPlanStatusChecker> checker = strx::CBackupPlanStatusCheckerFactory::createChecker(*plan);
    const bool verify = static_cast<const strx::IBackupPlanBase&>(*plan).getOptionsBase()->getAutoVerifyAfterBackup();
    return std::make_shared<PlanStatusChecker>(checker.get(), verify);
  });
}

}  // namespace hgwy
