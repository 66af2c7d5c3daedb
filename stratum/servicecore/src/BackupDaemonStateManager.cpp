#include "strx/BackupDaemonStateManager.h"

#include <unistd.h>

#include "basq/AccessControl.h"
#include "basq/Log.h"
#include "strx/AppConfig.h"

namespace strx {

using basq::CTime;
using basq::CTimeSpan;
using basq::String;

void CBackupDaemonStateManager::CStealthReceiver::pauseStealthOp() {
  basq::CMutexLock lock(m_mutex);
  m_paused = true;
}
void CBackupDaemonStateManager::CStealthReceiver::resumeStealthOp() {
  basq::CMutexLock lock(m_mutex);
  m_paused = false;
}
bool CBackupDaemonStateManager::CStealthReceiver::isPaused() {
  basq::CMutexLock lock(m_mutex);
  return m_paused;
}

void CBackupDaemonStateManager::CStealthLogHandler::onStealthPause(const String& reasons) {
  basq::CMutexLock lock(m_mutex);
  basq::logInfo((m_stealthInUse ? String("[Stealth] Pausing. Reasons: ")
                                : String("[Disabled Stealth] Would pause if enabled. Reasons: ")) +
                reasons);
}
void CBackupDaemonStateManager::CStealthLogHandler::onStealthNewReasonsWhilePaused(const String& reasons) {
  basq::CMutexLock lock(m_mutex);
  basq::logInfo((m_stealthInUse ? String("[Stealth] Staying paused with completely new reasons: ")
                                : String("[Disabled Stealth] Would have new pause reasons: ")) +
                reasons);
}
bool CBackupDaemonStateManager::CStealthLogHandler::getStealthInUse() {
  basq::CMutexLock lock(m_mutex);
  return m_stealthInUse;
}
void CBackupDaemonStateManager::CStealthLogHandler::setStealthInUse(bool inUse) {
  basq::CMutexLock lock(m_mutex);
  m_stealthInUse = inUse;
}

CBackupDaemonStateManager::CBackupDaemonStateManager(const basq::CIPCAddress& pauseAddress,
                                                     const basq::CIPCAddress& disableStealthAddress,
                                                     const basq::CIPCAddress& visibleProcessInfoAddress,
                                                     CTimeSpan fullPauseDelay, bool stealthDisabled,
                                                     CTimeSpan sleepWakeDelay)
    : m_fullPauseDelay(fullPauseDelay), m_stealthDisabled(stealthDisabled), m_sleepWakeDelay(sleepWakeDelay) {
  m_paceController = new CBackupPaceController(nullptr);
  m_paceController->setStealthEnabled(m_stealthGenerallyEnabled && !m_stealthDisabled);
  basq::P<basq::CAccessControl> access = basq::CAccessControl::adminsProcessUserAndLoggedOnUsers();
  m_pauseSwitch = new basq::CIPCPressureSwitch(pauseAddress, false, access.get());
  m_disableStealthSwitch = new basq::CIPCPressureSwitch(disableStealthAddress, false, access.get());
  m_stealthReceiver = new CStealthReceiver();
  if (CAppConfig::get()->getStealthBackupEnabled()) {
    // Open to every logged-on user: each report counts only its sender's
    // own processes.
    m_visibleProcessesMonitor = new basq::CVisibleProcessesMonitor_Server(visibleProcessInfoAddress);
    m_stealthUsageMonitor = new basq::CStealthUsageMonitor(
        m_visibleProcessesMonitor.get(), basq::CStealthUsageMonitor::getDefaultMaxBrandNewProcessAge());
    m_stealthLogHandler = new CStealthLogHandler();
    m_stealthOpController = new basq::CStealthOpController(m_stealthReceiver.get(), m_stealthUsageMonitor.get(),
                                                           nullptr, nullptr, m_stealthLogHandler.get());
  }
}

CBackupDaemonStateManager::~CBackupDaemonStateManager() = default;

bool CBackupDaemonStateManager::shouldUseStealth() {
  return m_stealthGenerallyEnabled && !m_stealthDisabled && !m_disableStealthSwitch->isOn();
}

void CBackupDaemonStateManager::setStealthGenerallyEnabled(bool enabled) {
  m_stealthGenerallyEnabled = enabled;
  m_paceController->setStealthEnabled(enabled && !m_stealthDisabled);
}

void CBackupDaemonStateManager::updateState() {
  m_previousState = m_state;
  m_pauseReasons = 0;
  if (m_pauseSwitch->isOn()) m_pauseReasons |= pausedByClient;
  const bool useStealth = shouldUseStealth();
  if (m_stealthLogHandler && m_stealthLogHandler->getStealthInUse() != useStealth)
    m_stealthLogHandler->setStealthInUse(useStealth);
  if (useStealth && m_stealthReceiver->isPaused()) m_pauseReasons |= pausedByStealth;
  if (m_sleepSignal.isSet()) {
    basq::CMutexLock lock(m_sleepMutex);
    if (m_sleepState != 0) {
      const CTime now = CTime::now();
      const bool valid = now.isValid() && m_sleepTime.isValid();
      const int64_t elapsed = valid ? (now - m_sleepTime).toMicros() : 0;
      const bool expired = !valid || elapsed / 1000000 < -10 || elapsed >= m_sleepWakeDelay.toMicros();
      if (expired) {
        if (m_sleepState == 1) {
          m_sleepState = 2;
          m_sleepTime = now;
        } else {
          m_sleepState = 0;
          m_sleepTime = CTime();
          m_sleepSignal.reset();
        }
      }
      if (m_sleepState != 0) m_pauseReasons |= pausedByComputerSleep;
    }
  }
  if (m_pauseReasons != 0) {
    if (m_state == 0) {
      m_state = 1;
      const CTime now = CTime::now();
      m_fullPauseTime = now.isValid() && m_fullPauseDelay.isValid() ? now + m_fullPauseDelay : now;
      basq::logInfo("Quick-pausing daemon");
    }
    if (m_state == 1 && !(CTime::now() < m_fullPauseTime) && !(m_pauseReasons & pausedByComputerSleep)) {
      m_state = 2;
      basq::logInfo("Full-pausing daemon");
    }
  } else if (m_state != 0) {
    m_state = 0;
    basq::logInfo("Unpausing daemon");
  }
}

void CBackupDaemonStateManager::onSystemGoingToSleep() {
  basq::logInfo("Computer is about to go to sleep.");
  basq::CMutexLock lock(m_sleepMutex);
  m_sleepTime = CTime::now();
  m_sleepState = 1;
  m_sleepSignal.set();
}

void CBackupDaemonStateManager::onSystemWakeUp() {
  basq::logInfo("Computer has woken up from sleep.");
  basq::CMutexLock lock(m_sleepMutex);
  if (m_sleepState != 1) return;
  m_sleepTime = CTime::now();
  m_sleepState = 2;
  m_sleepSignal.set();
}

}  // namespace strx
