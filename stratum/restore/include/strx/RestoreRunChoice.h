#pragma once
// Which run a restore reads: the newest run that finished (has its end
// record), by now or by the time asked for. What a later run stored, still running or
// killed, is left out, so the restore sees one complete run's tree.

#include <cstdint>
#include <string>

#include "basq/Time.h"
#include "strx/StorageInterfaces.h"

namespace strx {

struct CRestoreRunChoice {
  int64_t runID = -1;        // the newest finished run; -1 when none finished
  basq::CTime time;          // what a restore of it passes as its time: just after its end
  int64_t newestRunID = -1;  // the newest run of all; -1 when the storage holds none
  bool isNewestFinished() const { return runID == newestRunID; }
};

// Waits for the storage's run list; its errors are thrown. With a valid asOf
// only runs that began before it count, and only an end before it finishes one:
// a run still writing at that time would mix its folders with older ones.
CRestoreRunChoice findNewestFinishedRun(IReadOnlyBackupStorage* storage, const basq::CTime& asOf = basq::CTime());

// What a restore asked for: a time or none, and whether an unfinished
// newer run is wanted as far as it got.
struct CRestoreRunRequest {
  basq::CTime time;  // invalid: no limit
  bool timeGiven = false;
  bool unfinished = false;
};

// The time a restore reads as of, or why it cannot; a warning when what it
// reads is not the newest run.
struct CRestoreRunDecision {
  std::string refusal;  // empty: the restore goes on
  std::string warning;  // empty: nothing to say
  basq::CTime time;
};

// Decides from the run found: as of the request's time when it wants the
// finished runs, with no limit when it wants the unfinished one.
CRestoreRunDecision decideRestoreRun(const CRestoreRunChoice& run, const CRestoreRunRequest& request);

}  // namespace strx
