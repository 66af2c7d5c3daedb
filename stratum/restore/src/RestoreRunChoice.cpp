#include "strx/RestoreRunChoice.h"

#include "basq/Error.h"
#include "strx/RunList.h"

namespace strx {

CRestoreRunChoice findNewestFinishedRun(IReadOnlyBackupStorage* storage, const basq::CTime& asOf) {
  basq::P<IOperation> op = storage->listLastRuns(-1, false, basq::CTime());
  op->waitFinished(-1);
  basq::P<CRunList> list = basq::castTo<CRunList>(op->getResult());
  if (!list) throw basq::CCastError("none", "strx::CRunList");
  CRestoreRunChoice choice;
  for (const basq::P<CRunListEntry>& e : list->getEntries()) {
    // A run without a begin time is counted: it may have written before asOf.
    if (asOf.isValid() && e->getBeginTime().isValid() && !(e->getBeginTime() < asOf)) continue;
    if (e->getRunID() > choice.newestRunID) choice.newestRunID = e->getRunID();
    const bool finished = e->getEndTime().isValid() && (!asOf.isValid() || e->getEndTime() < asOf);
    if (finished && e->getRunID() > choice.runID) {
      choice.runID = e->getRunID();
      // Everything of the run was stored by its end; a later run began after it.
      choice.time = basq::CTime::fromMicros(e->getEndTime().toMicros() + 1);
    }
  }
  return choice;
}

}  // namespace strx
