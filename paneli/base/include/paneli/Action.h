#pragma once
// Work handed to the main thread. Any thread creates an action, posts it and
// lets its pointer go; the action runs later on the thread that runs the
// application object's event loop, never inside post.
//
// A process without an application object (a service, the API program)
// has no event loop to run them: there post queues the action in a
// process-wide first-in first-out list instead, and the thread that stands
// for the main thread runs it with pumpPostedActions (doEventLoopUntilEmpty
// does too). Nothing runs them on its own.

#include <wx/event.h>

#include <functional>

#include "basq/Base.h"

namespace paneli {

class CAction : public basq::CBase {
 public:
  CAction() = default;
  CAction(const CAction&) = default;
  CAction& operator=(const CAction&) = default;

  // Any thread; several at once. Posting the same action twice runs it
  // twice.
  void post();
  // Runs on the main thread.
  virtual void performAction() = 0;
};

// The event that carries an action through the application object's queue;
// it holds one reference to the action.
class CActionEvent : public wxEvent, public basq::CBase {
 public:
  explicit CActionEvent(CAction* action);
  CActionEvent(const CActionEvent& other);
  CActionEvent& operator=(const CActionEvent& other);

  wxEvent* Clone() const override { return new CActionEvent(*this); }
  void performAction();
  CAction* getAction() const { return m_action.get(); }

 private:
  basq::P<CAction> m_action;
};

// The event type of action events.
extern const int wxuEVT_ACTION;

class CLambdaAction : public CAction {
 public:
  // dropAfterCall: the function (and what it captured) is destroyed right
  // after its first call; later runs do nothing.
  explicit CLambdaAction(std::function<void()> function, bool dropAfterCall = false)
      : m_function(std::move(function)), m_dropAfterCall(dropAfterCall) {}

  void performAction() override;

 private:
  std::function<void()> m_function;
  bool m_dropAfterCall;
};

// Runs, on the calling thread and in posting order, the actions posted
// while no application object existed, including those posted while it
// runs; returns how many ran. A basq::CError from an action is logged and
// the next one runs; any other exception leaves here, and the actions after
// it stay queued.
size_t pumpPostedActions();

}  // namespace paneli
