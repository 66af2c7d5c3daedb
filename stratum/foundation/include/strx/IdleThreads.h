#pragma once
// CIdleThreads: the threads of a pool that wait for work under the pool's
// mutex, each on a condition of its own, and the waiters of the pool's
// other conditions, counted.
//
// A hand-over wakes one idle thread, and a thread is woken once per sleep.
// With one condition shared by the whole pool, a signal that follows one
// whose thread has not run yet waits in the signalling thread until it
// has (glibc's condition variable), so on a loaded machine the thread that
// hands out work waited for the scheduler on almost every hand-over.
//
// Slot i belongs to the pool's thread i; the slots live as long as this
// object, so a thread woken after the mutex was let go still has its slot.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace strx {

class CIdleThreads {
 public:
  static constexpr int kNone = -1;

  explicit CIdleThreads(int threads) : m_slots(new Slot[threads > 0 ? threads : 1]) {
    m_idle.reserve(threads > 0 ? threads : 1);
  }
  CIdleThreads(const CIdleThreads&) = delete;
  CIdleThreads& operator=(const CIdleThreads&) = delete;

  // Thread i, holding lock: sleeps until ready() holds. Whoever makes it
  // hold must wake an idle thread (pick, then wake) or all (wakeAllLocked).
  template <class Ready>
  void waitUntil(std::unique_lock<std::mutex>& lock, int i, Ready ready) {
    Slot& slot = m_slots[i];
    while (!ready()) {
      slot.woken = false;
      m_idle.push_back(i);
      slot.wakeUp.wait(lock, [&] { return slot.woken; });
    }
  }

  // Holding the mutex: the idle thread to wake (the one that slept last,
  // whose cache is warmest), or kNone when every thread is busy.
  int pick() {
    if (m_idle.empty()) return kNone;
    const int i = m_idle.back();
    m_idle.pop_back();
    m_slots[i].woken = true;
    return i;
  }
  // Holding the mutex, once what they wait for holds (the pool stops).
  void wakeAllLocked() {
    for (int i = pick(); i != kNone; i = pick()) wake(i);
  }
  // With or without the mutex: wakes the thread that pick chose.
  void wake(int i) {
    if (i != kNone) m_slots[i].wakeUp.notify_one();
  }

 private:
  struct Slot {
    std::condition_variable wakeUp;
    bool woken = false;
  };
  std::unique_ptr<Slot[]> m_slots;
  std::vector<int> m_idle;
};

// A condition whose signals cost nothing while nobody waits on it: most
// pieces and reads end while their owner is busy elsewhere.
class CCountedCondition {
 public:
  template <class Ready>
  void wait(std::unique_lock<std::mutex>& lock, Ready ready) {
    while (!ready()) waitOnce(lock);
  }
  void waitOnce(std::unique_lock<std::mutex>& lock) {
    ++m_waiters;
    m_condition.wait(lock);
    --m_waiters;
  }
  template <class Rep, class Period>
  void waitOnceFor(std::unique_lock<std::mutex>& lock, const std::chrono::duration<Rep, Period>& most) {
    ++m_waiters;
    m_condition.wait_for(lock, most);
    --m_waiters;
  }
  // Holding the mutex that the waiters wait under.
  void notifyAllLocked() {
    if (m_waiters > 0) m_condition.notify_all();
  }

 private:
  std::condition_variable m_condition;
  int m_waiters = 0;
};

}  // namespace strx
