#pragma once
// Network share paths by their text.

#include "basq/Path.h"

namespace wirekit {

using WindowsPath = basq::TPathImpl<basq::CWindowsPathTraits>;

// "\\host\share" for a path on a share ("\\host\share\x",
// "\\?\UNC\host\share\x", or a drive mapped to a share); empty otherwise.
WindowsPath getWindowsUNCNetRoot(const WindowsPath& path);
bool isWindowsUNCNetPath(const WindowsPath& path);
// The UNC form of a path on a drive mapped to a share; other paths as
// they are.
WindowsPath convertWindowsNetPathToUNCRoot(const WindowsPath& path);

}  // namespace wirekit
