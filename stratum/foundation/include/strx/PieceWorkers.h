#pragma once
// CPieceWorkers: the worker threads that compress and encrypt the pieces of a
// run (data item parts, data batches) while the driving thread goes on.
//
// Each piece has a compute step, run on a worker, and a commit step, run on
// the driving thread in the order the pieces were handed in, so whatever a
// commit writes lands in the same order as with one thread. With one thread
// nothing runs elsewhere: a piece is computed and committed inside submit.
//
// The pieces in flight hold at most a fixed number of bytes: submit commits
// the oldest pieces first until the new one fits. A piece computed may hold
// less than it needed meanwhile (its envelope, not its plain bytes too), and
// what the commits keep aside for later (charge) counts as well, and so do
// the bytes that others hold for the run: a storage's queue that its own
// thread empties (chargeDrained), content the readers keep whole
// (tryCharge). So the bound is the run's memory for its large buffers. A
// run's bound may grow with its thread count (RunBounds), never with what
// it stores.
//
// A piece that the run cannot do without and that failed to commit breaks
// the workers: every later commit call throws that failure again (as an
// interrupting error), so no checkpoint of this process can record what
// depended on it, and the next run resumes from the last one.
//
// A run gets its workers from forRun: none where its options leave one
// thread, so its pieces take the direct way on the driving thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "basq/Base.h"
#include "basq/Error.h"
#include "strx/IdleThreads.h"
#include "strx/RunOptions.h"

namespace strx {

class CPieceWorkers : public basq::CBase {
 public:
  // Bytes that the pieces in flight may hold together.
  // Chosen: room for four workers each sealing a 10 MiB part (its plain and its compressed
  // bytes at once).
  static constexpr int64_t kDefaultMaxBytesInFlight = int64_t(96) << 20;

  // threads < 1: one per CPU the process may use.
  explicit CPieceWorkers(int threads = 0, int64_t maxBytesInFlight = kDefaultMaxBytesInFlight);
  CPieceWorkers(const CPieceWorkers&) = delete;
  CPieceWorkers& operator=(const CPieceWorkers&) = delete;
  // Pieces not committed yet are dropped, as a crash would drop them.
  ~CPieceWorkers() override;

  // What a kind of run asks of its workers where its options leave it open.
  struct RunBounds {
    int64_t maxBytesInFlight = kDefaultMaxBytesInFlight;
    // Automatic is one thread per core, up to this.
    // 1 << 16 is no bound in practice: a kind of run that gains nothing from more sets its own.
    int maxAutomaticThreads = 1 << 16;
    // Where the options leave the bytes open, the bound is this much per
    // thread, so that each of them can hold a piece of the run at once: at
    // least maxBytesInFlight, at most kMaxBoundGrowth times that (what a
    // run's memory can spare beside the rest). 0: a fixed bound.
    int64_t bytesPerThread = 0;
  };
  // Chosen: at most twice the floor (192 MiB): a 1 GiB file's backup on 15 cores, which
  // peaked at 445 MB before, stays within 256 MiB.
  static constexpr int kMaxBoundGrowth = 2;
  // The bytes in flight of a run with these options and threads.
  static int64_t bytesInFlightFor(const CRunOptions& options, const RunBounds& bounds, int threads);
  // The workers of a run with these options, or null when the options come
  // to one thread: then the run does every piece itself, on its driving
  // thread. The hooks' beforePiece runs before each piece.
  static basq::P<CPieceWorkers> forRun(const CRunOptions& options, const RunBounds& bounds);
  // The threads that options.workers asks for.
  static int threadsFor(int workers, int maxAutomaticThreads);

  // The CPUs the process may use (its affinity mask, its cgroup's quota).
  static int coreCount();
  int getThreadCount() const { return m_threadCount; }
  int64_t getMaxBytesInFlight() const { return m_maxBytesInFlight; }

  // compute may be empty (a piece that only keeps its place in the order).
  // commit gets the compute step's failure, or null; what it throws passes
  // out of the call that ran it (this one, or a later commit call).
  // heldAfter, where given, runs on the worker after compute: the bytes the
  // piece holds from then on, while it waits for its commit (never more
  // than bytes).
  void submit(int64_t bytes, std::function<void()> compute, std::function<void(std::exception_ptr)> commit,
              std::function<int64_t()> heldAfter = {});

  // Bytes that a commit keeps beyond its piece (a part held for a digest
  // yet to come) count against the bound until the charge ends.
  class Charge {
   public:
    Charge() = default;
    Charge(Charge&& other) noexcept : m_workers(other.m_workers), m_bytes(other.m_bytes), m_drained(other.m_drained) {
      other.m_workers = nullptr;
    }
    Charge& operator=(Charge&& other) noexcept;
    Charge(const Charge&) = delete;
    Charge& operator=(const Charge&) = delete;
    ~Charge() { release(); }
    void release();
    bool isEmpty() const { return m_workers == nullptr; }

