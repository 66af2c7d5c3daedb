#include "paneli/AppRegistry.h"

#include <wx/app.h>

#include "paneli/Action.h"

namespace paneli::detail {

namespace {
wxAppConsole* g_application = nullptr;
}

std::recursive_mutex& applicationMutex() {
  static std::recursive_mutex* m = new std::recursive_mutex;  // posts may come during static destruction
  return *m;
}

wxAppConsole* registeredApplication() { return g_application; }

void registerApplication(wxAppConsole* app) {
  std::lock_guard lock(applicationMutex());
  g_application = app;
}

void unregisterApplication(wxAppConsole* app) {
  std::lock_guard lock(applicationMutex());
  if (g_application == app) g_application = nullptr;
}

bool queueToApplication(CAction* action) {
  std::lock_guard lock(applicationMutex());
  // wxWidgets drops events queued before the object is its application.
  if (!g_application || wxAppConsole::GetInstance() != g_application) return false;
  g_application->QueueEvent(new CActionEvent(action));
  return true;
}

}  // namespace paneli::detail
