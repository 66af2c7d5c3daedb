/*
 * Loads a plug-in, gets one entry object from it and runs one command on it, either directly or as
 * a Windows service. In service mode the entry is also the context of the control handler, so stop
 * controls reach it from another thread while the command runs. Once an entry exists, the normal
 * return paths give it back through dispose.
 */
#include "gthm/ServiceHost.h"

#include <dlfcn.h>

#include <cstdio>

#include "gthm/DaemonEntry.h"

namespace gthm {

namespace {

// The context is the entry given at registration. A stop only signals it; runServiceHost reports
// the stopped state later, once the command has returned.
win::DWORD onControl(win::DWORD control, win::DWORD, void*, void* context) {
  auto* entry = static_cast<IDaemonEntry*>(context);
  switch (control) {
    case win::SERVICE_CONTROL_STOP:
    case win::SERVICE_CONTROL_SHUTDOWN:
    case win::SERVICE_CONTROL_PRESHUTDOWN: entry->signalStop(); return 0;
    case win::SERVICE_CONTROL_INTERROGATE: return 0;
    default: return 120;  // ERROR_CALL_NOT_IMPLEMENTED
  }
}

}  // namespace

int runServiceHost(int argc, char** argv, const std::string& pluginPath) {
  // The plug-in stays loaded to the end: its threads and static objects may
  // outlive the entry.
  void* plugin = ::dlopen(pluginPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!plugin) {
    std::fprintf(stderr, "gatehouse: cannot load %s: %s\n", pluginPath.c_str(), ::dlerror());
    return 3;
  }
  auto create = reinterpret_cast<CreateDaemonEntryFunc>(::dlsym(plugin, kCreateDaemonEntrySymbol));
  // A missing symbol and a factory that returns null end the same way, with code 3.
  IDaemonEntry* entry = create ? create() : nullptr;
  if (!entry) {
    std::fprintf(stderr, "gatehouse: %s has no %s\n", pluginPath.c_str(), kCreateDaemonEntrySymbol);
    return 3;
  }
  const std::string service = win::getServiceNameOfProcess();
  if (service.empty()) {
    const int code = entry->entry(argc, argv);
    entry->dispose();
    return code;
  }
  const std::u16string name(service.begin(), service.end());
  win::SERVICE_STATUS_HANDLE handle = win::RegisterServiceCtrlHandlerExW(name.c_str(), &onControl, entry);
  if (!handle) {
    std::fprintf(stderr, "gatehouse: cannot register the control handler of %s (%u)\n", service.c_str(),
                 unsigned(win::GetLastError()));
    entry->dispose();
    return 3;
  }
  entry->_setWinServiceStatusHandle(handle);
  const int code = entry->entry(argc, argv);
  win::SERVICE_STATUS stopped {};
  stopped.dwServiceType = win::SERVICE_WIN32_OWN_PROCESS;
  stopped.dwCurrentState = win::SERVICE_STOPPED;
  stopped.dwWin32ExitCode = code == 0 ? 0 : win::ERROR_SERVICE_SPECIFIC_ERROR;
  // The field is unsigned, so an exit code of -1 is reported as 4294967295.
  stopped.dwServiceSpecificExitCode = win::DWORD(code);
  win::SetServiceStatus(handle, &stopped);
  win::closeServiceStatusHandle(handle);
  // Controls use the entry as their context, so it is given back only after the stopped state is
  // reported and the handle closed.
  entry->dispose();
  return code;
}

}  // namespace gthm
