#include "strx/BackupDaemonThread.h"

#include "basq/Log.h"
#include "strx/BackupParams.h"

namespace strx {

CBackupDaemonThread::CBackupDaemonThread(CConfiguration* configuration, CBackupParams* params, bool stealthDisabled,
                                         const basq::CTimeSpan& initialWait, bool analyticsDisabled,
                                         CBackupDaemonCore::Mode mode)
    : basq::CThread(basq::String("strx.backupDaemon")),
      m_configuration(configuration),
      m_params(params),
      m_stealthDisabled(stealthDisabled),
      m_initialWait(initialWait),
      m_analyticsDisabled(analyticsDisabled),
      m_mode(mode) {}

CBackupDaemonThread::~CBackupDaemonThread() {
  try {
    stop(false);
  } catch (const std::exception&) {
    basq::onExceptionInDestructorIgnored("strx::CBackupDaemonThread");
  }
  m_core = nullptr;
  m_params = nullptr;
  m_configuration = nullptr;
}

void CBackupDaemonThread::waitUntilInitialized() {
  m_initialized.wait();
  if (m_initFailed.isSet()) join(true);
}

basq::P<CBackupDaemonCore> CBackupDaemonThread::getCore() {
  basq::CMutexLock lock(m_coreMutex);
  return m_core;
}

basq::P<CBackupDaemonCore> CBackupDaemonThread::newCore() {
  return new CBackupDaemonCore(m_configuration.get(), m_params.get(), m_stealthDisabled, m_initialWait,
                               m_analyticsDisabled, m_mode);
}

void CBackupDaemonThread::runImpl() {
  try {
    {
      basq::CMutexLock lock(m_coreMutex);
      try {
        m_core = newCore();
        m_core->init(nullptr);
      } catch (...) {
        // Any failure, not only a CError: a waiter must never be left waiting.
        m_initFailed.set();
        m_initialized.set();
        throw;
      }
    }
    m_initialized.set();
    while (checkContinue()) m_core->work();
    // The core may outlive its thread in whoever still holds it; the
    // watchdog it looks after must not run on to the process's exit.
    m_core->getWatchDog()->stop(true);
  } catch (const std::exception& e) {
    basq::logError(e, "uncaught exception in daemon thread");
    throw;
  }
}

}  // namespace strx
