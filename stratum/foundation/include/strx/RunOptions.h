#pragma once
// CRunOptions: how one run goes about its work, as its starter chooses (a
// tool's command line, the service for a plan, a test): how many threads,
// how much memory in flight, and the hooks that tests use to stop or fail a
// run at a chosen point. A run reads them once, when it is built; nothing
// here changes what the run stores, only how fast and where it can be
// stopped.
//
// A count of 0 always means automatic: the run picks what serves it on this
// machine (CPieceWorkers::forRun). Negative counts are taken as 0.

#include <cstdint>
#include <functional>

#include "basq/Base.h"
#include "basq/Time.h"

namespace strx {

// Test hooks of a run. The run calls them where said, and what they throw
// passes out of the call as the run's own failure would.
class IRunHooks : public virtual basq::IBase {
 public:
  // On the driving thread at each step of a checkpoint, before the step: a
  // file backup's "crashSafe", "blobs", "commit" and "legacyFiles".
  virtual void atCheckpointStep(const char* step) = 0;
  // On a worker before it computes a piece; a throw fails that piece. Runs
  // on several threads at once.
  virtual void beforePiece() = 0;
  // At each named step of a file-copy or an image run, on the thread that
  // takes it (several at once); the steps are named where they are taken.
  virtual void atStep(const char* step) = 0;
  // The time a file-copy run takes as now for its retention; invalid: the
  // clock's.
  virtual basq::CTime fixedNow() = 0;
};

// Hooks made of functions; an empty function does nothing.
class CRunHooks : public basq::CBase, public virtual IRunHooks {
 public:
  std::function<void(const char* step)> checkpointStep;
  std::function<void()> pieceFault;
  std::function<void(const char* step)> step;
  basq::CTime now;

  void atCheckpointStep(const char* step) override {
    if (checkpointStep) checkpointStep(step);
  }
  void beforePiece() override {
    if (pieceFault) pieceFault();
  }
  void atStep(const char* name) override {
    if (step) step(name);
  }
  basq::CTime fixedNow() override { return now; }
};

// Tells hooks, when there are any, that the run reached step.
inline void stepReached(const basq::P<IRunHooks>& hooks, const char* step) {
  if (hooks) hooks->atStep(step);
}

struct CRunOptions {
  // Threads that do the run's pieces beside the driving thread: a file
  // backup's compress and encrypt (and the hashing ahead of a diff), a
  // restore's file writes. 1: all on the driving thread.
  int workers = 0;
  // Threads that read and hash a file backup's sources ahead of the driving
  // thread (CSourceReaders::forRun). 1: all on the driving thread.
  int readers = 0;
  // What the pieces in flight may hold together, in bytes; 0: the run's own
  // bound.
  int64_t bytesInFlight = 0;
  // A file backup stores its checkpoint once this span has passed since the
  // last one and its folder work went on, inside a folder too: a killed run
  // resumes from there. Each store syncs the state and the storage, so a
  // short span costs speed. Invalid: only every ten minutes.
  // Chosen: 20 s of work at most is done again after a kill; storing after every step inside
  // a folder made a resumed run crawl.
  basq::CTimeSpan checkpointEvery = basq::CTimeSpan::fromSeconds(20);
  // May be null.
  basq::P<IRunHooks> hooks;
};

}  // namespace strx
