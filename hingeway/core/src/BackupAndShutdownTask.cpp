/*
 * Runs a batch of backups in the backup service, to be followed by a shutdown, and reports
 * progress as plans done out of the total. The constructor starts a thread that hands the plan ids
 * to the service, then polls the pending count until nothing is left or the abort signal is set.
 * That thread and the getters share one StatusHolder, whose mutex guards progress and text as a
 * pair.
 */
#include "hgwy/BackupAndShutdownTask.h"

#include <algorithm>
#include <exception>

#include "basq/Array.h"
#include "basq/Error.h"
#include "basq/Log.h"
#include "strx/BackupDaemonController.h"

namespace hgwy {

namespace {

// With total 4 and pending 1 this stores 0.75 and "3 / 4". More pending than total counts as 0
// done, and a total of 0 counts as complete, which avoids dividing by zero.
void publishStatus(BackupAndShutdownTask::StatusHolder& holder, int total, int pending) {
  const int done = std::max(total - pending, 0);
  const double fraction = total == 0 ? 1.0 : std::clamp(double(done) / double(total), 0.0, 1.0);
  const basq::String text = basq::toString(done) + " / " + basq::toString(total);
  basq::logInfo("New 'Backup and Shutdown' status: " + text + " (" + basq::toString(int(fraction * 100)) +
                " %)");
  basq::CMutexLock lock(holder.mutex);
  holder.progress = fraction;
  holder.action = text;
}

void followBatch(BackupAndShutdownTask::StatusHolder& holder, strx::IBackupDaemonController& service, int total,
                 basq::CSignal& abortSignal) {
  // No list size equals -1, so the first pass publishes a status even when nothing has finished
  // yet.
  int last = -1;
  for (;;) {
    if (abortSignal.isSet()) {
      basq::logInfo("Aborting 'Backup and Shutdown' operation.");
      service.abortShutDownBackup();
      basq::logInfo("'Backup and Shutdown' successfully aborted.");
      return;
    }
    bool shutdownFollows = false;
    const int pending = int(service.getPendingBatchModeBackups(shutdownFollows).size());
    // An empty list is not enough to stop: while the service still reports a shutdown to follow,
    // the loop goes on and an abort can still reach it.
    if (!shutdownFollows && pending == 0) {
      basq::logInfo("Backup and shutdown is finished.");
      return;
    }
    if (pending != last) publishStatus(holder, total, pending);
    last = pending;
    // Each pass is a request to the service: one a second is enough for a
    // status the API program reads once a second.
    abortSignal.wait(BackupAndShutdownTask::kPassPauseMillis);
  }
}

}  // namespace

BackupAndShutdownTask::BackupAndShutdownTask(strx::IBackupDaemonController* serviceController,
                                             const std::list<basq::String>& planIds)
    : ThreadTask(basq::String("BackupAndShutdown")), m_statusHolder(new StatusHolder()) {
  startThread([holder = m_statusHolder, service = basq::P<strx::IBackupDaemonController>(serviceController),
               planIds](basq::CSignal* abortSignal) {
    if (!service->isDaemonOk()) throw basq::CError("No connection to backup service", basq::String(), -1);
    basq::TArray<basq::String> ids;
    for (const basq::String& id : planIds) ids.add(id);
    service->startBackupsAndShutDown(ids);
    // Only failures after the start are handled here, as before it there is no batch to abort. A
    // failing abort is logged and swallowed, so the rethrow below passes on the first error.
    try {
      followBatch(*holder, *service, int(planIds.size()), *abortSignal);
    } catch (const std::exception& e) {
      basq::logError(e, "Exception in 'Backup and Shutdown' task. Aborting daemon task.");
      try {
        service->abortShutDownBackup();
      } catch (const std::exception& abortError) {
        basq::logError(abortError, "Daemon abort failed with exception. Ignoring and letting original error through.");
      }
      throw;
    }
    return std::string();
  });
}

BackupAndShutdownTask::~BackupAndShutdownTask() { m_statusHolder = nullptr; }

double BackupAndShutdownTask::getProgress() {
  basq::CMutexLock lock(m_statusHolder->mutex);
  return m_statusHolder->progress;
}

std::string BackupAndShutdownTask::getAction() {
  basq::CMutexLock lock(m_statusHolder->mutex);
  return m_statusHolder->action.toUTF8();
}

}  // namespace hgwy
