#include "lampwick/StatusMonitors.h"

#include <stdexcept>

#include "hgwy/StatusClients.h"
#include "lampwick/ModelUtil.h"
#include "lampwick/StatusRecords.h"

namespace LampwickLib::Status {

std::optional<std::string> ServiceStatusMonitor::GetNextChangedStatus(const Lampwick::CancellationToken& token,
                                                                     std::chrono::milliseconds wait) {
  if (!m_receiver) throw std::logic_error("The service status monitor has been disposed");
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    token.ThrowIfCancellationRequested();
    if (m_receiver->hasNewStatus()) {
      const auto status = m_receiver->getServiceStatus();
      if (!status) throw std::runtime_error("The service status has no JSON text");
      const auto record = Util::ModelUtil::ParseModelJson<Model::BackupServiceStatus>(
          status->toJson().dump(), Util::ModelUtil::GetBridgeJsonSerializerOptions());
      return Util::ModelUtil::ModelToJson(record);
    }
    if (wait.count() >= 0 && std::chrono::steady_clock::now() - start >= wait) return std::nullopt;
    if (token.WaitFor(kPollInterval)) token.ThrowIfCancellationRequested();
  }
}

}  // namespace LampwickLib::Status
