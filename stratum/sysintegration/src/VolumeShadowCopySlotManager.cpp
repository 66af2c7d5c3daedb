#include "strx/VolumeShadowCopySlotManager.h"

#include "basq/Log.h"
#include "basq/SafeGlobalSlot.h"
#include "basq/SystemInfo.h"
#include "strx/WindowsVSSSnapshotServer2003.h"

namespace strx {

using basq::P;

class CVolumeShadowCopySlotManager::CSlot : public basq::CBase, public virtual IVolumeShadowCopySlot {
 public:
  explicit CSlot(CVolumeShadowCopySlotManager* manager) : m_manager(manager) {}
  ~CSlot() override { m_manager->onSlotDestroyed(); }

 private:
  P<CVolumeShadowCopySlotManager> m_manager;
};

// Up to 64 shadow copy sets at once from Windows Server 2003 on, one before: what VSS itself
// allows.
CVolumeShadowCopySlotManager::CVolumeShadowCopySlotManager()
    : m_slotLimit(basq::CSystemInfo::isWindowsServer2003OrHigher() ? 64 : 1),
      m_slotFreeSignal(new basq::CSignal(true)) {}

P<CVolumeShadowCopySlotManager> CVolumeShadowCopySlotManager::get() {
  static basq::CSafeGlobalSlot slot;
  auto* manager = slot.use<CVolumeShadowCopySlotManager>(
      []() -> void* {
        auto* m = new CVolumeShadowCopySlotManager();
        m->addRef();
        return m;
      },
      [](void* m) { static_cast<CVolumeShadowCopySlotManager*>(m)->release(); });
  return P<CVolumeShadowCopySlotManager>(manager);
}

P<IVolumeShadowCopySlot> CVolumeShadowCopySlotManager::tryCreateSlot(IAbortChecker& abortChecker) {
  for (;;) {
    // Looks every 100 ms so that an abort is seen while all slots are taken.
    if (m_slotFreeSignal->wait(100)) {
      basq::CMutexLock lock(m_mutex);
      if (m_slotFreeSignal->isSet()) {
        P<IVolumeShadowCopySlot> slot(new CSlot(this));
        if (++m_slotsInUse >= m_slotLimit) m_slotFreeSignal->reset();
        return slot;
      }
    }
    basq::String reason;
    if (abortChecker.shouldAbort(&reason)) {
      basq::logWarning(u"CVolumeShadowCopySlotManager: aborting tryCreateSlot (abortChecker reason: " + reason +
                       u")");
      return nullptr;
    }
  }
}

void CVolumeShadowCopySlotManager::setSlotLimit(int limit) {
  basq::CMutexLock lock(m_mutex);
  m_slotLimit = limit;
  if (m_slotsInUse < m_slotLimit) m_slotFreeSignal->set();
  else m_slotFreeSignal->reset();
}

void CVolumeShadowCopySlotManager::onSlotDestroyed() {
  basq::CMutexLock lock(m_mutex);
  --m_slotsInUse;
  if (m_slotsInUse < m_slotLimit) m_slotFreeSignal->set();
}

P<IVolumeSnapshot> CVolumeSnapshotFactory::createSnapshot(IAbortChecker* abortChecker, bool persistent) {
  return newVolumeSnapshot(abortChecker, persistent);
}

P<IVolumeSnapshot> newVolumeSnapshot(IAbortChecker* abortChecker, bool persistent) {
  return newWindowsVSSSnapshotServer2003(abortChecker, persistent);
}

}  // namespace strx
