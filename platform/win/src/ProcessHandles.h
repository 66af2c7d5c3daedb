#pragma once
// Process handles share CloseHandle with file handles.

#include "win/FileApi.h"

namespace win {

// True when handle was a process handle (now closed).
bool closeProcessHandle(HANDLE handle);

}  // namespace win
