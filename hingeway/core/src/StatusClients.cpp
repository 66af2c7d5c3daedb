#include "hgwy/StatusClients.h"

#include "hgwy/ConnectionErrors.h"
#include "strx/BackupPlanStatusChecker.h"
#include "strx/BackupStatus.h"

namespace hgwy {

using basq::P;
using basq::String;

// --- service status

BackupServiceStatusReceiver::StatusListener::StatusListener(UserLogOffManager* logOffManager)
    : m_logOffManager(logOffManager) {}

void BackupServiceStatusReceiver::StatusListener::onStatusChanged(const strx::CBackupDaemonStatus& status) {
  {
    basq::CMutexLock lock(m_mutex);
    m_status = status;
    m_lastError = nullptr;
    ++m_changeCount;
  }
  basq::PC<strx::CAutoShutDownInfo> shutdown = status.getAutoShutDownInfo();
  m_logOffManager->updateLogOffTime(shutdown ? shutdown->getLogOffTime() : basq::CTime());
}

void BackupServiceStatusReceiver::StatusListener::onStatusError(const basq::CError& error) {
  basq::CMutexLock lock(m_mutex);
  if (!m_lastError) ++m_changeCount;
  m_lastError = error.clone();
}

BackupServiceStatusReceiver::StatusListener::Snapshot BackupServiceStatusReceiver::StatusListener::snapshot() {
  basq::CMutexLock lock(m_mutex);
  return Snapshot{m_changeCount, m_status, m_lastError};
}

int64_t BackupServiceStatusReceiver::StatusListener::getChangeCount() {
  basq::CMutexLock lock(m_mutex);
  return m_changeCount;
}

BackupServiceStatusReceiver::BackupServiceStatusReceiver(const basq::CIPCAddress& address)
    : m_listener(new StatusListener(P<UserLogOffManager>(new UserLogOffManager()).get())) {
  m_client = new strx::CBackupDaemonStatusClient(address, m_listener.get());
}

BackupServiceStatusReceiver::~BackupServiceStatusReceiver() = default;

bool BackupServiceStatusReceiver::hasNewStatus() { return m_listener->getChangeCount() != m_lastSeenCount.load(); }

std::shared_ptr<Ziza::BackupServiceStatus> BackupServiceStatusReceiver::getServiceStatus() {
  const StatusListener::Snapshot seen = m_listener->snapshot();
  m_lastSeenCount = seen.changeCount;
  auto result = std::make_shared<Ziza::BackupServiceStatus>();
  if (seen.lastError) {
    result->setState(Ziza::BackupServiceState::NotRunning());
  } else {
    switch (seen.status.getState()) {
      case 0: result->setState(Ziza::BackupServiceState::Ok()); break;
      case 1:
      case 2: result->setState(Ziza::BackupServiceState::Paused()); break;
      default:
        throw basq::CError("Unknown backup daemon state: " + basq::toString(seen.status.getState()), String(), -1);
    }
  }
  result->setActivePlanId(seen.status.getActivePlanID().toUTF8());
  Ziza::BackupServicePauseReasons reasons;
  reasons.setKnownToBeNotNull(true);
  const uint32_t bits = seen.status.getPauseReasons();
  reasons.setPausedByClient((bits & 2) != 0);
  reasons.setStealth((bits & 4) != 0);
  reasons.setComputerSleep((bits & 8) != 0);
  result->setPauseReasons(reasons);
  if (basq::PC<strx::CAutoShutDownInfo> shutdown = seen.status.getAutoShutDownInfo()) {
    result->setAutomaticComputerShutdownTime(toUnixSeconds(shutdown->getLogOffTime()));
    const basq::CIPCAddress& abort = shutdown->getAbortSemaphoreAddress();
    result->setShutdownAbortId((abort.getAppID() + "," + (abort.isGlobal() ? "true" : "false") + "," + abort.getName())
                                   .toUTF8());
  }
  result->setKnownToBeNotNull(true);
  return result;
}

// --- a plan's progress

void ZaravoZedgressClient::ChangeListener::onBackupStatusChanged(strx::CBackupStatusClient*) { ++m_changeCount; }

ZaravoZedgressClient::ZaravoZedgressClient(const basq::CIPCAddress& address) : m_listener(new ChangeListener()) {
  m_client = new strx::CBackupStatusClient(address, m_listener.get());
}

ZaravoZedgressClient::~ZaravoZedgressClient() = default;

bool ZaravoZedgressClient::hasNewProgress() { return m_listener->getChangeCount() != m_lastSeenCount.load(); }

std::shared_ptr<Ziza::ZaravoZedgress> ZaravoZedgressClient::getProgress() {
  m_lastSeenCount = m_listener->getChangeCount();
  if (!m_client->isBackupRunning()) return nullptr;
  strx::CBackupStatus status;
  m_client->getZaravoZedgress(status);
  auto progress = std::make_shared<Ziza::ZaravoZedgress>();
  switch (status.getAction()) {
    case strx::CBackupStatus::preparing: progress->setAction(Ziza::ZaravoZedgressAction::Preparing()); break;
    case strx::CBackupStatus::working: progress->setAction(Ziza::ZaravoZedgressAction::Working()); break;
    case strx::CBackupStatus::finalizing: progress->setAction(Ziza::ZaravoZedgressAction::Finalizing()); break;
    case strx::CBackupStatus::verifying: progress->setAction(Ziza::ZaravoZedgressAction::Verifying()); break;
    default: progress->setAction(Ziza::ZaravoZedgressAction::Idle()); break;
  }
  progress->setProgress(status.getProgress());
  progress->setTotalSourceSize(status.getTotalFileSizeSum());
  progress->setTotalSourceSizeDone(status.getFileSizeDone());
  return progress;
}

// --- a plan's status

PlanStatusChecker::PlanStatusChecker(strx::IBackupPlanStatusChecker* checker, bool verifyEnabled)
    : m_checker(checker), m_verifyEnabled(verifyEnabled) {}

PlanStatusChecker::~PlanStatusChecker() = default;

std::shared_ptr<ZaravoZedgressClient> PlanStatusChecker::createProgressClient() {
  return std::make_shared<ZaravoZedgressClient>(m_checker->getStatusIPCAddress());
}

int64_t PlanStatusChecker::getLastStartTime() { return toUnixSeconds(m_checker->getLastStartTime()); }

String PlanStatusChecker::getStructuredLogFilePath() { return m_checker->getStructuredLogFilePath(); }

bool PlanStatusChecker::isBackupCurrentlyRunning() { return m_checker->isBackupWorking(); }

}  // namespace hgwy
