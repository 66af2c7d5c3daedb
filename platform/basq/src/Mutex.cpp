#include "basq/Mutex.h"

#include <chrono>

#include "basq/Error.h"
#include "basq/Signal.h"

namespace basq {
namespace {

std::chrono::microseconds toChrono(CTimeSpan t) {
  return std::chrono::microseconds(t.toMicros() < 0 ? 0 : t.toMicros());
}

}  // namespace

bool CMutex::tryLock(CTimeSpan timeout) { return m_mutex.try_lock_for(toChrono(timeout)); }

void CSemaphoreMutex::lock() {
  std::unique_lock l(m_mutex);
  m_cond.wait(l, [&] { return !m_locked; });
  m_locked = true;
}

void CSemaphoreMutex::unlock() {
  {
    std::lock_guard l(m_mutex);
    if (!m_locked) throw CError("Internal error: CSemaphoreMutex::unlock on a mutex that is not locked");
    m_locked = false;
  }
  m_cond.notify_one();
}

bool CSemaphoreMutex::tryLock() {
  std::lock_guard l(m_mutex);
  if (m_locked) return false;
  m_locked = true;
  return true;
}

bool CSemaphoreMutex::tryLock(CTimeSpan timeout) {
  std::unique_lock l(m_mutex);
  if (!m_cond.wait_for(l, toChrono(timeout), [&] { return !m_locked; })) return false;
  m_locked = true;
  return true;
}

bool CSemaphoreMutex::isLocked() const {
  std::lock_guard l(m_mutex);
  return m_locked;
}

bool CMutexWithStarveProtection::acquire(bool wait, CTimeSpan timeout) {
  const auto self = std::this_thread::get_id();
  std::unique_lock l(m_mutex);
  if (m_depth > 0 && m_owner == self) {
    ++m_depth;
    return true;
  }
  const bool free = m_depth == 0 && m_serving == m_nextTicket;
  if (!wait && !free) return false;
  const uint64_t ticket = m_nextTicket++;
  auto ready = [&] { return m_depth == 0 && m_serving == ticket; };
  if (timeout.toMicros() < 0) {
    m_cond.wait(l, ready);
  } else if (!m_cond.wait_for(l, toChrono(timeout), ready)) {
    // Give up our place in the queue without blocking those behind us:
    // when our turn has come meanwhile, pass it on.
    if (m_serving == ticket) {
      ++m_serving;
      m_cond.notify_all();
    } else {
      m_abandoned.push_back(ticket);
    }
    return false;
  }
  m_owner = self;
  m_depth = 1;
  return true;
}

void CMutexWithStarveProtection::lock() { acquire(true, CTimeSpan::fromMicros(-1)); }
bool CMutexWithStarveProtection::tryLock() { return acquire(false, CTimeSpan::zero()); }
bool CMutexWithStarveProtection::tryLock(CTimeSpan timeout) { return acquire(true, timeout); }

void CMutexWithStarveProtection::unlock() {
  std::lock_guard l(m_mutex);
  if (m_depth == 0 || m_owner != std::this_thread::get_id())
    throw CError("Internal error: CMutexWithStarveProtection::unlock by a thread that does not hold it");
  if (--m_depth > 0) return;
  m_owner = std::thread::id();
  ++m_serving;
  skipAbandoned();
  m_cond.notify_all();
}

size_t CMutexWithStarveProtection::getWaitingCount() const {
  std::lock_guard l(m_mutex);
  // Tickets from the one being served on, less the holder's and those given up.
  uint64_t queued = m_nextTicket - m_serving - (m_depth > 0 ? 1 : 0);
  return static_cast<size_t>(queued - m_abandoned.size());
}

void CMutexWithStarveProtection::skipAbandoned() {
  // Tickets of waiters that timed out are never served.
  bool moved = true;
  while (moved) {
    moved = false;
    for (auto it = m_abandoned.begin(); it != m_abandoned.end(); ++it) {
      if (*it == m_serving) {
        m_abandoned.erase(it);
        ++m_serving;
        moved = true;
        break;
      }
    }
  }
}

void CSignal::set() {
  {
    std::lock_guard l(m_mutex);
    m_set = true;
  }
  if (m_autoReset) m_cond.notify_one();
  else m_cond.notify_all();
}

void CSignal::reset() {
  std::lock_guard l(m_mutex);
  m_set = false;
}

bool CSignal::isSet() const {
  std::lock_guard l(m_mutex);
  return m_set;
}

bool CSignal::wait(CTimeSpan timeout) {
  std::unique_lock l(m_mutex);
  auto ready = [&] { return m_set; };
  if (timeout.toMicros() < 0) m_cond.wait(l, ready);
  else if (!m_cond.wait_for(l, toChrono(timeout), ready)) return false;
  if (m_autoReset) m_set = false;
  return true;
}

}  // namespace basq
