/*
 * Writes whole files on background threads, so that callers go on while a bounded number of bytes
 * waits in memory. A caller's buffer goes into a queue under one mutex, and a worker takes it,
 * runs the gate and the finishing step, and writes it. A worker only logs a failure and sets the
 * file aside; the next call to write or waitAll tries it again on the caller's thread, and a
 * second failure is thrown there. Only a waitAll that returns tells that everything queued was
 * written.
 */
#include "strx/ParallelFileWrites.h"

#include <algorithm>

#include "basq/Log.h"
#include "strx/LocalStorageFile.h"

namespace strx {

using basq::CURI;
using basq::P;

CParallelFileWrites::CParallelFileWrites(basq::IFileSystem* fileSystem, int threads, int64_t maxBytes)
    : m_fileSystem(fileSystem), m_maxBytes(maxBytes), m_idleWriters(std::max(1, threads)) {
  for (int i = 0; i < std::max(1, threads); ++i) m_threads.emplace_back([this, i] { workerLoop(i); });
}

// Files not yet begun are dropped, as are failed ones; a write under way is finished before the
// join. Call waitAll first if they matter.
CParallelFileWrites::~CParallelFileWrites() {
  // The bound itself stays until the files' charges are let go.
  if (m_sharedBound) m_sharedBound->setDrainStuck(this, {});
  {
    std::lock_guard lock(m_mutex);
    m_stopping = true;
    m_todo.clear();
    m_idleWriters.wakeAllLocked();
  }
  for (std::thread& t : m_threads) t.join();
}

// Set it before the first write: writeFile reads it without the mutex.
void CParallelFileWrites::setGate(std::function<void()> gate) {
  std::lock_guard lock(m_mutex);
  m_gate = std::move(gate);
}

void CParallelFileWrites::writeFile(File& file) {
  if (m_gate) m_gate();
  if (file.finish) {
    file.finish(*file.bytes);
    // Cleared once it has run, so that a retry does not finish the same bytes twice.
    file.finish = nullptr;
  }
  writeWholeFile(m_fileSystem.get(), file.uri, file.bytes->getData(), static_cast<int64_t>(file.bytes->getUsed()),
                 true);
}

void CParallelFileWrites::write(const CURI& uri, P<basq::TBuffer<unsigned char>> bytes,
                                std::function<void(basq::TBuffer<unsigned char>&)> finish) {
  // Counted before finish runs, so bytes that finish adds are not in the bound.
  const auto size = static_cast<int64_t>(bytes->getUsed());
  int wake = CIdleThreads::kNone;
  for (;;) {
    retryFailed();
    std::unique_lock lock(m_mutex);
    // Sharing a run's bound, at most half of it: the rest is its pieces'.
    const int64_t most = m_sharedBound ? std::min(m_maxBytes, m_sharedBound->getMaxBytesInFlight() / 2) : m_maxBytes;
    // With a bound of 100 and 80 held, a file of 30 waits; one of 500 goes once nothing is held. A
    // failure must end the wait too, since its bytes stay held until this thread retries it.
    m_changed.wait(lock, [&] { return m_heldBytes == 0 || m_heldBytes + size <= most || !m_failed.empty(); });
    if (!m_failed.empty()) continue;
    m_heldBytes += size;
    m_peakHeldBytes = std::max(m_peakHeldBytes, m_heldBytes);
    // The writers let go of it on their own: the run's pieces wait for that.
    m_todo.push_back({uri, std::move(bytes), std::move(finish), size,
                      m_sharedBound ? m_sharedBound->chargeDelivered(size) : CPieceWorkers::Charge()});
    wake = m_idleWriters.pick();
    break;
  }
  m_idleWriters.wake(wake);
}

void CParallelFileWrites::waitAll() {
  for (;;) {
    retryFailed();
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [&] { return (m_todo.empty() && m_writing == 0) || !m_failed.empty(); });
    if (m_failed.empty()) return;
  }
}

void CParallelFileWrites::shareBoundOf(CPieceWorkers* workers) {
  basq::P<CPieceWorkers> before;
  {
    std::lock_guard lock(m_mutex);
    before = m_sharedBound;
    m_sharedBound = workers;
  }
  if (before && before != workers) before->setDrainStuck(this, {});
  // A write that failed waits for the next call here to be tried again.
  if (workers && before != workers) workers->setDrainStuck(this, [this] {
    std::lock_guard lock(m_mutex);
    return !m_failed.empty();
  });
}

bool CParallelFileWrites::sharesBound() const {
  std::lock_guard lock(m_mutex);
  return m_sharedBound != nullptr;
}

int64_t CParallelFileWrites::getPeakHeldBytes() const {
  std::lock_guard lock(m_mutex);
  return m_peakHeldBytes;
}

void CParallelFileWrites::retryFailed() {
  std::vector<File> failed;
  {
    std::lock_guard lock(m_mutex);
    failed.swap(m_failed);
  }
  size_t done = 0;
  try {
    for (; done < failed.size(); ++done) {
      writeFile(failed[done]);
      failed[done].charge.release();
      std::lock_guard lock(m_mutex);
      m_heldBytes -= failed[done].held;
    }
  } catch (...) {
    std::lock_guard lock(m_mutex);
    // The file that threw and those after it go back in front: if the second of three throws, done
    // is 1 and two return, still counted as held.
    m_failed.insert(m_failed.begin(), std::make_move_iterator(failed.begin() + static_cast<std::ptrdiff_t>(done)),
                    std::make_move_iterator(failed.end()));
    throw;
  }
}

void CParallelFileWrites::workerLoop(int slot) {
  for (;;) {
    File file;
    {
      std::unique_lock lock(m_mutex);
      m_idleWriters.waitUntil(lock, slot, [&] { return m_stopping || !m_todo.empty(); });
      if (m_stopping) return;
      file = std::move(m_todo.front());
      m_todo.pop_front();
      // Raised under the lock that took the file from the queue, or waitAll could see neither and
      // return early.
      ++m_writing;
    }
    bool written = false;
    try {
      writeFile(file);
      written = true;
      file.charge.release();
    } catch (const std::exception& e) {
      basq::logWarning(e, "Writing '" + file.uri.toString() + "' failed; it is tried again.");
    } catch (...) {
      basq::logWarning("Writing '" + file.uri.toString() + "' failed; it is tried again.");
    }
    {
      std::lock_guard lock(m_mutex);
      --m_writing;
      if (written)
        m_heldBytes -= file.held;
      else
        m_failed.push_back(std::move(file));
      m_changed.notifyAllLocked();
    }
  }
}

}  // namespace strx
