#pragma once
// A snapshot factory whose snapshots succeed, take a while, run into their
// time limit or fail, as a test sets it. Its "shadow" of a volume is the
// live volume under its "\\.\Volume{...}" device name, so reads through it
// see the live files. Needs the sysintegration headers: only the tests of
// that folder and of those above it include it.

#include <atomic>
#include <cstdint>

#include "basq/Error.h"
#include "basq/Map.h"
#include "basq/Thread.h"
#include "basq/UniqueID.h"
#include "strx/EngineErrors.h"
#include "strx/VolumeShadowCopy.h"

namespace strxtest {

class CScriptedSnapshot : public basq::CBase, public virtual strx::IVolumeSnapshot {
 public:
  CScriptedSnapshot(bool persistent, int failures, bool timeOut, int64_t delayMillis)
      : m_persistent(persistent), m_failures(failures), m_timeOut(timeOut), m_delayMillis(delayMillis) {}

  bool addVolume(const basq::CVolumeID& volume, bool optional) override {
    m_volumes.set(volume.getWindowsVolumeName(), optional);
    return true;
  }
  bool addVolumeByRoot(const strx::CWindowsPath& root, bool optional, basq::CVolumeID* outID) override {
    if (outID) *outID = basq::CVolumeID();
    basq::CVolumeID id;
    try {
      id = basq::COnDemandVolumeInfo::fromRoot(root)->getID();
    } catch (const basq::CError&) {
      return false;
    }
    addVolume(id, optional);
    if (outID) *outID = id;
    return true;
  }
  void make(strx::IAbortChecker* checker) override {
    if (m_failures > 0) {
      --m_failures;
      throw basq::CError(u"Volume Shadow Copy: creating the snapshot set failed (fake error).", u"vss", 2);
    }
    const basq::CTime start = basq::CTime::now();
    basq::String reason;
    while (m_timeOut || (basq::CTime::now() - start).toMillis() < m_delayMillis) {
      if (checker && checker->shouldAbort(&reason))
        throw strx::CVolumeSnapshotError(strx::CVolumeSnapshotError::creationAborted,
                                         basq::CProps{{"abortReason", reason}});
      basq::CThread::sleep(10);
    }
    m_setID = basq::CUniqueID::newID().toString();
    m_made = true;
  }
  basq::String getSetID() override { return m_setID; }
  bool isPersistent() override { return m_persistent; }
  strx::CWindowsPath getShadowRoot(const strx::CWindowsPath& root) override {
    return strx::CWindowsPath(getShadowDevicePath(basq::COnDemandVolumeInfo::fromRoot(root)->getID()) + u"\\");
  }
  basq::String getShadowDevicePath(const basq::CVolumeID& volume) override {
    const basq::String name = volume.getWindowsVolumeName();
    if (!m_made || !m_volumes.find(name)) return basq::String();
    // "\\?\Volume{...}\" as "\\.\Volume{...}": the same volume, another name.
    return u"\\\\.\\" + name.substr(4, name.length() - 5);
  }
  void simulateTearDownFailure() override {}
  void simulateDoSnapshotSetTimeout() override { m_timeOut = true; }
  void simulateDoSnapshotSetFailures(int count) override { m_failures = count; }

 private:
  bool m_persistent;
  int m_failures;
  bool m_timeOut;
  int64_t m_delayMillis;
  bool m_made = false;
  basq::String m_setID;
  basq::TMap<basq::String, bool> m_volumes;
};

class CScriptedSnapshotFactory : public basq::CBase, public virtual strx::IVolumeSnapshotFactory {
 public:
  enum Mode { succeed, delay, timeOut, fail };

  explicit CScriptedSnapshotFactory(Mode mode = succeed, int64_t delayMillis = 0)
      : mode(mode), delayMillis(delayMillis) {}

  basq::P<strx::IVolumeSnapshot> createSnapshot(strx::IAbortChecker*, bool persistent) override {
    ++created;
    return basq::P<strx::IVolumeSnapshot>(
        new CScriptedSnapshot(persistent, mode == fail ? 1 : 0, mode == timeOut, mode == delay ? delayMillis : 0));
  }

  Mode mode;
  int64_t delayMillis;
  std::atomic<int> created{0};
};

}  // namespace strxtest
