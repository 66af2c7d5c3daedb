#pragma once
// Runs a service core on a thread of its own inside the calling process:
// the thread makes the core, initialises it and then calls its work step
// until it is told to stop. The caller starts the thread and waits for
// the core's initialisation, which rethrows a failed one.

#include "basq/Mutex.h"
#include "basq/Signal.h"
#include "basq/Thread.h"
#include "strx/BackupDaemonCore.h"

namespace strx {

class CBackupDaemonThread : public basq::CThread {
 public:
  CBackupDaemonThread(CConfiguration* configuration, CBackupParams* params, bool stealthDisabled,
                      const basq::CTimeSpan& initialWait, bool analyticsDisabled, CBackupDaemonCore::Mode mode);
  ~CBackupDaemonThread() override;

  // Waits until the core is initialised or failed to be; a failure is
  // rethrown, whatever its class.
  void waitUntilInitialized();
  // Null before the thread has made it; waits while it initialises.
  basq::P<CBackupDaemonCore> getCore();

 protected:
  void runImpl() override;
  // Makes the core from the constructor's arguments; tests put a failing
  // one in its place.
  virtual basq::P<CBackupDaemonCore> newCore();

 private:
  basq::CSignal m_initialized;
  basq::CSignal m_initFailed;
  basq::CMutex m_coreMutex;
  basq::P<CConfiguration> m_configuration;
  basq::P<CBackupParams> m_params;
  basq::P<CBackupDaemonCore> m_core;  // guarded by m_coreMutex
  const bool m_stealthDisabled;
  const basq::CTimeSpan m_initialWait;
  const bool m_analyticsDisabled;
  const CBackupDaemonCore::Mode m_mode;
};

}  // namespace strx
