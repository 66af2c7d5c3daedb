#pragma once
// The outside service host's side of a service plug-in: the plug-in exports
// "createDaemonEntry", which returns an entry carrying one reference that
// belongs to the host. The host passes the status handle (when it runs as
// a service) before it calls entry once with the command line, forwards
// stop and shutdown controls as signalStop, and gives its reference back
// with dispose once entry has returned.

#include "win/ServiceControl.h"

namespace gthm {

class IDaemonEntry {
 public:
  virtual ~IDaemonEntry() = default;
  // Runs one command; the exit code.
  virtual int entry(int argc, char** argv) = 0;
  virtual void dispose() = 0;
  // From the control handler's thread.
  virtual void signalStop() = 0;
  virtual void _setWinServiceStatusHandle(win::SERVICE_STATUS_HANDLE handle) = 0;
};

using CreateDaemonEntryFunc = IDaemonEntry* (*)();
inline constexpr const char* kCreateDaemonEntrySymbol = "createDaemonEntry";

}  // namespace gthm
