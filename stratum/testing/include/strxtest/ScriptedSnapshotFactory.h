#pragma once
// A snapshot factory whose snapshots succeed, take a while, run into their
// time limit or fail, as a test sets it. Needs the sysintegration headers:
// only the tests of that folder and of those above it include it.

#include <atomic>
#include <cstdint>

#include "strx/VolumeShadowCopy.h"

namespace strxtest {

class CScriptedSnapshotFactory : public basq::CBase, public virtual strx::IVolumeSnapshotFactory {
 public:
  enum Mode { succeed, delay, timeOut, fail };

  explicit CScriptedSnapshotFactory(Mode mode = succeed, int64_t delayMillis = 0)
      : mode(mode), delayMillis(delayMillis) {}

  basq::P<strx::IVolumeSnapshot> createSnapshot(strx::IAbortChecker* abortChecker, bool persistent) override {
    ++created;
    basq::P<strx::CVolumeSnapshot> snapshot(new strx::CVolumeSnapshot(abortChecker, persistent));
    switch (mode) {
      case succeed: break;
      case delay: snapshot->setFakeMakeDelay(delayMillis); break;
      case timeOut: snapshot->setFakeSnapshotTimeout(); break;
      case fail: snapshot->setFakeSnapshotErrorsLeft(1); break;
    }
    last = snapshot;
    return snapshot;
  }

  Mode mode;
  int64_t delayMillis;
  std::atomic<int> created{0};
  basq::P<strx::CVolumeSnapshot> last;
};

}  // namespace strxtest
