#pragma once
// How many shadow copy sets the process holds at once. A set takes a slot
// before it asks for its snapshot and keeps it until its thread ends, so the
// limit counts sets that exist. Waiters poll; the first to see a free slot
// under the mutex wins (no queue).
//
// The snapshot factory hands out the snapshot objects; a storage system may
// supply its own.

#include "basq/Base.h"
#include "basq/Mutex.h"
#include "basq/Signal.h"
#include "strx/VolumeInterfaces.h"

namespace strx {

class CVolumeShadowCopySlotManager : public basq::CBase {
 public:
  CVolumeShadowCopySlotManager();

  // The process-wide instance.
  static basq::P<CVolumeShadowCopySlotManager> get();

  // Null once the checker says abort (asked after every 100 ms without a
  // slot). Releasing the slot's last reference gives it back.
  basq::P<IVolumeShadowCopySlot> tryCreateSlot(IAbortChecker& abortChecker);
  // Slots already taken stay taken when the limit drops below their number.
  void setSlotLimit(int limit);

 protected:
  class CSlot;
  void onSlotDestroyed();
  static void disposeGlobalInstance(void*) {}

 private:
  basq::CMutex m_mutex;
  int m_slotLimit GUARDED_BY(m_mutex);
  int m_slotsInUse GUARDED_BY(m_mutex) = 0;
  // Set while slots are free; its state changes under m_mutex.
  basq::P<basq::CSignal> m_slotFreeSignal;
};

class CVolumeSnapshotFactory : public basq::CBase, public virtual IVolumeSnapshotFactory {
 public:
  // A new VSS snapshot server that keeps the checker.
  basq::P<IVolumeSnapshot> createSnapshot(IAbortChecker* abortChecker, bool persistent) override;
};

// The engine's snapshot object.
basq::P<IVolumeSnapshot> newVolumeSnapshot(IAbortChecker* abortChecker, bool persistent);

}  // namespace strx
