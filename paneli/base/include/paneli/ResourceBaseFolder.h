#pragma once
// The folder below which a program's resources lie, where the program sets
// it at start-up. It is kept in the windowless library so that a process
// without a user interface (the API program) sets it without loading the
// widgets; the resource manager reads it once, when it is made.

#include "basq/Path.h"
#include "basq/String.h"

namespace paneli {

// Empty until set.
basq::String& resourceBaseFolderOverride();
// Must come before the resource manager's first use; later calls change
// nothing there.
void setResourceBaseFolder(const basq::TPathImpl<basq::CWindowsPathTraits>& folder);

}  // namespace paneli
