#include "snlx/DaemonManager.h"

#include "basq/Error.h"
#include "basq/Log.h"
#include "basq/Process.h"
#include "basq/SystemInfo.h"

namespace snlx {

CDaemonManager::CDaemonManager() {
  m_serviceStatus.dwServiceType = win::SERVICE_WIN32_OWN_PROCESS;
  m_serviceStatus.dwCurrentState = win::SERVICE_START_PENDING;
  m_serviceStatus.dwControlsAccepted = win::SERVICE_ACCEPT_STOP | win::SERVICE_ACCEPT_SHUTDOWN;
  if (basq::CSystemInfo::isWindowsVistaOrHigher()) m_serviceStatus.dwControlsAccepted |= win::SERVICE_ACCEPT_PRESHUTDOWN;
  m_serviceStatus.dwWin32ExitCode = 0;
  m_serviceStatus.dwServiceSpecificExitCode = 0;
  m_serviceStatus.dwCheckPoint = 0;
  // Every pending report asks the service manager for 60 s.
  m_serviceStatus.dwWaitHint = 60000;
}

CDaemonManager::~CDaemonManager() {
  try {
    m_daemon = nullptr;
  } catch (...) {
    basq::onExceptionInDestructorIgnored("snlx::CDaemonManager::~CDaemonManager");
  }
}

CDaemonManager::Status CDaemonManager::getStatus() const {
  basq::CMutexLock lock(m_mutex);
  return m_status;
}

void CDaemonManager::_setWinServiceStatusHandle(win::SERVICE_STATUS_HANDLE handle) {
  basq::CMutexLock lock(m_mutex);
  m_statusHandle = handle;
  updateWinServiceStatus();
}

void CDaemonManager::updateWinServiceStatus() {
  if (!m_statusHandle) return;
  switch (m_status) {
    case STARTING: m_serviceStatus.dwCurrentState = win::SERVICE_START_PENDING; break;
    case RUNNING:
      m_serviceStatus.dwCurrentState = win::SERVICE_RUNNING;
      m_serviceStatus.dwCheckPoint = 0;
      break;
    case STOPPING:
    case STOPPED: m_serviceStatus.dwCurrentState = win::SERVICE_STOP_PENDING; break;
    default:
      throw basq::CError("Internal error: unknown daemon manager status code.", basq::String(), -1, basq::CProps());
  }
  win::SetServiceStatus(m_statusHandle, &m_serviceStatus);
}

void CDaemonManager::onOperationStepDone() {
  if (m_status != STARTING && m_status != STOPPING) return;
  ++m_serviceStatus.dwCheckPoint;
  updateWinServiceStatus();
}

void CDaemonManager::setStatus(Status status) {
  basq::CMutexLock lock(m_mutex);
  if (status == m_status) return;
  if (m_status == STOPPED) {
  } else if (m_status == STOPPING) {
    if (status == STOPPED) m_status = status;
  } else {
    m_status = status;
  }
  updateWinServiceStatus();
}

void CDaemonManager::signalStop() {
  basq::CMutexLock lock(m_mutex);
  if (m_status != STOPPING) {
    if (m_status != STOPPED) m_status = STOPPING;
    updateWinServiceStatus();
  }
  if (m_daemon) m_daemon->signalStop();
}

void CDaemonManager::runDaemon(CDaemon* daemon) {
  try {
    onOperationStepDone();
    const basq::String pidPath =
        (daemon->getControlFolder() << (daemon->getDaemonID() + ".pid")).toString();
    basq::P<basq::CPIDFile> pidFile(new basq::CPIDFile(pidPath));
    {
      basq::CMutexLock lock(m_mutex);
      m_daemon = daemon;
      if (m_status == STOPPING) daemon->signalStop();
    }
    onOperationStepDone();
    daemon->init(this);
    onOperationStepDone();
    {
      basq::CMutexLock lock(m_mutex);
      if (m_status != RUNNING) {
        if (m_status != STOPPING && m_status != STOPPED) m_status = RUNNING;
        updateWinServiceStatus();
      }
    }
    daemon->run();
    {
      basq::CMutexLock lock(m_mutex);
      m_daemon = nullptr;
    }
    {
      basq::CMutexLock lock(m_mutex);
      if (m_status != STOPPED) {
        m_status = STOPPED;
        updateWinServiceStatus();
      }
    }
  } catch (const std::exception& e) {
    basq::logError(e, basq::String(), "CDaemonManager - running daemon");
    {
      basq::CMutexLock lock(m_mutex);
      m_daemon = nullptr;
    }
    setStatus(STOPPED);
    throw;
  }
}

}  // namespace snlx
