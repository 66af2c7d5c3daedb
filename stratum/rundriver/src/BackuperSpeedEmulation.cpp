// Compiled with -ffp-contract=off and without -ffast-math (CMakeLists.txt):
// the result for 1000 items is 3090 only when every step rounds as an IEEE
// double, in this order.
#include <algorithm>
#include <cmath>

#include "strx/Backuper.h"

namespace strx {

int CBackuper::calcPreGen6FolderBackupSpeedEmulationWaitTime(int itemCount) {
  const double n = itemCount;
  double c = 0;
  // The older generation's wait per folder, with the factors the speed emulation gives.
  if (n > 0) c = std::max(0.0, std::log10(n * 0.177827941003892) / 0.0125);
  const double sum = std::max(0.0, n * 0.39 + 10) + std::max(0.0, c + 10) + n * 2.5;
  return static_cast<int>(std::trunc(sum));
}

}  // namespace strx
