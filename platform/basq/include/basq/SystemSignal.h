#pragma once
// Requests from the system to the process (termination, interrupt,
// hang-up), delivered to a handler on a thread of their own: handlers may
// lock, log and post work, which a raw signal handler may not.

#include <mutex>

#include "basq/Base.h"

namespace basq {

// The POSIX signal numbers.
enum SysSignal : int { sysSignalHangUp = 1, sysSignalInterrupt = 2, sysSignalTerminate = 15 };

class ISystemSignalHandler : public virtual IBase {
 public:
  virtual void handleSystemSignal(SysSignal signal) = 0;
};

class CSystemSignalReceiver {
 public:
  static CSystemSignalReceiver& get();
  // Routes the signal to the handler; null restores the default action.
  void setHandler(SysSignal signal, ISystemSignalHandler* handler);

 private:
  CSystemSignalReceiver();
  void dispatchLoop();
  std::mutex m_mutex;
  P<ISystemSignalHandler> m_handlers[65];
  int m_pipe[2] = {-1, -1};
  bool m_threadStarted = false;
};

}  // namespace basq
