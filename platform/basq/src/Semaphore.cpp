/*
 * Keeps a count under one mutex; posting raises it and wakes waiters, which each take one only
 * while it is positive.
 */
#include "basq/Semaphore.h"

#include <chrono>

#include "basq/Error.h"

namespace basq {

CSemaphore::CSemaphore(int64_t initialValue) : m_value(initialValue) {
  if (initialValue < 0) throw CInvalidArgError("CSemaphore", "negative initial value");
}

void CSemaphore::incValue() { post(1); }

void CSemaphore::post(int64_t count) {
  if (count <= 0) return;
  std::lock_guard lock(m_mutex);
  m_value += count;
  // After post(3) three waiters may go on; the others find 0 and sleep again.
  m_cond.notify_all();
}

// A negative timeout waits without limit; 0 returns false at once if nothing is available.
bool CSemaphore::waitAndDec(int64_t timeoutMillis) {
  std::unique_lock lock(m_mutex);
  auto ready = [&] { return m_value > 0; };
  if (timeoutMillis < 0)
    m_cond.wait(lock, ready);
  else if (!m_cond.wait_for(lock, std::chrono::milliseconds(timeoutMillis), ready))
    return false;
  --m_value;
  return true;
}

int64_t CSemaphore::getValue() {
  std::lock_guard lock(m_mutex);
  return m_value;
}

}  // namespace basq
