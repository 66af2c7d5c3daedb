#pragma once
// Facts about the machine. The product is a Windows program: on this
// platform it reports itself as a current 64-bit desktop Windows where a
// caller branches on Windows versions, and the host's kernel otherwise.

#include <string>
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

  // CPUs this process may keep busy: those of its affinity mask, fewer where
  // a cgroup's CPU quota (on its own group or one above) allows less, a
  // fraction rounded up; at least 1. What a default thread count is made of.
  static int usableCpuCount();
  // The same from given facts: the affinity mask's CPUs, and the texts of
  // /proc/self/mountinfo and /proc/self/cgroup naming the cgroup folders.
  static int usableCpuCount(int affinityCpus, const std::string& mountInfo, const std::string& selfCgroup);
};

}  // namespace basq
