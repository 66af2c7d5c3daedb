#pragma once
// Stealth: background work that yields while the user is busy on the
// machine. The usage monitor judges activity from the visible processes
// that user sessions report; the controller pauses and resumes one
// operation as that judgement changes, when polled.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "basq/Base.h"
#include "basq/Signal.h"
#include "basq/String.h"
#include "basq/Time.h"

namespace basq {

// What stealth pauses and resumes.
class IStealthOp : public virtual IBase {
 public:
  virtual void pauseStealthOp() = 0;
  virtual void resumeStealthOp() = 0;
};

struct CVisibleProcessInfo {
  int64_t pid = 0;
  String name;
  CTime startTime;
  bool fullScreen = false;
};

class IVisibleProcessesMonitor : public virtual IBase {
 public:
  virtual std::vector<CVisibleProcessInfo> getVisibleProcesses() = 0;
};

class CStealthUsageMonitor : public CBase {
 public:
  CStealthUsageMonitor(IVisibleProcessesMonitor* monitor, CTimeSpan maxBrandNewProcessAge);
  static CTimeSpan getDefaultMaxBrandNewProcessAge() { return CTimeSpan::fromSeconds(30); }

  // Why the machine counts as in use now, one text per reason; empty when
  // it is not. A full-screen process and a process started within the
  // brand-new age are reasons.
  std::vector<String> getUsageReasons();

 private:
  P<IVisibleProcessesMonitor> m_monitor;
  CTimeSpan m_maxAge;
};

class CStealthOpController : public CBase {
 public:
  class ILogHandler : public virtual IBase {
   public:
    virtual void onStealthPause(const String& reasons) = 0;
    virtual void onStealthNewReasonsWhilePaused(const String& reasons) = 0;
  };

  // pausedSignal is set while paused, resumedSignal while running; both
  // and the log handler may be null.
  CStealthOpController(IStealthOp* op, CStealthUsageMonitor* monitor, CSignal* pausedSignal, CSignal* resumedSignal,
                       ILogHandler* logHandler);

  // Looks at the usage now and pauses or resumes the operation; callable
  // from any thread.
  void pollNowThreadSafe();
  bool isPaused() const;

  // Polls take at least this long; lets tests stand in for a slow poll.
  static void setPollDelayForTests(int64_t millis);

 private:
  mutable std::mutex m_mutex;
  P<IStealthOp> m_op;
  P<CStealthUsageMonitor> m_monitor;
  P<CSignal> m_pausedSignal;
  P<CSignal> m_resumedSignal;
  P<ILogHandler> m_log;
  bool m_paused = false;
  std::vector<String> m_reasons;
};

}  // namespace basq
