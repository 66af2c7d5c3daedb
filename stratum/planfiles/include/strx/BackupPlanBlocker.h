#pragma once
// Keeps a plan from backing up, from another process than the service, for
// as long as the blocker (or a copy of it) lives: it holds a connection to
// the plan's block switch and asks the service to deactivate the active
// plan if that is blocked.

#include "basq/IPC.h"
#include "strx/BackupDaemonController.h"

namespace strx {

class CBackupPlanBlocker : public basq::CBase {
 public:
  // Connects (errors pass, nothing is then blocked), waits one second so
  // the plan's controller sees the switch pressed, then calls the
  // controller's stopBackupIfNecessary; an error there releases the switch
  // and passes. The controller is not kept.
  CBackupPlanBlocker(const basq::String& planID, IBackupDaemonController* controller);
  // Copies hold the same connection; the block ends with the last holder.
  CBackupPlanBlocker(const CBackupPlanBlocker&) = default;
  CBackupPlanBlocker& operator=(const CBackupPlanBlocker&) = default;

 private:
  basq::P<basq::CIPCClientConnection> m_connection;
};

}  // namespace strx
