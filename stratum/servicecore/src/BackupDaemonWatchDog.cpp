#include "strx/BackupDaemonWatchDog.h"

#include <cstdio>

#include "basq/Log.h"

namespace strx {

using basq::CTime;
using basq::String;

namespace {

// Whole seconds between two times; 0 when either is unset.
int64_t wholeSeconds(CTime from, CTime to) {
  if (!from.isValid() || !to.isValid()) return 0;
  return (to - from).toMicros() / 1000000;
}

String secondsText(CTime from, CTime to) {
  const double s = from.isValid() && to.isValid() ? static_cast<double>((to - from).toMicros()) / 1000000.0 : 0.0;
  char text[64];
  std::snprintf(text, sizeof text, "%f", s);
  return String(text);
}

int64_t seconds(basq::CTimeSpan span) { return span.toMicros() / 1000000; }

}  // namespace

CBackupDaemonWatchDog::CBackupDaemonWatchDog(const CServiceTimings& timings)
    : basq::CThread(u"strx.backupDaemonWatchDog"), m_timings(timings) {}

CBackupDaemonWatchDog::~CBackupDaemonWatchDog() {
  try {
    stop(false);
    join();
  } catch (const std::exception&) {
    basq::onExceptionInDestructorIgnored("strx::CBackupDaemonWatchDog");
  }
}

void CBackupDaemonWatchDog::setHangListener(IHangListener* listener) {
  basq::CMutexLock lock(m_mutex);
  m_hangListener = listener;
}

void CBackupDaemonWatchDog::onWorkBegin(const CTime& now) {
  basq::CMutexLock lock(m_mutex);
  ++m_workBeginCount;
  m_lastWorkBegin = now;
  m_noWorkReported = false;
}

void CBackupDaemonWatchDog::onWorkEnd(const CTime& now) {
  basq::CMutexLock lock(m_mutex);
  m_lastWorkEnd = now;
  ++m_workEndCount;
  if (m_workEndCount != m_workBeginCount) {
    ++m_inconsistentWorkCounterErrors;
    basq::logError("Work end and begin counters do not have the same value at end of daemon work (begin: " +
                   basq::toString(m_workBeginCount) + ", end: " + basq::toString(m_workEndCount) + ")");
    m_workBeginCount = m_workEndCount;
  }
  if (wholeSeconds(m_lastWorkBegin, m_lastWorkEnd) >= seconds(m_timings.workDurationWarning)) {
    ++m_workDurationWarnings;
    basq::logWarning("Daemon work call took " + secondsText(m_lastWorkBegin, m_lastWorkEnd) + " seconds.");
  }
  m_hangReported = false;
}

void CBackupDaemonWatchDog::doBackgroundCheck(const CTime& now) {
  basq::P<IHangListener> hangListener;
  basq::CTimeSpan running;
  {
    basq::CMutexLock lock(m_mutex);
    if (m_workEndCount < m_workBeginCount) {
      if (wholeSeconds(m_lastWorkBegin, now) >= seconds(m_timings.hang) && !m_hangReported) {
        m_hangReported = true;
        ++m_hangWarnings;
        basq::logError("Daemon work call already takes longer than 5 minutes. Suspected hang!");
        hangListener = m_hangListener;
        running = now - m_lastWorkBegin;
      }
    } else if (m_lastWorkEnd.isValid()) {
      if (wholeSeconds(m_lastWorkEnd, now) >= seconds(m_timings.noWork) && !m_noWorkReported) {
        m_noWorkReported = true;
        ++m_noWorkWarnings;
        basq::logError("Daemon work not called in last 5 minutes. Work thread killed???");
      }
    }
    if (!m_lastStillAliveTime.isValid()) m_lastStillAliveTime = now;
    // Once an hour: enough to show the service lived, too rare to fill the log.
    if ((now - m_lastStillAliveTime).toMicros() / 60000000 >= 60) {
      ++m_stillAliveMessages;
      basq::logInfo("Daemon process is still alive.");
      m_lastStillAliveTime = now;
    }
  }
  // Outside the lock: the listener may ask the counters or log at length.
  if (hangListener) hangListener->onSuspectedHang(running);
}

void CBackupDaemonWatchDog::runImpl() {
  while (checkContinue()) {
    // The checks run once a second.
    if (!sleepInterruptible(1000)) break;
    doBackgroundCheck(CTime::now());
  }
}

void CBackupDaemonWatchDog::onActionBegin(const String& name, const CTime& time) {
  basq::CMutexLock lock(m_mutex);
  m_actions.push_back(Action{name, time});
}

void CBackupDaemonWatchDog::onActionEnd(const CTime& time) {
  basq::CMutexLock lock(m_mutex);
  if (m_actions.empty()) {
    ++m_inconsistentActionCallErrors;
    basq::logError("Daemon watchdog error: inconsistent onActionBegin and onActionEnd calls");
    return;
  }
  const Action& last = m_actions.back();
  if (wholeSeconds(last.begin, time) > seconds(m_timings.actionDurationWarning)) {
    String names;
    for (const Action& a : m_actions) names += (names.isEmpty() ? String() : String(".")) + a.name;
    ++m_actionDurationWarnings;
    basq::logWarning("Warning: daemon action '" + names + "' took " + secondsText(last.begin, time) + " seconds.");
  }
  m_actions.pop_back();
}

}  // namespace strx