   private:
    friend class CPieceWorkers;
    Charge(CPieceWorkers* workers, int64_t bytes, bool drained)
        : m_workers(workers), m_bytes(bytes), m_drained(drained) {}
    CPieceWorkers* m_workers = nullptr;
    int64_t m_bytes = 0;
    bool m_drained = false;
  };
  // The workers must outlive it.
  Charge charge(int64_t bytes);
  // Bytes that another thread lets go of on its own (a storage's worker
  // that delivers its queue): a piece that fits only once they are gone
  // waits for them, unless their drain is stuck.
  Charge chargeDrained(int64_t bytes);
  // The same, for bytes a thread that is no drain's own hands over (the
  // driving thread queueing a storage's write): it first waits while they
  // would pass the bound and drained bytes are there to go, unless a drain
  // is stuck (or, as a last resort, kDrainWaitBound passed).
  Charge chargeDrainedWithinBound(int64_t bytes);
  static constexpr std::chrono::seconds kDrainWaitBound{60};
  // stuck: true while the drain's thread is held by a failure it cannot get
  // past alone; a piece then goes past the bound, and the run meets that
  // failure at its next step. Called on the driving thread, under no lock.
  // One per owner; an empty one ends the owner's.
  void setDrainStuck(const void* owner, std::function<bool()> stuck);
  // While a thread delivers the bytes of a drained charge (a storage's
  // queue entry), whatever takes those bytes over on that thread takes
  // their charge over with them (chargeDelivered): counted once all along.
  class CDelivery {
   public:
    explicit CDelivery(Charge* charge);
    ~CDelivery();
    CDelivery(const CDelivery&) = delete;
    CDelivery& operator=(const CDelivery&) = delete;

   private:
    Charge* m_outer;
  };
  // A drained charge of bytes: as much as this thread's delivery of these
  // workers holds is taken from it, the rest is charged anew.
  Charge chargeDelivered(int64_t bytes);
  // A charge only where it fits the bound now (else an empty one): for
  // bytes that can be held elsewhere, or not at all, without waiting.
  Charge tryCharge(int64_t bytes);
  int64_t getBytesInFlight() const;
  // The most bytes in flight at once (pieces and charges) since the start.
  int64_t getPeakBytesInFlight() const;
  // A commit-only piece that every later record of the run must follow (a
  // file backup's item records and folder ends, which may span folders):
  // while one is in flight, recordsInFlight() is above zero.
  void submitRecord(std::function<void()> commit);
  int recordsInFlight() const { return m_recordsInFlight; }
  // Commits the finished pieces at the head of the order; waits for none.
  void commitFinished();
  // Waits for every piece and commits it.
  void commitAll();
  // Waits for the oldest piece and commits it; false when there is none (or
  // a commit is running already).
  bool commitOldest();

  bool hasPending() const;
  // True while a commit runs (on the driving thread).
  bool isCommitting() const { return m_committing; }

  // After this, every commit call throws the failure (see above).
  void breakWith(const basq::CError& failure);
  bool isBroken() const { return m_broken != nullptr; }

  // For tests: runs on the worker before every compute step.
  void setWorkerFault(std::function<void()> fault);

 private:
  struct Piece {
    int64_t bytes = 0;
    std::function<void()> compute;
    std::function<void(std::exception_ptr)> commit;
    std::function<int64_t()> heldAfter;
    std::exception_ptr error;
    bool done = false;
  };

  void workerLoop(int slot);
  void throwIfBroken() const;
  // Takes the head piece once it is done; null when there is none or, with
  // wait false, when it is not done.
  std::shared_ptr<Piece> takeHead(bool wait);
  void commitPiece(const std::shared_ptr<Piece>& piece);
  Charge chargeLocked(int64_t bytes, bool drained);
  // Whether a drain's owner says it is stuck; asked under no lock.
  bool drainStuck(std::unique_lock<std::mutex>& lock);

  const int m_threadCount;
  const int64_t m_maxBytesInFlight;
  mutable std::mutex m_mutex;
  CIdleThreads m_idleWorkers;
  CCountedCondition m_pieceDone;
  std::deque<std::shared_ptr<Piece>> m_order;
  std::deque<std::shared_ptr<Piece>> m_todo;
  int64_t m_bytesInFlight = 0;
  // Of those, the drained charges'.
  int64_t m_drainedBytes = 0;
  int64_t m_peakBytesInFlight = 0;
  std::vector<std::pair<const void*, std::function<bool()>>> m_drainStuck;
  bool m_stopping = false;
  bool m_committing = false;
  // Driving thread only, as the commits.
  int m_recordsInFlight = 0;
  basq::P<basq::CError> m_broken;
  std::function<void()> m_workerFault;
  std::vector<std::thread> m_threads;
};

}  // namespace strx
