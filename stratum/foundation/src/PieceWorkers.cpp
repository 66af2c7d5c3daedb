#include "strx/PieceWorkers.h"

#include <malloc.h>
#include <sched.h>

#include <algorithm>
#include <chrono>

#include "basq/Log.h"
#include "basq/SystemInfo.h"
#include "strx/EngineErrors.h"

namespace strx {

CPieceWorkers::CPieceWorkers(int threads, int64_t maxBytesInFlight)
    : m_threadCount(threads < 1 ? coreCount() : threads),
      m_maxBytesInFlight(std::max<int64_t>(1, maxBytesInFlight)),
      m_idleWorkers(m_threadCount) {
  if (m_threadCount <= 1) return;
  // Pieces are buffers of megabytes freed on other threads than made them:
  // left to the allocator's sliding threshold they stay in per-thread heaps
  // and the process grows with the thread count. Mapped directly, each goes
  // back to the system when freed. Chosen: 1 MiB, below a piece, above the
  // small allocations that the heaps serve well.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  // A fixed threshold fixes the heaps' trim threshold too, at 128 KiB: each
  // heap gave its free top back at once, and the next file's small buffers
  // faulted in fresh pages. Chosen: 1 MiB kept free a heap, as much as the
  // mapping threshold (a full backup of small files 1-3 % faster; 4 MiB
  // gained no more and held 14 MiB more over files of 0.1-2 MB).
  ::mallopt(M_TRIM_THRESHOLD, 1 << 20);
  for (int i = 0; i < m_threadCount; ++i) m_threads.emplace_back([this, i] { workerLoop(i); });
}

CPieceWorkers::~CPieceWorkers() {
  {
    std::lock_guard lock(m_mutex);
    m_stopping = true;
    m_todo.clear();
    m_idleWorkers.wakeAllLocked();
  }
  for (std::thread& t : m_threads) t.join();
  if (!m_threads.empty())
    basq::logInfo("CPieceWorkers: at most " + basq::toString(m_peakBytesInFlight) + " of " +
                  basq::toString(m_maxBytesInFlight) + " bytes were in flight.");
}

int CPieceWorkers::threadsFor(int workers, int maxAutomaticThreads) {
  return workers >= 1 ? workers : std::clamp(coreCount(), 1, std::max(1, maxAutomaticThreads));
}

int64_t CPieceWorkers::bytesInFlightFor(const CRunOptions& options, const RunBounds& bounds, int threads) {
  if (options.bytesInFlight > 0) return options.bytesInFlight;
  const int64_t least = bounds.maxBytesInFlight;
  if (bounds.bytesPerThread <= 0 || threads <= 1 || least <= 0) return least;
  const int64_t most = least * kMaxBoundGrowth;
  // Above the cap, the product might not fit.
  if (bounds.bytesPerThread > most / threads) return most;
  return std::clamp(bounds.bytesPerThread * threads, least, most);
}

basq::P<CPieceWorkers> CPieceWorkers::forRun(const CRunOptions& options, const RunBounds& bounds) {
  const int threads = threadsFor(options.workers, bounds.maxAutomaticThreads);
  if (threads <= 1) return nullptr;
  basq::P<CPieceWorkers> workers(new CPieceWorkers(threads, bytesInFlightFor(options, bounds, threads)));
  if (basq::P<IRunHooks> hooks = options.hooks) workers->setWorkerFault([hooks] { hooks->beforePiece(); });
  return workers;
}

int CPieceWorkers::coreCount() { return basq::CSystemInfo::usableCpuCount(); }

void CPieceWorkers::workerLoop(int slot) {
  // A worker is all computation: it need not take a core from the driving
  // thread or a reader the moment it wakes, and they, waited on, would wait
  // longer (a full backup of small files 2 % faster). Its share of the
  // cores stays as it was.
  const sched_param batch{};
  ::sched_setscheduler(0, SCHED_BATCH, &batch);
  for (;;) {
    std::shared_ptr<Piece> piece;
    std::function<void()> fault;
    {
      std::unique_lock lock(m_mutex);
      m_idleWorkers.waitUntil(lock, slot, [&] { return m_stopping || !m_todo.empty(); });
      if (m_stopping) return;
      piece = m_todo.front();
      m_todo.pop_front();
      fault = m_workerFault;
    }
    int64_t held = -1;
    try {
      if (fault) fault();
      piece->compute();
      if (piece->heldAfter) held = piece->heldAfter();
    } catch (...) {
      piece->error = std::current_exception();
    }
    {
      // What the piece holds is let go on the driving thread, never here.
      std::lock_guard lock(m_mutex);
      if (held >= 0 && held < piece->bytes) {
        m_bytesInFlight -= piece->bytes - held;
        piece->bytes = held;
      }
      piece->done = true;
      piece.reset();
      m_pieceDone.notifyAllLocked();
    }
  }
}

void CPieceWorkers::submit(int64_t bytes, std::function<void()> compute,
                           std::function<void(std::exception_ptr)> commit, std::function<int64_t()> heldAfter) {
  throwIfBroken();
  auto piece = std::make_shared<Piece>();
  piece->bytes = std::max<int64_t>(0, bytes);
  piece->commit = std::move(commit);
  piece->heldAfter = std::move(heldAfter);
  if (m_threads.empty()) {
    // One thread: today's order of work, all of it here.
    if (compute) {
      try {
        compute();
      } catch (...) {
        piece->error = std::current_exception();
      }
    }
    commitPiece(piece);
    return;
  }
  // Room comes from the head's commit, or sooner from pieces computed out
  // of turn that hold less than they needed, or from drained charges let go.
  // Once no piece is left, a piece larger than what remains goes alone, as
  // soon as no drained bytes are left either.
  for (;;) {
    std::shared_ptr<Piece> head;
    {
      std::unique_lock lock(m_mutex);
      const auto fits = [&] {
        return m_bytesInFlight + piece->bytes <= m_maxBytesInFlight || (m_order.empty() && m_drainedBytes == 0);
      };
      const auto headDone = [&] { return !m_order.empty() && m_order.front()->done; };
      // The wait for a piece: the workers finish it on their own. The wait
      // for drained bytes (no piece left): their thread lets go of them
      // without this one, so it never waits for what only this thread
      // frees (charges of commits, the readers' kept content are not
      // drained ones); in steps, so a drain stuck on a failure is seen.
      for (;;) {
        if (fits() || headDone()) break;
        if (!m_order.empty()) {
          m_pieceDone.waitOnce(lock);
          continue;
        }
        if (drainStuck(lock)) break;
        m_pieceDone.waitOnceFor(lock, std::chrono::milliseconds(50));
      }
      if (fits() || !headDone()) break;
      head = m_order.front();
      m_order.pop_front();
      m_bytesInFlight -= head->bytes;
    }
    commitPiece(head);
  }
  const bool queued = static_cast<bool>(compute);
  int wake = CIdleThreads::kNone;
  {
    std::lock_guard lock(m_mutex);
    m_bytesInFlight += piece->bytes;
    m_peakBytesInFlight = std::max(m_peakBytesInFlight, m_bytesInFlight);
    m_order.push_back(piece);
    if (queued) {
      piece->compute = std::move(compute);
      m_todo.push_back(piece);
      wake = m_idleWorkers.pick();
    } else {
      piece->done = true;
    }
  }
  m_idleWorkers.wake(wake);
}

void CPieceWorkers::submitRecord(std::function<void()> commit) {
  ++m_recordsInFlight;
  try {
    submit(0, {}, [this, commit = std::move(commit)](std::exception_ptr) {
      --m_recordsInFlight;
      commit();
    });
  } catch (...) {
    --m_recordsInFlight;
    throw;
  }
}

std::shared_ptr<CPieceWorkers::Piece> CPieceWorkers::takeHead(bool wait) {
  std::unique_lock lock(m_mutex);
  if (m_order.empty()) return nullptr;
  if (wait)
    m_pieceDone.wait(lock, [&] { return m_order.front()->done; });
  else if (!m_order.front()->done)
    return nullptr;
  std::shared_ptr<Piece> piece = m_order.front();
  m_order.pop_front();
  m_bytesInFlight -= piece->bytes;
  return piece;
}

void CPieceWorkers::commitPiece(const std::shared_ptr<Piece>& piece) {
  if (!piece) return;
  std::function<void(std::exception_ptr)> commit = std::move(piece->commit);
  const std::exception_ptr error = piece->error;
  if (!commit) {
    if (error) std::rethrow_exception(error);
    return;
  }
  struct Committing {
    bool& flag;
    explicit Committing(bool& f) : flag(f) { flag = true; }
    ~Committing() { flag = false; }
  } committing(m_committing);
  commit(error);
}

void CPieceWorkers::commitFinished() {
  if (m_committing) return;
  throwIfBroken();
  while (std::shared_ptr<Piece> piece = takeHead(false)) commitPiece(piece);
}

void CPieceWorkers::commitAll() {
  if (m_committing) return;
  throwIfBroken();
  while (std::shared_ptr<Piece> piece = takeHead(true)) commitPiece(piece);
}

bool CPieceWorkers::commitOldest() {
  if (m_committing) return false;
  throwIfBroken();
  std::shared_ptr<Piece> piece = takeHead(true);
  if (!piece) return false;
  commitPiece(piece);
  return true;
}

CPieceWorkers::Charge CPieceWorkers::chargeLocked(int64_t bytes, bool drained) {
  m_bytesInFlight += bytes;
  if (drained) m_drainedBytes += bytes;
  m_peakBytesInFlight = std::max(m_peakBytesInFlight, m_bytesInFlight);
  return Charge(this, bytes, drained);
}

CPieceWorkers::Charge CPieceWorkers::charge(int64_t bytes) {
  std::lock_guard lock(m_mutex);
  return chargeLocked(std::max<int64_t>(0, bytes), false);
}

CPieceWorkers::Charge CPieceWorkers::chargeDrained(int64_t bytes) {
  std::lock_guard lock(m_mutex);
  return chargeLocked(std::max<int64_t>(0, bytes), true);
}

CPieceWorkers::Charge CPieceWorkers::tryCharge(int64_t bytes) {
  bytes = std::max<int64_t>(0, bytes);
  std::lock_guard lock(m_mutex);
  if (m_bytesInFlight + bytes > m_maxBytesInFlight) return Charge();
  return chargeLocked(bytes, false);
}

void CPieceWorkers::setDrainStuck(const void* owner, std::function<bool()> stuck) {
  std::lock_guard lock(m_mutex);
  m_drainStuck.erase(std::remove_if(m_drainStuck.begin(), m_drainStuck.end(),
                                    [&](const auto& entry) { return entry.first == owner; }),
                     m_drainStuck.end());
  if (stuck) m_drainStuck.emplace_back(owner, std::move(stuck));
}

bool CPieceWorkers::drainStuck(std::unique_lock<std::mutex>& lock) {
  if (m_drainStuck.empty()) return false;
  std::vector<std::function<bool()>> checks;
  for (const auto& [owner, check] : m_drainStuck) checks.push_back(check);
  lock.unlock();
  const bool held = std::any_of(checks.begin(), checks.end(), [](const auto& check) { return check(); });
  lock.lock();
  return held;
}

CPieceWorkers::Charge CPieceWorkers::chargeDrainedWithinBound(int64_t bytes) {
  bytes = std::max<int64_t>(0, bytes);
  std::unique_lock lock(m_mutex);
  const auto giveUp = std::chrono::steady_clock::now() + kDrainWaitBound;
  while (m_bytesInFlight + bytes > m_maxBytesInFlight && m_drainedBytes > 0) {
    if (drainStuck(lock)) break;
    if (std::chrono::steady_clock::now() >= giveUp) {
      basq::logWarning("CPieceWorkers: the bytes in flight did not drain within " +
                       basq::toString(static_cast<int64_t>(kDrainWaitBound.count())) +
                       " s; going past the bound by " + basq::toString(bytes) + " bytes.");
      break;
    }
    m_pieceDone.waitOnceFor(lock, std::chrono::milliseconds(50));
  }
  return chargeLocked(bytes, true);
}

namespace {
thread_local CPieceWorkers::Charge* t_delivered = nullptr;
}  // namespace

CPieceWorkers::CDelivery::CDelivery(Charge* charge) : m_outer(t_delivered) { t_delivered = charge; }

CPieceWorkers::CDelivery::~CDelivery() { t_delivered = m_outer; }

CPieceWorkers::Charge CPieceWorkers::chargeDelivered(int64_t bytes) {
  bytes = std::max<int64_t>(0, bytes);
  // What the delivery's charge holds is counted already: it moves over.
  int64_t covered = 0;
  if (t_delivered && t_delivered->m_workers == this && t_delivered->m_drained) {
    covered = std::min(bytes, t_delivered->m_bytes);
    t_delivered->m_bytes -= covered;
  }
  std::lock_guard lock(m_mutex);
  Charge charge = chargeLocked(bytes - covered, true);
  charge.m_bytes = bytes;
  return charge;
}

void CPieceWorkers::Charge::release() {
  if (!m_workers) return;
  {
    std::lock_guard lock(m_workers->m_mutex);
    m_workers->m_bytesInFlight -= m_bytes;
    if (m_drained) m_workers->m_drainedBytes -= m_bytes;
    m_workers->m_pieceDone.notifyAllLocked();
  }
  m_workers = nullptr;
}

CPieceWorkers::Charge& CPieceWorkers::Charge::operator=(Charge&& other) noexcept {
  if (this != &other) {
    release();
    m_workers = other.m_workers;
    m_bytes = other.m_bytes;
    m_drained = other.m_drained;
    other.m_workers = nullptr;
  }
  return *this;
}

int64_t CPieceWorkers::getPeakBytesInFlight() const {
  std::lock_guard lock(m_mutex);
  return m_peakBytesInFlight;
}

int64_t CPieceWorkers::getBytesInFlight() const {
  std::lock_guard lock(m_mutex);
  return m_bytesInFlight;
}

bool CPieceWorkers::hasPending() const {
  std::lock_guard lock(m_mutex);
  return !m_order.empty();
}

void CPieceWorkers::breakWith(const basq::CError& failure) {
  if (!m_broken) m_broken = failure.clone();
}

void CPieceWorkers::throwIfBroken() const {
  if (!m_broken) return;
  throw CInterruptingError(
      "A piece of this run could not be stored after the run had gone on; the run stops here and resumes from its "
      "last checkpoint.",
      basq::String(), -1, basq::CProps(), m_broken.get());
}

void CPieceWorkers::setWorkerFault(std::function<void()> fault) {
  std::lock_guard lock(m_mutex);
  m_workerFault = std::move(fault);
}

}  // namespace strx
