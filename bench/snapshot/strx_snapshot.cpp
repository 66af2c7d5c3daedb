// Makes one shadow copy set of the volume at ROOT with the engine's VSS
// requester and ends it again, printing how long each took:
//   strx_snapshot ROOT   ->  "make SECONDS" and "release SECONDS"
#include <chrono>
#include <cstdio>

#include "basq/Error.h"
#include "strx/AbortCheckers.h"
#include "strx/WindowsVSSSnapshotServer2003.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s ROOT\n", argv[0]);
    return 2;
  }
  try {
    using clock = std::chrono::steady_clock;
    basq::P<strx::IAbortChecker> checker(new strx::CAbortCheckerWithSignalsAndTimeouts(nullptr, -1, nullptr, -1));
    const auto start = clock::now();
    basq::P<strx::IVolumeSnapshot> snapshot = strx::newWindowsVSSSnapshotServer2003(checker, false);
    if (!snapshot->addVolumeByRoot(strx::CWindowsPath(basq::String::fromUTF8(argv[1])), false, nullptr)) {
      std::fprintf(stderr, "no volume at %s\n", argv[1]);
      return 1;
    }
    snapshot->make(checker);
    const auto made = clock::now();
    snapshot = nullptr;
    const auto released = clock::now();
    std::printf("make %.6f\nrelease %.6f\n", std::chrono::duration<double>(made - start).count(),
                std::chrono::duration<double>(released - made).count());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "strx_snapshot: %s\n", e.what());
    return 1;
  }
}
