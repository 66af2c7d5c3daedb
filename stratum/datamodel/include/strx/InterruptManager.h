#pragma once
// Lets the threads of one backup run tell each other to stop: the first
// interrupting error is recorded and a shared signal raised; every thread
// that sees the signal rethrows a copy of that error, so all end alike.
// Clear until the first error, interrupted for good after it; a new run
// takes a new manager. Every operation may be called from any thread.

#include "basq/Base.h"
#include "basq/Signal.h"
#include "strx/EngineErrors.h"

namespace strx {

class CInterruptManager : public basq::CBase {
 public:
  CInterruptManager();

  // Records a copy of the error unless one is recorded; raises the signal
  // on every call.
  void onInterruptingError(const CInterruptingError& error);
  bool shouldInterrupt() const { return m_signal->isSet(); }
  // A copy of its own for the caller; a backup-aborted error while none is
  // recorded (callers ask only after shouldInterrupt).
  basq::PC<CInterruptingError> getError() const;
  // Stops the run from outside: a backup-aborted error unless one is there.
  void abortBackupSession();
  basq::CSignal* getSignal() const { return m_signal.get(); }

 private:
  mutable std::mutex m_mutex;
  const basq::P<basq::CSignal> m_signal;
  basq::P<CInterruptingError> m_error;  // guarded by m_mutex
};

}  // namespace strx
