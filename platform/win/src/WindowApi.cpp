/*
 * Answers window queries from the "window." sections of windows.ini under the machine root. The
 * file is read anew for each call and nothing is cached, so an edit shows at the next call, and
 * two calls in a row may see different windows.
 */
#include "win/WindowApi.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "win/Ini.h"
#include "win/MachineRoot.h"

namespace win {

namespace {

struct Window {
  uintptr_t handle = 0;
  uint32_t pid = 0;
  bool visible = true;
  bool hasRect = false;
  RECT rect;
};

std::vector<Window> readWindows() {
  const CIniFile ini = CIniFile::load(machineRootFile("windows.ini"));
  std::vector<Window> windows;
  for (const CIniFile::Section& section : ini.sections()) {
    if (section.name.rfind("window.", 0) != 0) continue;
    Window w;
    // Base 0 takes decimal and 0x numbers alike: "window.0x20" gives 32. A name without digits
    // gives 0 and is dropped.
    w.handle = std::strtoull(section.name.c_str() + 7, nullptr, 0);
    if (!w.handle) continue;
    w.pid = uint32_t(ini.getInt(section.name, "pid", 0));
    w.visible = ini.getBool(section.name, "visible", true);
    // Fewer than four numbers may leave rect partly filled, so hasRect must be checked before rect
    // is used.
    if (const auto rect = ini.get(section.name, "rect"))
      w.hasRect = std::sscanf(rect->c_str(), "%d,%d,%d,%d", &w.rect.left, &w.rect.top, &w.rect.right,
                              &w.rect.bottom) == 4;
    windows.push_back(w);
  }
  return windows;
}

bool find(HWND window, Window& out) {
  for (const Window& w : readWindows())
    if (w.handle == reinterpret_cast<uintptr_t>(window)) return out = w, true;
  return false;
}

}  // namespace

BOOL EnumWindows(WNDENUMPROC callback, LPARAM lParam) {
  // The loop runs over a list read before the first callback, so changes the callback makes to the
  // file do not disturb it.
  for (const Window& w : readWindows())
    if (!callback(reinterpret_cast<HWND>(w.handle), lParam)) break;
  return 1;
}

uint32_t GetWindowThreadProcessId(HWND window, uint32_t* processId) {
  Window w;
  const bool known = find(window, w);
  if (processId) *processId = known ? w.pid : 0;
  return known ? w.pid : 0;
}

BOOL IsWindowVisible(HWND window) {
  Window w;
  return find(window, w) && w.visible;
}

BOOL GetWindowRect(HWND window, RECT* rect) {
  Window w;
  if (!find(window, w) || !w.hasRect) return 0;
  *rect = w.rect;
  return 1;
}

}  // namespace win
