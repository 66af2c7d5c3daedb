/*
 * Picks the run a restore reads from and turns that choice into a time, a warning or a refusal.
 * findNewestFinishedRun makes one pass over the storage's run list and notes both the newest run
 * and the newest finished one. decideRestoreRun compares the two with what the user asked for.
 */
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
    // A run that began at 10 and ended at 20 is, for an asOf of 15, the newest but not a finished
    // one: it raises newestRunID alone.
    const bool finished = e->getEndTime().isValid() && (!asOf.isValid() || e->getEndTime() < asOf);
    if (finished && e->getRunID() > choice.runID) {
      choice.runID = e->getRunID();
      // Everything of the run was stored by its end; a later run began after it.
      choice.time = basq::CTime::fromMicros(e->getEndTime().toMicros() + 1);
    }
  }
  return choice;
}

CRestoreRunDecision decideRestoreRun(const CRestoreRunChoice& run, const CRestoreRunRequest& request) {
  CRestoreRunDecision decision;
  decision.time = request.time;
  // An unfinished run is wanted here, so the time stays as requested and the refusals below do not
  // apply.
  if (request.unfinished) {
    if (!run.isNewestFinished())
      decision.warning = "restoring what the unfinished run " + std::to_string(run.newestRunID) +
                         " stored; folders it had not reached come as of earlier runs";
    return decision;
  }
  const std::string has = request.timeGiven ? "had" : "has", by = request.timeGiven ? " by the time asked for" : "";
  if (request.timeGiven && run.newestRunID < 0) {
    decision.refusal = "no run of the storage had begun by the time asked for";
    return decision;
  }
  // Where both IDs are negative and no time was given, neither refusal applies and the decision
  // passes on run.time.
  if (run.runID < 0 && run.newestRunID >= 0) {
    decision.refusal = "no run of the storage " + has + " finished" + by + "; --unfinished restores what run " +
                       std::to_string(run.newestRunID) + " stored";
    return decision;
  }
  if (!run.isNewestFinished())
    decision.warning = "the newest run (" + std::to_string(run.newestRunID) + ") " + has + " not finished" + by +
                       "; restoring run " + std::to_string(run.runID) + ", the newest that " + has +
                       " (--unfinished restores the newer one as far as it got)";
  // A time asked for stands unless a run was still writing then.
  if (!request.timeGiven || !run.isNewestFinished()) decision.time = run.time;
  return decision;
}

}  // namespace strx
