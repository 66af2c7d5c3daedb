#pragma once
// One snapshot set of a list of volumes, made on a thread of its own
// ("strx.volumeShadowCopy") and kept until its owner lets it go.
//
// The thread takes a slot of the slot manager, has the factory make a
// snapshot object, adds the volumes, makes the set, publishes the path and
// volume ID mappers, signals that creation is finished and waits for the
// destroy signal; then it drops the snapshot object (which ends the set) and
// gives the slot back. A root the snapshot would not add is, when allowed,
// left out and mapped to itself, so paths below it are read live.
//
// The running thread holds a reference of its own. When the owners' last
// reference goes while it runs, the set is destroyed in the background
// (destroyDetachedOnRelease) or waited for.

#include "basq/Array.h"
#include "basq/Error.h"
#include "basq/Map.h"
#include "basq/Mutex.h"
#include "basq/Signal.h"
#include "basq/Thread.h"
#include "basq/Volume.h"
#include "strx/ShadowPathMapper.h"
#include "strx/ShadowVolumeIDMapper.h"
#include "strx/VolumeInterfaces.h"
#include "strx/VolumeShadowCopySlotManager.h"

namespace strx {

class CVolumeShadowCopyCreationAbortedError : public basq::CError {
 public:
  CVolumeShadowCopyCreationAbortedError() : basq::CError(u"Volume shadow copy creation was aborted") {}
  BASQ_ERROR_CLONE(CVolumeShadowCopyCreationAbortedError)
};

// What an added volume's shadow device allows: a mapping, leaving out an
// optional volume the set did not take, or an internal error.
enum class ShadowDeviceVerdict { map, leaveOut, implausible };
ShadowDeviceVerdict judgeShadowDevice(const basq::String& shadowDevice, const basq::String& originalDevice,
                                      bool optional);

class CVolumeShadowCopy : public basq::CThread {
 public:
  struct InputVolume {
    basq::CVolumeID volumeID;  // of the Windows volume name kind
    bool optional = false;     // the set may leave it out
  };

  // The limits both run drivers give, so a hung writer cannot hold a run: 7
  // minutes to create the snapshots, 30 s once a stop is signalled, 8 minutes
  // to get a slot.
  static constexpr int kCreateTimeoutMillis = 420000;
  static constexpr int kCreateTimeoutAfterStopMillis = 30000;
  static constexpr int kSlotTimeoutMillis = 480000;
  // A copy whose last holder lets go while its thread still runs is
  // destroyed by that thread when it ends.
  static constexpr bool kDestroyDetachedOnRelease = true;

  // Starts the thread; creation goes on there. Time-outs in milliseconds.
  CVolumeShadowCopy(const basq::TArray<basq::String>& volumeRoots, bool persistent,
                    const basq::TArray<InputVolume>& inputVolumes, bool ignoreUnsnapshottableVolumes,
                    int createTimeoutMillis, int createTimeoutAfterStopMillis, int slotTimeoutMillis,
                    bool destroyDetachedOnRelease, IVolumeSnapshotFactory* snapshotFactory,
                    CVolumeShadowCopySlotManager* slotManager);

  // True once creation has ended, successfully or not (-1: no limit). After
  // a failure, throwThreadError gives the error that ended it.
  bool waitCreateFinished(int timeoutMillis);
  bool wasCreateSuccessful() const;
  void throwThreadError() const;

  basq::String getSetID() const;
  bool isPersistent() const;
  // Null outside the life of a successful set.
  basq::P<CShadowPathMapper> getPathMapper() const;
  basq::P<CShadowVolumeIDMapper> getVolumeIDMapper() const;

  void signalAbortCreate();
  void signalDestroy();
  bool waitDestroyFinished(int timeoutMillis);
  // The set is ended by its thread, which nobody waits for.
  void destroyDetached();
  // Ends every state at once: the slot wait and the make abort, creation
  // switches to its short time-out and a made set is destroyed.
  void signalStop() override;

  void addRef() const override;
  void release() const override;

 protected:
  void deleteThis() const override;
  void runImpl() override;
  void onRunFinished() override;
  void cleanup();

 private:
  // The volumes the snapshot took, each with the root it was added by
  // (empty for one added by its ID).
  using AddedVolumes = basq::TArray<std::pair<basq::CVolumeID, CWindowsPath>>;

  void createAndPublish();
  // Ends the creation unless such volumes may be left out.
  void notSnapshottable(const basq::String& what) const;
  void addVolumes(AddedVolumes& added, basq::TArray<basq::String>& refused);
  void publishMaps(const AddedVolumes& added, const basq::TArray<basq::String>& refused);
  void onOwnersGone() const;

  basq::P<IVolumeSnapshotFactory> m_snapshotFactory;
  basq::P<CVolumeShadowCopySlotManager> m_slotManager;
  basq::TArray<basq::String> m_volumeRoots;
  basq::TArray<InputVolume> m_inputVolumes;
  bool m_ignoreUnsnapshottableVolumes;
  bool m_persistentRequested;
  int m_createTimeoutMillis, m_createTimeoutAfterStopMillis, m_slotTimeoutMillis;
  mutable std::atomic<bool> m_destroyDetachedOnRelease;
  basq::P<IVolumeSnapshot> m_snapshot;  // the thread's own
  basq::P<basq::CSignal> m_createFinishedSignal, m_abortCreateSignal, m_destroySignal, m_destroyFinishedSignal,
      m_stopSignal;
  std::atomic<bool> m_constructing{true};
  mutable std::atomic<bool> m_owned{false};  // an owner has taken a reference

  mutable basq::CMutex m_mutex;
  basq::P<CShadowPathMapper> m_pathMapper GUARDED_BY(m_mutex);
  basq::P<CShadowVolumeIDMapper> m_volumeIDMapper GUARDED_BY(m_mutex);
  basq::String m_setID GUARDED_BY(m_mutex);
  bool m_persistent GUARDED_BY(m_mutex) = false;
};

}  // namespace strx
