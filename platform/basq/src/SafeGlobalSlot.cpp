#include "basq/SafeGlobalSlot.h"

#include <cstdlib>
#include <mutex>

namespace basq {
namespace {

// Never destroyed: slots are still used while statics die at exit.
std::recursive_mutex& slotMutex() {
  static auto* m = new std::recursive_mutex;
  return *m;
}

CSafeGlobalSlot* g_newest = nullptr;  // guarded by slotMutex
bool g_atExitRegistered = false;

}  // namespace

void* CSafeGlobalSlot::use(CreateFn create, DisposeFn dispose) {
  if (void* v = m_value.load(std::memory_order_acquire)) return v;
  std::lock_guard l(slotMutex());
  if (void* v = m_value.load(std::memory_order_relaxed)) return v;
  void* v = create();
  m_dispose = dispose;
  if (!m_listed) {
    m_next = g_newest;
    g_newest = this;
    m_listed = true;
  }
  if (!g_atExitRegistered) {
    g_atExitRegistered = true;
    std::atexit([] { CSafeGlobalSlot::tearDownAll(); });
  }
  m_value.store(v, std::memory_order_release);
  return v;
}

void CSafeGlobalSlot::dispose() {
  void* v;
  DisposeFn fn;
  {
    std::lock_guard l(slotMutex());
    v = m_value.exchange(nullptr, std::memory_order_acq_rel);
    fn = m_dispose;
  }
  if (v && fn) fn(v);
}

void CSafeGlobalSlot::tearDownAll() {
  // Newest first: a later instance may hold on to an earlier one. Each
  // disposal may use other slots, so the list is walked afresh each time.
  for (;;) {
    CSafeGlobalSlot* victim = nullptr;
    {
      std::lock_guard l(slotMutex());
      for (CSafeGlobalSlot* s = g_newest; s; s = s->m_next)
        if (s->peek()) {
          victim = s;
          break;
        }
    }
    if (!victim) return;
    victim->dispose();
  }
}

}  // namespace basq
