#pragma once
// CWindowsHandle: owns a handle of the Windows file calls (win/FileApi.h)
// and closes it when it goes or is replaced.

#include <utility>

#include "win/FileApi.h"

namespace basq {

class CWindowsHandle {
 public:
  CWindowsHandle() = default;
  explicit CWindowsHandle(win::HANDLE handle) : m_handle(handle) {}
  ~CWindowsHandle() { close(); }
  CWindowsHandle(const CWindowsHandle&) = delete;
  CWindowsHandle& operator=(const CWindowsHandle&) = delete;
  CWindowsHandle(CWindowsHandle&& o) noexcept : m_handle(std::exchange(o.m_handle, win::INVALID_HANDLE_VALUE)) {}
  CWindowsHandle& operator=(CWindowsHandle&& o) noexcept {
    if (this != &o) reset(std::exchange(o.m_handle, win::INVALID_HANDLE_VALUE));
    return *this;
  }

  win::HANDLE get() const { return m_handle; }
  bool isValid() const { return m_handle != win::INVALID_HANDLE_VALUE && m_handle != nullptr; }
  // Closes the held handle first.
  void reset(win::HANDLE handle = win::INVALID_HANDLE_VALUE) {
    close();
    m_handle = handle;
  }
  // True when nothing was held or it closed cleanly.
  bool close() {
    if (!isValid()) return true;
    win::HANDLE h = std::exchange(m_handle, win::INVALID_HANDLE_VALUE);
    return win::CloseHandle(h) != 0;
  }

 private:
  win::HANDLE m_handle = win::INVALID_HANDLE_VALUE;
};

}  // namespace basq
