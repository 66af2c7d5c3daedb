#pragma once
// The machine root folder ($WINSIM_ROOT), where IPC endpoints, the power
// switch and the product's accounts live beside the machine description.

#include "basq/String.h"

namespace basq::detail {

String getMachineRootFolder();
// Creates every missing folder of path with the mode; existing ones stay.
void makeFolders(const String& path, unsigned mode);

}  // namespace basq::detail
