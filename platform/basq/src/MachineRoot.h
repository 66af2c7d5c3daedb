#pragma once
// The machine root folder ($WINSIM_ROOT) as the base library sees it: the
// Windows stand-in above us owns its contents, but IPC endpoints and the
// power switch live under it too.

#include "basq/String.h"

namespace basq::detail {

String getMachineRootFolder();
// Creates every missing folder of path with the mode; existing ones stay.
void makeFolders(const String& path, unsigned mode);

}  // namespace basq::detail
