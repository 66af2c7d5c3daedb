#include "hgwy/UserLogOffManager.h"

#include "basq/Error.h"
#include "basq/Log.h"
#include "basq/SystemManager.h"

namespace hgwy {

UserLogOffManager::~UserLogOffManager() {
  basq::CMutexLock lock(m_mutex);
  dropThreadLocked();
}

void UserLogOffManager::dropThreadLocked() {
  if (!m_logOffThread) return;
  m_logOffThread->stop(false);
  m_logOffThread = nullptr;
}

void UserLogOffManager::updateLogOffTime(const basq::CTime& logOffTime) {
  basq::CMutexLock lock(m_mutex);
  if (logOffTime.isValid()) {
    if (m_logOffThread && m_logOffThread->getLogOffTime() != logOffTime) {
      basq::logInfo("Cancelling automatic user logoff because the time has changed.");
      dropThreadLocked();
    }
    if (!m_logOffThread) {
      basq::logInfo("Scheduling automatic user logoff for " +
                    basq::toString(logOffTime.toMicros() / 1000000));
      m_logOffThread = new LogOffThread(logOffTime);
      m_logOffThread->start();
    }
  } else if (m_logOffThread) {
    basq::logInfo("Cancelling automatic user logoff.");
    dropThreadLocked();
    basq::logInfo("User logoff cancelled.");
  }
}

basq::CTime UserLogOffManager::getLogOffTime() {
  basq::CMutexLock lock(m_mutex);
  return m_logOffThread ? m_logOffThread->getLogOffTime() : basq::CTime();
}

void UserLogOffManager::LogOffThread::runImpl() {
  while (checkContinue()) {
    if (basq::CTime::now() >= m_logOffTime) {
      basq::logInfo("Automatic user log off time reached. Logging off current Windows user.");
      try {
        basq::CSystemManager::get().gracefulLogOff();
      } catch (const basq::CError& e) {
        basq::logError(e, "Error logging off user. Ignoring.");
      }
      return;
    }
    // 50 ms between checks: a stop is seen soon.
    sleepInterruptible(50);
  }
}

}  // namespace hgwy
