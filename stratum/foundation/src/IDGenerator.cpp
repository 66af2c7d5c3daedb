#include "strx/IDGenerator.h"

#include "basq/MTRand.h"
#include "basq/Process.h"
#include "basq/SafeGlobalSlot.h"
#include "basq/Thread.h"
#include "basq/Time.h"

namespace strx {

namespace {
basq::CSafeGlobalSlot g_idMutexSlot;
}

basq::P<basq::CMutex> CIDGenerator::getGlobalIDMutex() {
  return *g_idMutexSlot.use<basq::P<basq::CMutex>>(
      []() -> void* { return new basq::P<basq::CMutex>(new basq::CMutex); },
      [](void* p) { delete static_cast<basq::P<basq::CMutex>*>(p); });
}

basq::String CIDGenerator::newID() {
  basq::P<basq::CMutex> mutex = getGlobalIDMutex();
  basq::CMutexLock lock(mutex);
  // Keeps identifiers of one process at least 256 time-count units apart.
  basq::CThread::sleep(256);
  // Milliseconds since a point 13505 days after the time origin: stored identifiers compare by it.
  int64_t t = basq::CTime::now().toMicros() / 1000 - basq::CTimeSpan::fromDays(13505).toMicros() / 1000;
  uint64_t r;
  {
    basq::CMutexLock randLock(basq::CMTRand::getGlobalInstanceMutex());
    r = basq::CMTRand::getGlobal().rand31() & 0xFFFF;
  }
  uint64_t value = (((static_cast<uint64_t>(t) << 8) ^ r) << 14) ^ static_cast<uint64_t>(basq::CProcess::getCurrentID());
  return basq::toHexString(value);
}

}  // namespace strx
