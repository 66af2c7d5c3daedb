#pragma once
// The identity under which the service framework installs the backup
// service, from the product configuration.

#include "basq/Path.h"
#include "snlx/DaemonInfo.h"

namespace strx {

// The service's identity from the product configuration, with the program.
basq::P<snlx::CDaemonInfo> makeBackupDaemonInfo(const basq::TPathImpl<basq::CWindowsPathTraits>& exePath);

}  // namespace strx
