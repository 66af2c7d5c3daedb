#pragma once
// Notices that the computer is about to sleep and has woken up. They come
// from logind's PrepareForSleep signal on the system bus, watched on a
// thread of its own while listeners are registered; where no system bus
// can be reached no notice comes. Tests deliver notices themselves.

#include <mutex>
#include <vector>

#include "basq/Base.h"

namespace basq {

class ISystemSleepListener : public virtual IBase {
 public:
  // On the watching thread (or the test's); keep them short.
  virtual void onSystemGoingToSleep() = 0;
  virtual void onSystemWakeUp() = 0;
};

class CSystemSleepNotifier {
 public:
  static CSystemSleepNotifier& get();

  // The notifier keeps a reference until the listener is removed.
  void addListener(ISystemSleepListener* listener);
  void removeListener(ISystemSleepListener* listener);

  // Delivers a notice to every listener, as the system would.
  void notify(bool goingToSleep);

 private:
  CSystemSleepNotifier() = default;
  class CWatchThread;
  std::mutex m_mutex;
  std::vector<P<ISystemSleepListener>> m_listeners;  // guarded by m_mutex
  P<CWatchThread> m_thread;                          // guarded by m_mutex
};

}  // namespace basq
