#pragma once
// Automatic shutdown after a backup: users get until the log-off time to
// log off, the computer is shut down once nobody (but ignored users) is
// logged on, and the attempt is given up when users are still there at the
// give-up time. Until the shutdown is scheduled any logged-on user's
// process can abort it by raising the semaphore at the published address.
// The owner calls one object from one thread at a time.

#include <future>
#include <vector>

#include "basq/Array.h"

#include "basq/Base.h"
#include "basq/IPC.h"
#include "basq/IPCSemaphore.h"
#include "basq/String.h"
#include "basq/Time.h"

namespace strx {

// The published view of a pending automatic shutdown.
class CAutoShutDownInfo : public basq::CBase {
 public:
  CAutoShutDownInfo() = default;
  CAutoShutDownInfo(const basq::CTime& logOffTime, const basq::CIPCAddress& abortSemaphoreAddress)
      : m_logOffTime(logOffTime), m_abortSemaphoreAddress(abortSemaphoreAddress) {}
  CAutoShutDownInfo(const CAutoShutDownInfo&) = default;
  CAutoShutDownInfo& operator=(const CAutoShutDownInfo&) = default;

  const basq::CTime& getLogOffTime() const { return m_logOffTime; }
  const basq::CIPCAddress& getAbortSemaphoreAddress() const { return m_abortSemaphoreAddress; }
  bool operator==(const CAutoShutDownInfo& o) const {
    return m_logOffTime.toMicros() == o.m_logOffTime.toMicros() && m_abortSemaphoreAddress == o.m_abortSemaphoreAddress;
  }

 private:
  basq::CTime m_logOffTime;
  basq::CIPCAddress m_abortSemaphoreAddress;
};

class CAutoShutDown : public basq::CBase {
 public:
  enum State : int32_t {
    WaitingForLogOffTime = 0,
    WaitingForUsersToLogOff = 1,
    ReadyForShutDown = 2,
    ShutDownScheduled = 3,
    AbortedByUser = 4,
    GaveUp = 5,
  };

  class ISys : public virtual basq::IBase {
   public:
    // The names of the users that count. Throws when they cannot be told.
    virtual void getLoggedOnUserNames(basq::TArray<basq::String>& names) = 0;
    virtual void doShutDown(int delaySeconds, const basq::String& message) = 0;
  };

  // Over the process's system manager, leaving out the users named in the
  // registry value "strx.shutdown.ignoreUsers" (comma separated, any case).
  class CDefaultSys : public basq::CBase, public virtual ISys {
   public:
    CDefaultSys();
    void getLoggedOnUserNames(basq::TArray<basq::String>& names) override;
    void doShutDown(int delaySeconds, const basq::String& message) override;
    const basq::TArray<basq::String>& getIgnoredUsers() const { return m_ignore; }

   private:
    basq::TArray<basq::String> m_ignore;  // trimmed, lower case
  };

  // One query of the logged-on users on a worker thread. A query that
  // failed answers "failed": nobody can say the users have gone.
  class LoggedOnUsersFuture : public basq::CBase {
   public:
    explicit LoggedOnUsersFuture(ISys* sys);
    // Releasing waits for a query that still runs.
    ~LoggedOnUsersFuture() override;
    void start();
    bool waitFinished(int64_t timeoutMillis);
    // The last finished query's names; failed tells that query failed.
    basq::TArray<basq::String> take(bool* failed);

   private:
    struct Answer {
      basq::TArray<basq::String> names;
      bool failed = false;
    };
    basq::P<ISys> m_sys;
    std::future<Answer> m_query;
    bool m_taken = false;
    Answer m_cached;
  };

  CAutoShutDown(const basq::String& message, const basq::CIPCAddress& abortAddress, int logOffDelaySeconds,
                int giveUpDelaySeconds, ISys* sys);
  ~CAutoShutDown() override;

  // One step of the log-off phase; true once it has come to an end.
  bool workPrepare();
  // Schedules the shutdown when ready, unless an abort has come since; true
  // when it is (or already was) scheduled.
  bool finalize();
  void abort();
  basq::P<CAutoShutDownInfo> getInfo() const;
  State getState() const { return m_state; }

 private:
  void dropQuery();
  void abortShutDown(State state);
  void ensureQuery();
  // Whether users (or, after a failed query, possibly users) are there.
  bool takeUsers(basq::String& names);

  basq::String m_message;
  basq::CIPCAddress m_abortAddress;
  basq::P<ISys> m_sys;
  basq::P<LoggedOnUsersFuture> m_query;
  State m_state = WaitingForLogOffTime;
  basq::CTime m_logOffTime;
  basq::CTime m_giveUpTime;
  basq::P<basq::CIPCSemaphoreServer> m_abortSemaphore;
};

}  // namespace strx
