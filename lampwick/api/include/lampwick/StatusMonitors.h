#pragma once
// The monitor behind the service's status stream: each status the service
// sends, as the API's record, polled once a second.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "lampwick/EventUtil.h"

namespace hgwy {
class BackupServiceStatusReceiver;
}

namespace LampwickLib::Status {

class ServiceStatusMonitor : public Lampwick::Handlers::Util::IStatusMonitor {
 public:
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

}  // namespace LampwickLib::Status
