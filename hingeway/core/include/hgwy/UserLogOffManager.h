#pragma once
// Logs the Windows user off at the time the backup service announces with
// an automatic shutdown: each service status hands over its log-off time
// (the invalid time while none is pending). At most one log-off thread
// waits at a time; a changed time replaces it, no time cancels it.

#include "basq/Base.h"
#include "basq/Mutex.h"
#include "basq/Thread.h"
#include "basq/Time.h"

namespace hgwy {

class UserLogOffManager : public basq::CBase {
 public:
  ~UserLogOffManager() override;

  // On the status client's thread.
  void updateLogOffTime(const basq::CTime& logOffTime);
  // The time the waiting thread logs off at; invalid when none waits.
  basq::CTime getLogOffTime();

  class LogOffThread : public basq::CThread {
   public:
    explicit LogOffThread(const basq::CTime& logOffTime) : m_logOffTime(logOffTime) {}
    ~LogOffThread() override { stop(true); }
    const basq::CTime& getLogOffTime() const { return m_logOffTime; }

   protected:
    void runImpl() override;

   private:
    const basq::CTime m_logOffTime;
  };

 private:
  void dropThreadLocked();

  basq::CMutex m_mutex;
  basq::P<LogOffThread> m_logOffThread;  // guarded by m_mutex
};

}  // namespace hgwy
