#pragma once
// A process-wide source of events of one record type. Listeners are not
// owned; the source calls them under a counted reference taken while it
// holds its lock, so a listener may leave during a call.

#include <algorithm>
#include <vector>

#include "basq/Base.h"
#include "basq/Mutex.h"

namespace paneli {

template <class TEvent>
class TEventSource;

template <class TEvent>
class IEventListener : public virtual basq::IBase {
 public:
  // May change the event; later listeners see the change.
  virtual void onEvent(TEvent& event) = 0;
  // The source is being destroyed; it calls nothing afterwards.
  virtual void onEventSourceDestroyed(TEventSource<TEvent>* source) = 0;
};

template <class TEvent>
class TEventSource : public basq::CBase {
 public:
  using Listener = IEventListener<TEvent>;

  TEventSource() = default;
  TEventSource(const TEventSource&) = delete;
  TEventSource& operator=(const TEventSource&) = delete;
  ~TEventSource() override {
    for (auto& l : snapshot()) l->onEventSourceDestroyed(this);
  }

  void addListener(Listener* listener) {
    basq::CMutexLock lock(m_mutex);
    m_listeners.push_back(listener);
  }
  void removeListener(Listener* listener) {
    basq::CMutexLock lock(m_mutex);
    m_listeners.erase(std::remove(m_listeners.begin(), m_listeners.end(), listener), m_listeners.end());
  }
  size_t getListenerCount() const {
    basq::CMutexLock lock(m_mutex);
    return m_listeners.size();
  }

  // Every listener, in the order they joined.
  void fire(TEvent& event) {
    for (auto& l : snapshot()) l->onEvent(event);
  }

 private:
  std::vector<basq::P<Listener>> snapshot() const {
    basq::CMutexLock lock(m_mutex);
    return std::vector<basq::P<Listener>>(m_listeners.begin(), m_listeners.end());
  }

  mutable basq::CMutex m_mutex;  // guards the list
  std::vector<Listener*> m_listeners;
};

}  // namespace paneli
