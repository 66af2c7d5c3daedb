// The operations of ApiCore that command the backup service or read what
// it keeps on disk.

#include "basq/Files.h"
#include "basq/IPCSemaphore.h"
#include "basq/Log.h"
#include "hgwy/ApiCore.h"
#include "hgwy/ConnectionErrors.h"
#include "hgwy/PlanConverter.h"
#include "hgwy/ServiceFixer.h"
#include "strx/BackupDaemonController.h"
#include "strx/BackupDaemonControllerBase.h"
#include "strx/BackupPlanStatusChecker.h"
#include "strx/PlanInterfaces.h"
#include "strx/Schedule.h"
#include "strx/ServiceConfiguration.h"

namespace hgwy {

using basq::P;
using basq::String;

void ApiCore::startBackup(const std::string& planId) { m_serviceController->startBackup(String(planId)); }

void ApiCore::abortBackup(const std::string& planId) {
  withConnectionErrors([&] {
    m_serviceController->abortBackup(String::fromUTF8(planId));
    // The service takes an unknown plan as one with no run to abort: it is
    // no plan of this client's either.
    findPlan(String::fromUTF8(planId));
  });
}

void ApiCore::abortBackupShutdown(const String& shutdownAbortId) {
  withConnectionErrors([&] {
    const size_t first = shutdownAbortId.find(u',');
    const size_t second = first == String::npos ? String::npos : shutdownAbortId.find(u',', first + 1);
    if (second == String::npos)
      throw basq::CError("Shutdown abort id has an invalid format: " + shutdownAbortId, String(), -1);
    const basq::CIPCAddress address(shutdownAbortId.substr(0, first), shutdownAbortId.substr(second + 1),
                                    basq::parseBool(shutdownAbortId.substr(first + 1, second - first - 1)));
    P<basq::CIPCSemaphoreClient>(new basq::CIPCSemaphoreClient(address, 1))->incValue();
  });
}

void ApiCore::setBackupPaused(bool paused) {
  withConnectionErrors([&] {
    if (!paused) return m_serviceController->unpause();
    try {
      m_serviceController->pause();
    } catch (const basq::CIPCError& e) {
      // The pause is held as a connection, whose own error the controller
      // passes on: for the user it is the service that cannot be reached.
      throw strx::CBackupDaemonConnectionError(&e);
    }
  });
}

bool ApiCore::getAutomaticPausingEnabled() {
  return withConnectionErrors([&] { return basq::fileExists(m_configuration->getEnableStealthFilePath()); });
}

void ApiCore::setAutomaticPausingEnabled(bool enabled) {
  withConnectionErrors([&] {
    if (enabled)
      basq::ensureFileExists(m_configuration->getEnableStealthFilePath(), basq::kStateFileRetries);
    else
      basq::deleteFile(m_configuration->getEnableStealthFilePath(), basq::kIgnoreNotFound, basq::kStateFileRetries,
                       basq::kClearReadOnly);
  });
}

void ApiCore::registerPlanWithService(const Ziza::RegisterPlanWithServiceRequest& request) {
  withConnectionErrors([&] {
    const Ziza::Plan plan = request.getPlan();
    basq::logInfo("Registering plan '" + String(plan.getName()) + "' (id: " + String(plan.getId()) +
                  ") with daemon...");
    P<strx::IBackupPlanBase> engine =
        toEnginePlanForStorageUrl(plan, request.getStorageUrl(), String(request.getControlFolder()));
    m_serviceController->activateBackupPlan(engine.get(), nullptr);
  });
}

void ApiCore::deregisterPlanFromService(const Ziza::DeregisterPlanFromServiceRequest& request) {
  withConnectionErrors([&] {
    const String planId(request.getPlanId());
    basq::logInfo("Removing plan with id " + planId + " from daemon...");
    m_serviceController->deactivateBackupPlan(planId, WindowsPath(String(request.getControlFolder())), nullptr);
  });
}

int64_t ApiCore::getNextBackupPlanStartTime(const std::string& planId) {
  return withConnectionErrors([&] {
    const String id(planId);
    const basq::CTime now = basq::CTime::now();
    bool startsNow = false;
    try {
      startsNow = m_serviceController->isDaemonOk() && m_serviceController->shouldStart(id, now);
    } catch (const std::exception&) {
      // The schedule answers while the service cannot.
    }
    basq::CTime next;
    if (startsNow) {
      // A plan due now reports a start one second ago, so a client shows it as due, not as future.
      next = now.isValid() ? now - basq::CTimeSpan::fromSeconds(1) : now;
    } else {
      P<strx::IBackupPlanBase> plan = findPlan(id);
      basq::PC<strx::CSchedule> schedule = static_cast<const strx::IBackupPlanBase&>(*plan).getSchedule();
      if (schedule && !schedule->getNextStartTime(next, now)) next = basq::CTime();
    }
    return toUnixSeconds(next);
  });
}

void ApiCore::repairBackupService() {
  withConnectionErrors([&] {
    P<ServiceFixer> fixer(new ServiceFixer(m_configuration.get(), m_appFolder));
    fixer->fixService();
  });
}

}  // namespace hgwy
