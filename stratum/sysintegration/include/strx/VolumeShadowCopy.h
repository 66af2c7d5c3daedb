#pragma once
// Volume snapshots of a run's source volumes, made on a thread of their own
// and held until the shadow copy is told to stop.
//
// Here a snapshot is taken of directory-backed volumes only (devices.ini
// "folder=", or a drive of drives.ini that the device table does not list),
// and the snapshot of such a volume is its live tree, read through the same
// paths. Disk- and image-backed volumes cannot be snapshotted.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "basq/Array.h"
#include "basq/Signal.h"
#include "basq/Thread.h"
#include "basq/Volume.h"
#include "strx/VolumeInterfaces.h"

namespace strx {

// The snapshot of the stand-in. Its test controls make the next creations
// fail, make a creation run until its abort checker gives up, or make the
// tear-down log an error.
class CVolumeSnapshot : public basq::CBase, public virtual IVolumeSnapshot {
 public:
  CVolumeSnapshot(IAbortChecker* abortChecker, bool persistent);
  ~CVolumeSnapshot() override;

  // False for a volume that cannot be snapshotted (or is not there); with
  // optional false such a volume is a CError instead.
  bool addVolume(const basq::CVolumeID& volume, bool optional) override;
  bool tryAddVolumeByRoot(const CWindowsPath& root, bool optional, basq::CVolumeID* outID) override;
  // Throws when the abort checker gives up; CBadStateError when made twice.
  void make(IAbortChecker* abortChecker) override;
  basq::String getSetID() override { return m_setID; }
  bool isPersistent() override { return m_persistent; }
  // The root itself for a volume of the set (the live tree); empty else.
  CWindowsPath tryGetShadowVolumeRootFromVolumeRoot(const CWindowsPath& volumeRoot) override;
  basq::String getShadowVolumeDevicePath(const basq::CVolumeID& volume) override;
  void setFakeErrorInTearDown() override { m_fakeTearDownError = true; }
  void setFakeSnapshotTimeout() override { m_fakeTimeout = true; }
  void setFakeSnapshotErrorsLeft(int count) override { m_fakeErrorsLeft = count; }
  // make takes this long (unless its abort checker gives up first).
  void setFakeMakeDelay(int64_t millis) { m_fakeDelayMillis = millis; }

  bool isMade() const { return m_made; }
  const basq::TArray<basq::CVolumeID>& getVolumes() const { return m_volumes; }

 private:
  bool addInfo(const basq::P<basq::COnDemandVolumeInfo>& info, bool optional, const basq::String& what);
  basq::String m_setID;
  bool m_persistent;
  bool m_made = false;
  bool m_fakeTearDownError = false;
  bool m_fakeTimeout = false;
  int m_fakeErrorsLeft = 0;
  int64_t m_fakeDelayMillis = 0;
  basq::TArray<basq::CVolumeID> m_volumes;
  basq::TArray<CWindowsPath> m_roots;  // every mount point of the volumes
};

class CVolumeSnapshotFactory : public basq::CBase, public virtual IVolumeSnapshotFactory {
 public:
  CVolumeSnapshotFactory() = default;
  basq::P<IVolumeSnapshot> createSnapshot(IAbortChecker* abortChecker, bool persistent) override;
};

// Limits how many shadow copies are being created at one time (one by
// default). A slot is held for as long as the returned object lives.
class CVolumeShadowCopySlotManager : public basq::CBase {
 public:
  explicit CVolumeShadowCopySlotManager(int slotCount = 1) : m_free(slotCount) {}

  static basq::P<CVolumeShadowCopySlotManager> get();

  // Null when no slot came free within the time-out (negative: no limit)
  // or when `aborted` answered true (asked every 50 ms).
  basq::P<IVolumeShadowCopySlot> tryGetSlot(int64_t timeoutMillis, const std::function<bool()>& aborted);
  int getFreeSlotCount() const;

 private:
  class CSlot;
  void releaseSlot();
  mutable std::mutex m_mutex;
  std::condition_variable m_cond;
  int m_free;
};

class CVolumeShadowCopy : public basq::CBase {
 public:
  struct InputVolume {
    basq::CVolumeID id;
    // A volume that may be missing from the set without failing it.
    bool optional = false;
  };

  // Starts the thread "strx.volumeShadowCopy": it takes a slot, makes the
  // snapshot set, lets go of the slot and holds the set until signalStop.
  CVolumeShadowCopy(const basq::TArray<basq::String>& volumeRoots, bool persistent,
                    const basq::TArray<InputVolume>& volumes, bool skipUnsnapshottableVolumes,
                    int64_t createTimeLimitMillis, int64_t createTimeLimitAfterStopMillis, int64_t slotTimeLimitMillis,
                    bool destroyDetached, IVolumeSnapshotFactory* factory, CVolumeShadowCopySlotManager* slotManager);
  // Without destroyDetached waits for the thread (which removes the set).
  ~CVolumeShadowCopy() override;

  // True once the creation ended, successfully or not.
  bool waitCreateFinished(int64_t timeoutMillis);
  bool wasCreateSuccessful() const;
  // Why the creation failed; null while it runs or when it succeeded.
  basq::PC<basq::CError> getCreateError() const;
  // The set once made; null before and after a failure.
  basq::P<IVolumeSnapshot> getSnapshot() const;

  // Gives up a creation that has not finished.
  void signalAbortCreate();
  // The creation time limit shortens; the set is removed once made.
  void signalStop();
  // Waits for the thread to end; false on time-out.
  bool waitStopped(int64_t timeoutMillis);

 private:
  class CShared;
  class CWorker;
  basq::P<CShared> m_shared;
  basq::P<CWorker> m_thread;
  bool m_destroyDetached;
};

}  // namespace strx
