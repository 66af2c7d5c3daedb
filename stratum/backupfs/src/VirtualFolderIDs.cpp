#include "basq/MTRand.h"
#include "basq/SafeGlobalSlot.h"
#include "strx/BackupFileSystemInterfaces.h"

namespace strx {

namespace {

struct CIDCounters {
  basq::P<basq::CMutex> mutex{new basq::CMutex()};
  bool objectIDSeeded = false;
  uint64_t nextObjectID = 0;  // unsigned: wraps instead of overflowing
  // Temporary volume IDs count down from -1000, as the virtual file system numbers them.
  int64_t nextTemporaryVolumeID = -1000;
};

basq::CSafeGlobalSlot g_idSlot;

CIDCounters& counters() {
  return *g_idSlot.use<CIDCounters>([]() -> void* { return new CIDCounters(); },
                                    [](void* p) { delete static_cast<CIDCounters*>(p); });
}

}  // namespace

basq::P<basq::CMutex> IVirtualFolder::getIDMutex() { return counters().mutex; }

int64_t IVirtualFolder::newFileObjectID() {
  CIDCounters& c = counters();
  basq::CMutexLock lock(*c.mutex);
  if (!c.objectIDSeeded) {
    uint64_t draw;
    {
      basq::CMutexLock randLock(basq::CMTRand::getGlobalInstanceMutex());
      draw = basq::CMTRand::getGlobal().rand64();
    }
    c.nextObjectID = draw << 16;
    c.objectIDSeeded = true;
  }
  return static_cast<int64_t>(c.nextObjectID++);
}

int64_t IVirtualFolder::newTemporaryVolumeID() {
  CIDCounters& c = counters();
  basq::CMutexLock lock(*c.mutex);
  return c.nextTemporaryVolumeID--;
}

}  // namespace strx
