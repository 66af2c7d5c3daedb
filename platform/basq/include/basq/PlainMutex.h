#pragma once
// A plain (not re-entrant) mutex the thread-safety analysis can follow, for
// code that waits on a condition: CPlainLock is a scoped holder that
// std::condition_variable_any accepts, so a wait keeps the annotations
// true (the mutex is held again when the wait returns).

#include <mutex>

#include "basq/ThreadSafety.h"

namespace basq {

class CAPABILITY("mutex") CPlainMutex {
 public:
  CPlainMutex() = default;
  CPlainMutex(const CPlainMutex&) = delete;
  CPlainMutex& operator=(const CPlainMutex&) = delete;

  void lock() ACQUIRE() { m_mutex.lock(); }
  void unlock() RELEASE() { m_mutex.unlock(); }

 private:
  std::mutex m_mutex;
};

class SCOPED_CAPABILITY CPlainLock {
 public:
  explicit CPlainLock(CPlainMutex& mutex) ACQUIRE(mutex) : m_mutex(mutex) { m_mutex.lock(); }
  ~CPlainLock() RELEASE() { m_mutex.unlock(); }
  CPlainLock(const CPlainLock&) = delete;
  CPlainLock& operator=(const CPlainLock&) = delete;

  // For std::condition_variable_any, which lets go during a wait and takes
  // the mutex back before it returns.
  void lock() ACQUIRE() { m_mutex.lock(); }
  void unlock() RELEASE() { m_mutex.unlock(); }

 private:
  CPlainMutex& m_mutex;
};

}  // namespace basq
