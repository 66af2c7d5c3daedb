#pragma once
// Facts about the machine. The product is a Windows program: on this
// platform it reports itself as a current 64-bit desktop Windows where a
// caller branches on Windows versions, and the host's kernel otherwise.

#include <vector>

#include "basq/String.h"

namespace basq {

class CSystemInfo {
 public:
  static bool is64Bit();
  static bool isServerOS() { return false; }
  static bool isWindowsVistaOrHigher() { return true; }
  static bool isWindowsServer2003OrHigher() { return true; }
  // "linux".
  static String getOSType();
  // Major, minor and build of the running kernel ("6.1.0" gives 6, 1, 0).
  static std::vector<int> getOSVersion();
  static String getComputerName();
  // From the process locale; empty where the locale has none.
  static String getUserDefaultCurrencyISO4217();
};

}  // namespace basq
