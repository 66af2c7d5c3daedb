/*
 * Turns logind's PrepareForSleep signal into calls to the registered listeners. The first
 * addListener starts a thread that pumps the system bus; its callback passes the flag to notify,
 * which calls the listeners on that same thread. Without a system bus listeners can still be added
 * but hear nothing.
 */
#include "basq/SystemSleep.h"

#include <systemd/sd-bus.h>

#include <algorithm>

#include "basq/Log.h"
#include "basq/Thread.h"

namespace basq {

class CSystemSleepNotifier::CWatchThread : public CThread {
 public:
  CWatchThread() : CThread(u"basq.systemSleepWatch") {}
  ~CWatchThread() override { stop(true); }

 protected:
  void runImpl() override {
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0) {
      logInfo("No system bus: sleep and wake-up notices are not available.");
      return;
    }
    const int r = sd_bus_match_signal(bus, nullptr, "org.freedesktop.login1", "/org/freedesktop/login1",
                                      "org.freedesktop.login1.Manager", "PrepareForSleep", &CWatchThread::onSignal,
                                      nullptr);
    if (r < 0) {
      logWarning("Cannot watch logind's sleep notices (error " + toString(-r) + ").");
    } else {
      while (checkContinue()) {
        const int p = sd_bus_process(bus, nullptr);
        if (p < 0) break;
        // A positive result means something was processed and more may be queued, so go round
        // again before waiting.
        if (p > 0) continue;
        // Waits at most 500000 microseconds, so a stop request is seen within about half a second
        // on a quiet bus.
        sd_bus_wait(bus, 500000);
      }
    }
    sd_bus_flush_close_unref(bus);
  }

 private:
  static int onSignal(sd_bus_message* message, void*, sd_bus_error*) {
    // sd-bus stores a boolean as an int; a C++ bool here would be overrun.
    int goingToSleep = 0;
    if (sd_bus_message_read(message, "b", &goingToSleep) >= 0) CSystemSleepNotifier::get().notify(goingToSleep != 0);
    return 0;
  }
};

CSystemSleepNotifier& CSystemSleepNotifier::get() {
  static CSystemSleepNotifier* notifier = new CSystemSleepNotifier();
  return *notifier;
}

void CSystemSleepNotifier::addListener(ISystemSleepListener* listener) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_listeners.push_back(listener);
  if (!m_thread) {
    m_thread = new CWatchThread();
    m_thread->start();
  }
}

void CSystemSleepNotifier::removeListener(ISystemSleepListener* listener) {
  P<CWatchThread> ended;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Compares by identity: a listener added twice loses both entries.
    m_listeners.erase(std::remove_if(m_listeners.begin(), m_listeners.end(),
                                     [&](const P<ISystemSleepListener>& l) { return l.get() == listener; }),
                      m_listeners.end());
    if (m_listeners.empty()) ended = std::move(m_thread);
  }
  // Stopped outside the lock: the thread may be delivering a notice.
  ended = nullptr;
}

void CSystemSleepNotifier::notify(bool goingToSleep) {
  std::vector<P<ISystemSleepListener>> listeners;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The copy holds references and lets listeners add or remove others during the call. One
    // removed meanwhile may still get this notice.
    listeners = m_listeners;
  }
  for (const P<ISystemSleepListener>& l : listeners) {
    if (goingToSleep)
      l->onSystemGoingToSleep();
    else
      l->onSystemWakeUp();
  }
}

}  // namespace basq
