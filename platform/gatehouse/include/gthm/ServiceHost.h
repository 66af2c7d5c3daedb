#pragma once
// The host program's body: loads the plug-in with dlopen, takes its entry
// and runs one command. Started by the services control manager (the
// process's service name is set), it registers the control handler,
// reports through the entry and, once entry has returned, reports the
// stopped state itself, with the exit code (0 = no error; otherwise 1066
// with the code as the service's own) and ends with that code.

#include <string>

namespace gthm {

// Exit code 3 when the plug-in cannot be loaded or has no factory.
int runServiceHost(int argc, char** argv, const std::string& pluginPath);

}  // namespace gthm
