#pragma once
// Mutexes and their scoped holders.
//
// CMutex and CMutexWithStarveProtection may be taken again by the thread
// that holds them (each lock needs its unlock); the second hands the mutex
// to waiting threads in the order they arrived. CSemaphoreMutex is a binary
// semaphore: it is not re-entrant, and any thread may release it, so a lock
// can be handed from one thread to another.
//
// A copy of a mutex is a new, unlocked mutex: records that hold one as a
// field stay copyable, and a copy never shares the original's lock state.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "basq/Base.h"
#include "basq/Error.h"
#include "basq/ThreadSafety.h"
#include "basq/Time.h"

namespace basq {

class CAPABILITY("mutex") IMutex : public virtual IBase {
 public:
  virtual void lock() ACQUIRE() = 0;
  virtual void unlock() RELEASE() = 0;
  virtual bool tryLock() TRY_ACQUIRE(true) = 0;
  // Waits at most `timeout`; false when the mutex could not be had.
  virtual bool tryLock(CTimeSpan timeout) TRY_ACQUIRE(true) = 0;
};

class CAPABILITY("mutex") CMutex : public CBase, public virtual IMutex {
 public:
  CMutex() = default;
  CMutex(const CMutex&) : CBase() {}
  CMutex& operator=(const CMutex&) { return *this; }

  void lock() ACQUIRE() override { m_mutex.lock(); }
  void unlock() RELEASE() override { m_mutex.unlock(); }
  bool tryLock() TRY_ACQUIRE(true) override { return m_mutex.try_lock(); }
  bool tryLock(CTimeSpan timeout) TRY_ACQUIRE(true) override;

 private:
  std::recursive_timed_mutex m_mutex;
};

class CAPABILITY("mutex") CSemaphoreMutex : public CBase, public virtual IMutex {
 public:
  CSemaphoreMutex() = default;
  CSemaphoreMutex(const CSemaphoreMutex&) : CBase() {}
  CSemaphoreMutex& operator=(const CSemaphoreMutex&) { return *this; }

  void lock() ACQUIRE() override;
  // Releasing a free semaphore mutex is an internal error (CError).
  void unlock() RELEASE() override;
  bool tryLock() TRY_ACQUIRE(true) override;
  bool tryLock(CTimeSpan timeout) TRY_ACQUIRE(true) override;
  bool isLocked() const;

 private:
  mutable std::mutex m_mutex;
  std::condition_variable m_cond;
  bool m_locked = false;
};

class CAPABILITY("mutex") CMutexWithStarveProtection : public CBase, public virtual IMutex {
 public:
  CMutexWithStarveProtection() = default;
  CMutexWithStarveProtection(const CMutexWithStarveProtection&) : CBase() {}
  CMutexWithStarveProtection& operator=(const CMutexWithStarveProtection&) { return *this; }

  void lock() ACQUIRE() override;
  void unlock() RELEASE() override;
  bool tryLock() TRY_ACQUIRE(true) override;
  bool tryLock(CTimeSpan timeout) TRY_ACQUIRE(true) override;
  // Threads queued behind the holder that have not given up yet.
  size_t getWaitingCount() const;

 private:
  bool acquire(bool wait, CTimeSpan timeout);
  void skipAbandoned();
  mutable std::mutex m_mutex;
  std::condition_variable m_cond;
  uint64_t m_nextTicket = 0;   // handed to the next thread that queues
  uint64_t m_serving = 0;      // the ticket whose turn it is
  std::thread::id m_owner;
  int m_depth = 0;
  std::vector<uint64_t> m_abandoned;  // tickets of waiters that timed out
};

// Holds a mutex for a scope. unlock() and relock() let a holder step out
// for a while; the destructor unlocks only when the lock is held. For the
// thread-safety analysis it is a scoped holder of the mutex it was given.
class SCOPED_CAPABILITY CMutexLock {
 public:
  explicit CMutexLock(IMutex& mutex) ACQUIRE(mutex) : m_mutex(&mutex) { m_mutex->lock(); m_locked = true; }
  explicit CMutexLock(IMutex* mutex) ACQUIRE(mutex) : m_mutex(mutex) {
    if (m_mutex) {
      m_mutex->lock();
      m_locked = true;
    }
  }
  template <class M>
  explicit CMutexLock(const P<M>& mutex) ACQUIRE(mutex.get()) : CMutexLock(static_cast<IMutex*>(mutex.get())) {}
  ~CMutexLock() RELEASE() {
    if (m_locked) m_mutex->unlock();
  }
  CMutexLock(const CMutexLock&) = delete;
  CMutexLock& operator=(const CMutexLock&) = delete;

  void unlock() RELEASE() {
    if (m_locked) {
      m_locked = false;
      m_mutex->unlock();
    }
  }
  void relock() ACQUIRE() {
    if (!m_locked && m_mutex) {
      m_mutex->lock();
      m_locked = true;
    }
  }
  bool isLocked() const { return m_locked; }
  IMutex* getMutex() const { return m_mutex; }

 private:
  IMutex* m_mutex;
  bool m_locked = false;
};

// Lets go of a held mutex for a scope and takes it back at the end: for
// waiting on a signal without blocking the threads that will set it.
class CMutexUnlock {
 public:
  explicit CMutexUnlock(CMutexLock& lock) : m_lock(&lock), m_mutex(nullptr) { lock.unlock(); }
  explicit CMutexUnlock(IMutex& mutex) : m_lock(nullptr), m_mutex(&mutex) { mutex.unlock(); }
  ~CMutexUnlock() {
    if (m_lock) m_lock->relock();
    else m_mutex->lock();
  }
  CMutexUnlock(const CMutexUnlock&) = delete;
  CMutexUnlock& operator=(const CMutexUnlock&) = delete;

 private:
  CMutexLock* m_lock;
  IMutex* m_mutex;
};

}  // namespace basq
