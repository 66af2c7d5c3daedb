#pragma once
// The living application object, as the threads that post to it see it.
// It is registered while it can take events: from its construction until
// its clean-up at exit. Calls through the registry hold its lock, so the
// object cannot go away under them.

#include <mutex>

namespace paneli {

class CAction;
class CAppBase;

namespace detail {

std::recursive_mutex& applicationMutex();
// Null when there is none; read it under applicationMutex.
CAppBase* registeredApplication();
void registerApplication(CAppBase* app);
void unregisterApplication(CAppBase* app);
// Queues an action event to the application object; false without one.
bool queueToApplication(CAction* action);

}  // namespace detail
}  // namespace paneli
