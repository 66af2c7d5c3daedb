// The core's operations that start long tasks.

#include "basq/Error.h"
#include "hgwy/ApiCore.h"
#include "hgwy/BackupAndShutdownTask.h"
#include "hgwy/ConnectionErrors.h"
#include "strx/BackupDaemonController.h"

namespace hgwy {

std::shared_ptr<LongTask> ApiCore::beginBackupAndShutdown(const std::list<basq::String>& planIds) {
  return withConnectionErrors(
      [&]() -> std::shared_ptr<LongTask> { return std::make_shared<BackupAndShutdownTask>(m_serviceController.get(), planIds); });
}

}  // namespace hgwy
