#pragma once
// The top-level windows of the machine, from windows.ini: one section per
// window, in the order EnumWindows reports them.
//   [window.<handle>]   handle: a number other than 0
//   pid=1234            the process that owns it
//   visible=1           (1 by default)
//   rect=0,0,800,600    left,top,right,bottom; without one GetWindowRect fails
// A missing file is a desktop without windows.

#include <cstdint>

#include "win/FileApi.h"

namespace win {

struct HWND__;
using HWND = HWND__*;
using LPARAM = intptr_t;
using WNDENUMPROC = BOOL (*)(HWND window, LPARAM lParam);

struct RECT {
  int32_t left = 0, top = 0, right = 0, bottom = 0;
};

// Calls back for each window until the call-back answers 0.
BOOL EnumWindows(WNDENUMPROC callback, LPARAM lParam);
// The owner's thread id (the process id here; 0 for an unknown window).
uint32_t GetWindowThreadProcessId(HWND window, uint32_t* processId);
BOOL IsWindowVisible(HWND window);
BOOL GetWindowRect(HWND window, RECT* rect);

}  // namespace win
