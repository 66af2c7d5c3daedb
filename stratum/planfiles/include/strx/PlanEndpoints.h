#pragma once
// The IPC endpoints of a plan, under the application ID for paths:
// "backup_status_" + plan ID (the status server of a running backup) and
// "blk_" + plan ID (the plan's block switch, on while any client holds a
// connection). A plan ID that cannot be a name is a CBadPathError.

#include "basq/IPC.h"

namespace strx {

basq::CIPCAddress getBackupStatusIPCAddress(const basq::String& planID);
basq::CIPCAddress getBlockSwitchIPCAddress(const basq::String& planID);

}  // namespace strx
