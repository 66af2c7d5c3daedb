#include "basq/Stealth.h"

#include <algorithm>

#include "basq/Signal.h"
#include "basq/Thread.h"

namespace basq {
namespace {
std::atomic<int64_t> g_pollDelay{0};
}

CStealthUsageMonitor::CStealthUsageMonitor(IVisibleProcessesMonitor* monitor, CTimeSpan maxBrandNewProcessAge)
    : m_monitor(monitor), m_maxAge(maxBrandNewProcessAge) {}

std::vector<String> CStealthUsageMonitor::getUsageReasons() {
  std::vector<String> reasons;
  if (!m_monitor) return reasons;
  CTime now = CTime::now();
  for (const auto& p : m_monitor->getVisibleProcesses()) {
    if (p.fullScreen)
      reasons.push_back("full-screen process " + p.name);
    else if (p.startTime.isValid() && now - p.startTime < m_maxAge)
      reasons.push_back("new process " + p.name);
  }
  return reasons;
}

CStealthOpController::CStealthOpController(IStealthOp* op, CStealthUsageMonitor* monitor, CSignal* pausedSignal,
                                           CSignal* resumedSignal, ILogHandler* logHandler)
    : m_op(op), m_monitor(monitor), m_pausedSignal(pausedSignal), m_resumedSignal(resumedSignal), m_log(logHandler) {
  if (m_resumedSignal) m_resumedSignal->set();
  if (m_pausedSignal) m_pausedSignal->reset();
}

void CStealthOpController::setPollDelayForTests(int64_t millis) { g_pollDelay = millis; }

bool CStealthOpController::isPaused() const {
  std::lock_guard lock(m_mutex);
  return m_paused;
}

void CStealthOpController::pollNowThreadSafe() {
  if (int64_t d = g_pollDelay.load()) CThread::sleep(d);
  std::lock_guard lock(m_mutex);
  std::vector<String> reasons = m_monitor ? m_monitor->getUsageReasons() : std::vector<String>();
  String text = String::join(reasons, ", ");
  if (!reasons.empty() && !m_paused) {
    m_paused = true;
    if (m_resumedSignal) m_resumedSignal->reset();
    if (m_pausedSignal) m_pausedSignal->set();
    if (m_op) m_op->pauseStealthOp();
    if (m_log) m_log->onStealthPause(text);
  } else if (!reasons.empty()) {
    bool anyOld = std::any_of(reasons.begin(), reasons.end(), [&](const String& r) {
      return std::find(m_reasons.begin(), m_reasons.end(), r) != m_reasons.end();
    });
    if (!anyOld && m_log) m_log->onStealthNewReasonsWhilePaused(text);
  } else if (m_paused) {
    m_paused = false;
    if (m_pausedSignal) m_pausedSignal->reset();
    if (m_resumedSignal) m_resumedSignal->set();
    if (m_op) m_op->resumeStealthOp();
  }
  m_reasons = reasons;
}

}  // namespace basq
