#include "strx/RestoreRunChoice.h"

#include <cstdio>
#include <vector>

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

CRestoreRunDecision decideRestoreRun(const CRestoreRunChoice& run, const CRestoreRunRequest& request) {
  CRestoreRunDecision decision;
  decision.time = request.time;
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

namespace {

// "run N of YYYY-MM-DD HH:MM" (its end, local time).
std::string runText(int64_t runID, const basq::CTime& end) {
  const basq::CTimeFields f = basq::CTimeFields::fromTimeLocal(end);
  char text[64];
  std::snprintf(text, sizeof text, "run %lld of %04d-%02d-%02d %02d:%02d", static_cast<long long>(runID), f.year,
                f.month, f.day, f.hour, f.minute);
  return text;
}

}  // namespace

std::string refusalOfTimeNotKept(IReadOnlyBackupStorage* storage, const basq::CTime& asOf,
                                 const basq::CTimeSpan& retention) {
  if (!asOf.isValid()) return std::string();
  basq::P<IOperation> op = storage->listLastRuns(-1, false, basq::CTime());
  op->waitFinished(-1);
  basq::P<CRunList> list = basq::castTo<CRunList>(op->getResult());
  if (!list) throw basq::CCastError("none", "strx::CRunList");
  list->sortEntries();
  std::vector<basq::P<CRunListEntry>> finished;
  for (const basq::P<CRunListEntry>& e : list->getEntries())
    if (e->getEndTime().isValid()) finished.push_back(e);
  if (finished.empty()) return std::string();
  // The oldest whole run: the newest that ended by the cut-off, else the oldest.
  size_t oldestKept = 0;
  if (retention.isValid()) {
    const basq::CTime cutOff = finished.back()->getEndTime() - retention;
    for (size_t i = 0; i < finished.size(); ++i)
      if (!(cutOff < finished[i]->getEndTime())) oldestKept = i;
  }
  const std::string kept = "; the oldest kept run is " +
                           runText(finished[oldestKept]->getRunID(), finished[oldestKept]->getEndTime());
  const CRestoreRunChoice asked = findNewestFinishedRun(storage, asOf);
  if (asked.runID < 0) return "no run of the storage had finished by the time asked for" + kept;
  // An older run is judged by what the storage still holds, not by the
  // cut-off: the newest revision of a folder that did not change since stays.
  if (asked.runID >= 0) return std::string();
  const std::string what = retention.toMicros() == 0 ? "the plan keeps no older data"
                                                      : "the plan keeps older data only for its retention period";
  for (const basq::P<CRunListEntry>& e : finished)
    if (e->getRunID() == asked.runID)
      return "the data of " + runText(e->getRunID(), e->getEndTime()) + ", the newest by the time asked for, is no " +
             "longer kept (" + what + ")" + kept;
  return std::string();
}

}  // namespace strx
