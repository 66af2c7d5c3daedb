#include "strx/BackupRunStatusProvider.h"

#include "basq/Arithmetic.h"
#include "strx/RunList.h"

namespace strx {

RunStatus CBackupStorageRunStatusProvider::getRunStatus(int64_t runID) {
  if (const RunStatus* cached = m_cache.find(runID)) return *cached;
  // Run IDs are never negative; a name that yields one names no run.
  if (runID < 0) return runStatusNone;
  // Ten runs on each side are listed at once: neighbours are asked next, one listing serves them.
  const int64_t low = runID - 10 < 0 ? 0 : runID - 10;
  const int64_t high = basq::saturatingAdd(runID, int64_t(10));
  basq::P<IOperation> op = m_storage->listRuns(low, high);
  op->waitFinished(-1);
  basq::P<CRunList> list = basq::castTo<CRunList>(op->getResult());
  if (!list) throw basq::CCastError("null", "strx::CRunList");
  for (const basq::P<CRunListEntry>& e : list->getEntries()) {
    if (m_cache.contains(e->getRunID())) continue;
    RunStatus status;
    if (!e->getBeginTime().isValid())
      // A run known by its end-run file alone has nothing that starts it.
      status = e->getLegacyStoreTime().isValid() ? runStatusLegacy : runStatusNone;
    else
      status = e->getEndTime().isValid() ? runStatusEnded : runStatusOpen;
    m_cache.set(e->getRunID(), status);
  }
  for (int64_t id = low;; ++id) {
    if (!m_cache.contains(id)) m_cache.set(id, runStatusNone);
    if (id == high) break;
  }
  return m_cache.get(runID);
}

}  // namespace strx
