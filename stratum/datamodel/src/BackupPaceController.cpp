#include "strx/BackupPaceController.h"

#include <fstream>

#include "basq/Error.h"
#include "basq/Log.h"
#include "basq/Thread.h"

namespace strx {

CBackupPaceController::CBackupPaceController(basq::CStealthOpController* stealth) : m_stealth(stealth) {}

void CBackupPaceController::poll() {
  try {
    m_stealth->pollNowThreadSafe();
  } catch (const basq::CError& e) {
    basq::logWarning(e, u"Stealth controller pollNow failed. Ignoring.");
  }
}

void CBackupPaceController::waitIfNecessary() {
  if (!m_stealthEnabled.load()) return;
  bool secondPoll = false;
  basq::CTime waitUntil;
  basq::CTime now;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    now = basq::CTime::now();
    // A pause that is over, or that ends implausibly far ahead (the clock
    // went back during it), is dropped.
    if (m_waitUntilTime.isValid() &&
        (now >= m_waitUntilTime || m_waitUntilTime > now + basq::CTimeSpan::fromSeconds(30))) {
      m_waitUntilTime = basq::CTime::invalid();
    }
    if (!m_waitUntilTime.isValid()) {
      const bool due = !m_lastPollTime.isValid() || m_lastPollTime > now ||
                       m_lastPollTime <= now - basq::CTimeSpan::fromSeconds(kPollIntervalSeconds);
      if (due) {
        m_waitUntilTime = now + basq::CTimeSpan::fromMillis(kPauseMillis);
        m_lastPollTime = now;
        if (m_stealth) {
          // Under the mutex, so that concurrent callers queue behind the poll.
          poll();
          if (!(m_warningsSuppressedUntil.isValid() && now < m_warningsSuppressedUntil)) {
            const basq::CTime measured = basq::CTime::now();
            const int64_t tookMillis = (measured - now).toMicros() / 1000;
            // A poll of a second or more is worth a warning, then none for 10 minutes.
            if (tookMillis < 1000) {
              m_warningsSuppressedUntil = basq::CTime::invalid();
            } else {
              basq::logWarning(basq::String(u"Performance warning: stealth pollNow took ") +
                               basq::String(std::to_string(tookMillis)) +
                               u"ms (ignoring further performance warnings for 10 minutes).");
              m_warningsSuppressedUntil = measured + basq::CTimeSpan::fromMinutes(10);
            }
          }
          secondPoll = true;
        }
      }
    }
    waitUntil = m_waitUntilTime;
  }
  if (waitUntil.isValid()) {
    const int64_t millis = (waitUntil - now).toMicros() / 1000;
    if (millis > 0) basq::CThread::sleep(millis);
  }
  if (secondPoll) poll();
}

void CBackupPaceController::setRunGate(const basq::TPathImpl<basq::CWindowsPathTraits>& file) {
  m_runGate = basq::toHostPath(file);
}

bool CBackupPaceController::holdsRunAt(int64_t handledBytes) {
  if (m_runGate.empty()) return false;
  std::ifstream in(m_runGate);
  long long limit = -1;
  std::string rest;
  if (!(in >> limit) || limit < 0 || in >> rest) return false;
  return handledBytes >= limit;
}

}  // namespace strx
