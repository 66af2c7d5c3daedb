/*
 * Carries actions from the thread that posts them to the place where they run. A post first tries
 * the application object's event queue; without one it lands in a process-wide queue, which
 * pumpPostedActions drains in order of posting on its caller's thread.
 */
#include "paneli/Action.h"

#include <deque>
#include <mutex>

#include "paneli/AppRegistry.h"
#include "basq/Error.h"
#include "basq/Log.h"

namespace paneli {

const int wxuEVT_ACTION = wxNewEventType();

namespace {

struct CActionQueue {
  std::mutex mutex;
  std::deque<basq::P<CAction>> actions;
};

CActionQueue& orphanQueue() {
  static CActionQueue* q = new CActionQueue;  // posts may come during static destruction
  return *q;
}

}  // namespace

void CAction::post() {
  if (detail::queueToApplication(this)) return;
  CActionQueue& q = orphanQueue();
  std::lock_guard lock(q.mutex);
  q.actions.emplace_back(this);
}

CActionEvent::CActionEvent(CAction* action) : wxEvent(0, wxuEVT_ACTION), m_action(action) {}

CActionEvent::CActionEvent(const CActionEvent& other) : wxEvent(other), basq::CBase(), m_action(other.m_action) {}

CActionEvent& CActionEvent::operator=(const CActionEvent& other) {
  wxEvent::operator=(other);
  m_action = other.m_action;
  return *this;
}

void CActionEvent::performAction() {
  if (m_action) m_action->performAction();
}

// With m_dropAfterCall the function is released after its first call, along with what it captured,
// and a second call does nothing; if it throws, it stays.
void CLambdaAction::performAction() {
  if (!m_function) return;
  m_function();
  if (m_dropAfterCall) m_function = nullptr;
}

size_t pumpPostedActions() {
  CActionQueue& q = orphanQueue();
  size_t ran = 0;
  for (;;) {
    basq::P<CAction> action;
    {
      // The lock covers just the removal, so an action may itself post while it runs; what it adds
      // here runs in the same pump.
      std::lock_guard lock(q.mutex);
      if (q.actions.empty()) return ran;
      action = std::move(q.actions.front());
      q.actions.pop_front();
    }
    ++ran;
    try {
      action->performAction();
    } catch (const basq::CError& e) {
      basq::logError(e, "Exception while performing action event.");
    }
  }
}

}  // namespace paneli
