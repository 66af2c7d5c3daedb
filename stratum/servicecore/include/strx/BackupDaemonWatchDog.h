#pragma once
// Times the service's work calls and the named actions of the scheduler and
// the plan controllers. It only logs and counts; a suspected hang also goes
// to the hang listener, which the service host may act on.

#include <atomic>
#include <list>

#include "basq/Mutex.h"
#include "basq/Thread.h"
#include "strx/PlanControlInterfaces.h"
#include "strx/ServiceConfiguration.h"

namespace strx {

class CBackupDaemonWatchDog : public basq::CThread, public virtual IActionWatchDog {
 public:
  class IHangListener : public virtual basq::IBase {
   public:
    // On the watchdog's thread, once per hung work call.
    virtual void onSuspectedHang(basq::CTimeSpan running) = 0;
  };

  struct Action {
    basq::String name;
    basq::CTime begin;
  };

  explicit CBackupDaemonWatchDog(const CServiceTimings& timings = CServiceTimings());
  ~CBackupDaemonWatchDog() override;

  void setHangListener(IHangListener* listener);

  void onWorkBegin(const basq::CTime& now);
  void onWorkEnd(const basq::CTime& now);
  void onActionBegin(const basq::String& name, const basq::CTime& time) override;
  void onActionEnd(const basq::CTime& time) override;
  // One cycle of the checks the thread makes each second.
  void doBackgroundCheck(const basq::CTime& now);

  int64_t getInconsistentWorkCounterErrors() const { return m_inconsistentWorkCounterErrors; }
  int64_t getWorkDurationWarnings() const { return m_workDurationWarnings; }
  int64_t getActionDurationWarnings() const { return m_actionDurationWarnings; }
  int64_t getHangWarnings() const { return m_hangWarnings; }
  int64_t getStillAliveMessages() const { return m_stillAliveMessages; }
  int64_t getNoWorkWarnings() const { return m_noWorkWarnings; }
  int64_t getInconsistentActionCallErrors() const { return m_inconsistentActionCallErrors; }

 protected:
  void runImpl() override;

 private:
  const CServiceTimings m_timings;
  basq::CMutexWithStarveProtection m_mutex;
  // guarded by m_mutex
  basq::CTime m_lastWorkBegin, m_lastWorkEnd;
  int64_t m_workBeginCount = 0, m_workEndCount = 0;
  bool m_hangReported = false, m_noWorkReported = false;
  basq::CTime m_lastStillAliveTime;
  std::list<Action> m_actions;
  basq::P<IHangListener> m_hangListener;
  // written under m_mutex, read without it
  std::atomic<int64_t> m_inconsistentWorkCounterErrors{0}, m_workDurationWarnings{0}, m_actionDurationWarnings{0},
      m_hangWarnings{0}, m_stillAliveMessages{0}, m_noWorkWarnings{0}, m_inconsistentActionCallErrors{0};
};

}  // namespace strx
