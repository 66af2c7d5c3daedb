#include "lampwick/StatusMonitors.h"

#include <stdexcept>

#include "basq/Path.h"
#include "hgwy/StatusClients.h"
#include "lampwick/ApiLogger.h"
#include "lampwick/ModelUtil.h"
#include "lampwick/PlanOperations.h"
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

namespace {

class BridgeProgressClient : public IPlanStatusSource::IProgressClient {
 public:
  explicit BridgeProgressClient(std::shared_ptr<hgwy::ZaravoZedgressClient> client) : m_client(std::move(client)) {}
  bool HasNewProgress() override { return m_client->hasNewProgress(); }
  std::optional<std::string> GetProgressJson() override {
    const auto progress = m_client->getProgress();
    if (!progress) return std::nullopt;
    return progress->toJson().dump();
  }

 private:
  const std::shared_ptr<hgwy::ZaravoZedgressClient> m_client;
};

class BridgePlanStatusSource : public IPlanStatusSource {
 public:
  BridgePlanStatusSource(std::shared_ptr<hgwy::PlanStatusChecker> checker, Api::Api& api, std::string planId)
      : m_checker(std::move(checker)), m_api(api), m_planId(std::move(planId)) {}
  bool VerifyEnabled() override { return m_checker->getPlanHasVerifyEnabled(); }
  std::string StructuredLogHostPath() override {
    const basq::String path = m_checker->getStructuredLogFilePath();
    try {
      return basq::toHostPath(basq::TPathImpl<basq::CWindowsPathTraits>(path));
    } catch (const std::exception& e) {
      // A log this host cannot reach gives no entries, as a missing one.
      Lampwick::WriteStderrLine("PlanStatusMonitor.StructuredLogHostPath failed (ignoring): " + std::string(e.what()));
      return std::string();
    }
  }
  std::int64_t LastStartTime() override { return m_checker->getLastStartTime(); }
  std::int64_t NextStartTime() override { return Api::GetNextBackupPlanStartTime(m_api, m_planId); }
  std::unique_ptr<IProgressClient> CreateProgressClient() override {
    return std::make_unique<BridgeProgressClient>(m_checker->createProgressClient());
  }

 private:
  const std::shared_ptr<hgwy::PlanStatusChecker> m_checker;
  Api::Api& m_api;
  const std::string m_planId;
};

// The cheap comparison: what the tracker decides, and the start times.
bool sameOutline(const Model::BackupStatus& a, const Model::BackupStatus& b) {
  const auto same = [](const auto& x, const auto& y, auto field) {
    return x.has_value() == y.has_value() && (!x || field(*x) == field(*y));
  };
  return a.RunState == b.RunState && a.LastStartTime == b.LastStartTime && a.NextStartTime == b.NextStartTime &&
         same(a.IdleDetails, b.IdleDetails, [](const auto& d) { return d.RunResult; }) &&
         same(a.RunningDetails, b.RunningDetails, [](const auto& d) { return d.Action; }) &&
         same(a.InterruptedDetails, b.InterruptedDetails, [](const auto& d) { return d.Reason; });
}

}  // namespace

PlanStatusMonitor::PlanStatusMonitor(std::shared_ptr<hgwy::PlanStatusChecker> checker, Api::Api& api,
                                     const std::string& planId)
    : PlanStatusMonitor(std::make_unique<BridgePlanStatusSource>(std::move(checker), api, planId)) {}

PlanStatusMonitor::PlanStatusMonitor(std::unique_ptr<IPlanStatusSource> source)
    : m_source(std::move(source)),
      m_tracker(m_source->VerifyEnabled()),
      m_reader(m_source->StructuredLogHostPath(), m_tracker),
      m_startTimes({.LastStartTime = [s = m_source.get()] { return s->LastStartTime(); },
                    .NextStartTime = [s = m_source.get()] { return s->NextStartTime(); },
                    .Now = [s = m_source.get()] { return s->Now(); }}) {
  m_reader.InitStreamReader();
}

void PlanStatusMonitor::Dispose() {
  if (m_disposed) return;
  m_progress.reset();
  m_disposed = true;
}

std::optional<Model::BackupStatus> PlanStatusMonitor::Poll(const Lampwick::CancellationToken& token) {
  while (m_reader.ReadNext(token)) {
  }
  m_startTimes.Update(m_reader.EntryCount());
  const bool running = m_tracker.Status().RunState == Model::BackupRunState::Running;
  if (!running)
    m_progress.reset();
  else if (!m_progress)
    m_progress = m_source->CreateProgressClient();

  Model::BackupStatus candidate = m_tracker.Status();
  candidate.LastStartTime = m_startTimes.LastStartTime();
  candidate.NextStartTime = m_startTimes.NextStartTime();
  // An idle plan costs no bridge call here.
  if (m_last && sameOutline(*m_last, candidate) && (!m_progress || !m_progress->HasNewProgress())) return std::nullopt;
  if (running && m_progress) {
    if (const auto json = m_progress->GetProgressJson()) {
      Model::BackupRunningDetails details;
      details.Action = m_tracker.RunningAction();
      details.Progress = Util::ModelUtil::ParseModelJson<Model::ZaravoZedgress>(
          *json, Util::ModelUtil::GetBridgeJsonSerializerOptions());
      Model::BackupStatus withProgress;
      withProgress.LastStartTime = candidate.LastStartTime;
      withProgress.NextStartTime = candidate.NextStartTime;
      withProgress.RunState = Model::BackupRunState::Running;
      withProgress.RunningDetails = std::move(details);
      candidate = std::move(withProgress);
    }
  }
  if (m_last && *m_last == candidate) return std::nullopt;
  m_last = candidate;
  return candidate;
}

std::optional<std::string> PlanStatusMonitor::GetNextChangedStatus(const Lampwick::CancellationToken& token,
                                                                  std::chrono::milliseconds wait) {
  if (m_disposed) throw std::logic_error("The plan status monitor has been disposed");
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    token.ThrowIfCancellationRequested();
    if (auto status = Poll(token)) return Util::ModelUtil::ModelToJson(*status);
    if (wait.count() >= 0 && std::chrono::steady_clock::now() - start >= wait) return std::nullopt;
    if (token.WaitFor(kPollInterval)) token.ThrowIfCancellationRequested();
  }
}

}  // namespace LampwickLib::Status
