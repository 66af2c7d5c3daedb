#pragma once
// The live state the user interface polls: the backup service's state
// (BackupServiceStatusReceiver), one plan's status (PlanStatusChecker) and
// its running backup's progress (ZaravoZedgressClient). The engine's
// status clients call the listeners on their own threads; the objects count
// the changes, and the API program fetches a record only when hasNew...
// says something changed. A fetch marks everything up to that moment seen.

#include <atomic>
#include <cstdint>
#include <memory>

#include "basq/Base.h"
#include "basq/Error.h"
#include "basq/IPC.h"
#include "basq/Mutex.h"
#include "hgwy/BackupRecords.h"
#include "hgwy/StatusRecords.h"
#include "hgwy/UserLogOffManager.h"
#include "strx/BackupDaemonStatus.h"
#include "strx/BackupStatusServer.h"

namespace strx {
class IBackupPlanStatusChecker;
}

namespace hgwy {

class BackupServiceStatusReceiver {
 public:
  class StatusListener : public basq::CBase, public strx::CBackupDaemonStatusClient::IListener {
   public:
    explicit StatusListener(UserLogOffManager* logOffManager);
    void onStatusChanged(const strx::CBackupDaemonStatus& status) override;
    // Errors while the service stays away count as one change.
    void onStatusError(const basq::CError& error) override;

    // The three are taken together: a reader never sees a new error beside
    // an old status, or a count that does not belong to them.
    struct Snapshot {
      int64_t changeCount = 0;
      strx::CBackupDaemonStatus status;
      basq::P<basq::CError> lastError;
    };
    Snapshot snapshot();
    int64_t getChangeCount();

   private:
    basq::CMutex m_mutex;
    int64_t m_changeCount = 0;             // guarded by m_mutex
    strx::CBackupDaemonStatus m_status;    // guarded by m_mutex
    basq::P<basq::CError> m_lastError;     // guarded by m_mutex
    const basq::P<UserLogOffManager> m_logOffManager;
  };

  // Starts following the service at once.
  explicit BackupServiceStatusReceiver(const basq::CIPCAddress& address);
  ~BackupServiceStatusReceiver();
  BackupServiceStatusReceiver(const BackupServiceStatusReceiver&) = delete;
  BackupServiceStatusReceiver& operator=(const BackupServiceStatusReceiver&) = delete;

  bool hasNewStatus();
  // State "notRunning" while the service cannot be reached; a state value
  // other than 0 to 2 is a CError "Unknown backup daemon state: N".
  std::shared_ptr<Ziza::BackupServiceStatus> getServiceStatus();

 private:
  basq::P<strx::CBackupDaemonStatusClient> m_client;
  basq::P<StatusListener> m_listener;
  std::atomic<int64_t> m_lastSeenCount{0};
};

class ZaravoZedgressClient {
 public:
  class ChangeListener : public basq::CBase, public strx::CBackupStatusClient::IChangeListener {
   public:
    void onBackupStatusChanged(strx::CBackupStatusClient* client) override;
    int64_t getChangeCount() const { return m_changeCount.load(); }

   private:
    std::atomic<int64_t> m_changeCount{0};
  };

  explicit ZaravoZedgressClient(const basq::CIPCAddress& address);
  ~ZaravoZedgressClient();
  ZaravoZedgressClient(const ZaravoZedgressClient&) = delete;
  ZaravoZedgressClient& operator=(const ZaravoZedgressClient&) = delete;

  bool hasNewProgress();
  // Empty while no backup runs.
  std::shared_ptr<Ziza::ZaravoZedgress> getProgress();

 private:
  basq::P<strx::CBackupStatusClient> m_client;
  basq::P<ChangeListener> m_listener;
  std::atomic<int64_t> m_lastSeenCount{0};
};

class PlanStatusChecker {
 public:
  PlanStatusChecker(strx::IBackupPlanStatusChecker* checker, bool verifyEnabled);
  ~PlanStatusChecker();
  PlanStatusChecker(const PlanStatusChecker&) = delete;
  PlanStatusChecker& operator=(const PlanStatusChecker&) = delete;

  std::shared_ptr<ZaravoZedgressClient> createProgressClient();
  int64_t getLastStartTime();
  bool getPlanHasVerifyEnabled() const { return m_verifyEnabled; }
  basq::String getStructuredLogFilePath();
  // Whether the plan's status endpoint answers; false when it cannot be
  // reached.
  bool isBackupCurrentlyRunning();

 private:
  const basq::P<strx::IBackupPlanStatusChecker> m_checker;
  const bool m_verifyEnabled;
};

}  // namespace hgwy
