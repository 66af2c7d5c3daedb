#pragma once
// The monitors behind the status streams: a plan's status from its
// structured run log and the running backup's progress, polled every 2 s,
// and each status the backup service sends, polled once a second. Each
// call gives the next status that differs from the last one given (as the
// API's record in model JSON), or none when the wait passed first; a
// negative wait waits without end. One stream's task uses a monitor.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "lampwick/BackupStatusLog.h"
#include "lampwick/BackupStatusTracker.h"
#include "lampwick/EventUtil.h"

namespace hgwy {
class BackupServiceStatusReceiver;
class PlanStatusChecker;
}  // namespace hgwy

namespace LampwickLib::Api {
class Api;
}

namespace LampwickLib::Status {

class ServiceStatusMonitor : public Lampwick::Handlers::Util::IStatusMonitor {
 public:
  // The service's status is asked for once a second: as often as a screen shows it.
  static constexpr std::chrono::milliseconds kPollInterval{1000};

  explicit ServiceStatusMonitor(std::shared_ptr<hgwy::BackupServiceStatusReceiver> receiver)
      : m_receiver(std::move(receiver)) {}
  // Every status the service sent since the last call, even one equal to
  // it; none once the wait has passed (a negative wait waits without end).
  std::optional<std::string> GetNextChangedStatus(const Lampwick::CancellationToken& token,
                                                  std::chrono::milliseconds wait) override;
  // Releases the receiver; once.
  void Dispose() override { m_receiver.reset(); }

 private:
  std::shared_ptr<hgwy::BackupServiceStatusReceiver> m_receiver;
};

// What the plan monitor asks the bridge; each call may throw.
class IPlanStatusSource {
 public:
  // The running backup's progress.
  class IProgressClient {
   public:
    virtual ~IProgressClient() = default;
    virtual bool HasNewProgress() = 0;
    // The progress record's JSON text; none while no backup runs.
    virtual std::optional<std::string> GetProgressJson() = 0;
  };

  virtual ~IPlanStatusSource() = default;
  virtual bool VerifyEnabled() = 0;
  // The plan's structured run log on this host; empty when it has no host
  // form.
  virtual std::string StructuredLogHostPath() = 0;
  virtual std::int64_t LastStartTime() = 0;
  virtual std::int64_t NextStartTime() = 0;
  virtual std::unique_ptr<IProgressClient> CreateProgressClient() = 0;
  virtual BackupStartTimeTracker::Clock::time_point Now() { return BackupStartTimeTracker::Clock::now(); }
};

class PlanStatusMonitor : public Lampwick::Handlers::Util::IStatusMonitor {
 public:
  // A plan's status is polled every 2000 ms: each poll asks the service, and a screen needs no more.
  static constexpr std::chrono::milliseconds kPollInterval{2000};

  // The facade must outlive the monitor.
  PlanStatusMonitor(std::shared_ptr<hgwy::PlanStatusChecker> checker, Api::Api& api, const std::string& planId);
  explicit PlanStatusMonitor(std::unique_ptr<IPlanStatusSource> source);

  std::optional<std::string> GetNextChangedStatus(const Lampwick::CancellationToken& token,
                                                  std::chrono::milliseconds wait) override;
  // Releases the progress client; once.
  void Dispose() override;

 private:
  // The next status if it differs from the last one given.
  std::optional<Model::BackupStatus> Poll(const Lampwick::CancellationToken& token);

  std::unique_ptr<IPlanStatusSource> m_source;
  BackupStatusTracker m_tracker;
  BackupStatusReader m_reader;
  BackupStartTimeTracker m_startTimes;
  std::optional<Model::BackupStatus> m_last;
  // Exactly while the last status seen was running.
  std::unique_ptr<IPlanStatusSource::IProgressClient> m_progress;
  bool m_disposed = false;
};

}  // namespace LampwickLib::Status
