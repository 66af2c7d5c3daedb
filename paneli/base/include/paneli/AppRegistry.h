#pragma once
// The living application object, as the threads that post to it see it.
// It is registered while it can take events: from its construction until
// its clean-up at exit. Calls through the registry hold its lock, so the
// object cannot go away under them. It lives in the windowless library,
// where actions are posted; only the application object of a program with
// a user interface registers itself.

#include <mutex>

class wxAppConsole;

namespace paneli {

class CAction;

namespace detail {

std::recursive_mutex& applicationMutex();
// Null when there is none; read it under applicationMutex.
wxAppConsole* registeredApplication();
void registerApplication(wxAppConsole* app);
void unregisterApplication(wxAppConsole* app);
// Queues an action event to the application object; false without one.
bool queueToApplication(CAction* action);

}  // namespace detail
}  // namespace paneli
