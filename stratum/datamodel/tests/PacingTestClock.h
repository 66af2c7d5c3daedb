#pragma once
// A process clock that tests move by hand; sleeps advance it instead of
// waiting and are recorded with the sleeping thread.

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "basq/Thread.h"
#include "basq/Time.h"

namespace datamodeltest {

class ManualClock {
 public:
  ManualClock() {
    basq::CTime::setClock([this] { return basq::CTime::fromMicros(m_now.load()); });
    basq::CThread::setSleepHook([this](int64_t millis) {
      std::function<void(int64_t)> once;
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_sleeps.push_back(millis);
        once = std::exchange(m_onSleep, nullptr);
      }
      if (once) once(millis);
      advanceMillis(millis);
    });
  }
  ~ManualClock() {
    basq::CThread::setSleepHook(nullptr);
    basq::CTime::setClock(nullptr);
  }
  void advanceMillis(int64_t ms) { m_now += ms * 1000; }
  void advanceMicros(int64_t us) { m_now += us; }
  void set(basq::CTime t) { m_now = t.toMicros(); }
  basq::CTime now() const { return basq::CTime::fromMicros(m_now.load()); }
  std::vector<int64_t> takeSleeps() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::exchange(m_sleeps, {});
  }
  // Runs once, inside the next sleep, before the clock moves past it.
  std::function<void(int64_t)> m_onSleep;

 private:
  std::atomic<int64_t> m_now{1800000000000000LL};
  std::mutex m_mutex;
  std::vector<int64_t> m_sleeps;
};

}  // namespace datamodeltest
