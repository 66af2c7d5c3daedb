#include "strx/SourceReaders.h"

#include <algorithm>
#include <chrono>

#include "strx/PieceWorkers.h"

namespace strx {

bool CSourceReaders::CRead::isDone() const {
  std::lock_guard lock(m_owner->m_mutex);
  return m_stage == done;
}

CSourceReaders::CSourceReaders(int threads) : m_idleReaders(std::max(1, threads)) {
  for (int i = 0; i < std::max(1, threads); ++i) m_threads.emplace_back([this, i] { readerLoop(i); });
}

CSourceReaders::~CSourceReaders() {
  {
    std::lock_guard lock(m_mutex);
    m_stopping = true;
    for (const ReadP& read : m_queue) read->m_stage = CRead::dropped;
    for (const ReadP& read : m_later) read->m_stage = CRead::dropped;
    m_queue.clear();
    m_later.clear();
    m_idleReaders.wakeAllLocked();
  }
  for (std::thread& t : m_threads) t.join();
}

int CSourceReaders::threadsFor(int readers) {
  return readers >= 1 ? readers : std::clamp(CPieceWorkers::coreCount() / 2, 2, kMaxAutomaticThreads);
}

basq::P<CSourceReaders> CSourceReaders::forRun(const CRunOptions& options) {
  const int threads = threadsFor(options.readers);
  return threads <= 1 ? nullptr : basq::P<CSourceReaders>(new CSourceReaders(threads));
}

void CSourceReaders::run(CRead& read) {
  try {
    read.m_read();
  } catch (...) {
    read.m_error = std::current_exception();
  }
}

void CSourceReaders::readerLoop(int slot) {
  for (;;) {
    ReadP read;
    int next = CIdleThreads::kNone;
    {
      std::unique_lock lock(m_mutex);
      m_idleReaders.waitUntil(lock, slot, [&] { return m_stopping || !m_queue.empty() || !m_later.empty(); });
      if (m_stopping) return;
      std::deque<ReadP>& from = m_queue.empty() ? m_later : m_queue;
      read = from.front();
      from.pop_front();
      read->m_stage = CRead::running;
      if (!m_queue.empty() || !m_later.empty()) next = m_idleReaders.pick();
    }
    // Readers wake one another, so that handing in many reads wakes one
    // reader on the handing thread's time.
    m_idleReaders.wake(next);
    run(*read);
    {
      std::lock_guard lock(m_mutex);
      read->m_stage = CRead::done;
      // What the read holds is let go by whoever takes it, not here.
      read.reset();
      m_readDone.notifyAllLocked();
    }
  }
}

CSourceReaders::ReadP CSourceReaders::submit(std::function<void()> read) {
  std::vector<std::function<void()>> one;
  one.push_back(std::move(read));
  return submitAll(std::move(one)).front();
}

std::vector<CSourceReaders::ReadP> CSourceReaders::submitAll(std::vector<std::function<void()>> reads, bool later) {
  std::vector<ReadP> made;
  made.reserve(reads.size());
  for (std::function<void()>& read : reads) {
    auto r = std::make_shared<CRead>();
    r->m_read = std::move(read);
    r->m_owner = this;
    made.push_back(std::move(r));
  }
  if (made.empty()) return made;
  int wake = CIdleThreads::kNone;
  {
    std::lock_guard lock(m_mutex);
    std::deque<ReadP>& to = later ? m_later : m_queue;
    to.insert(to.end(), made.begin(), made.end());
    wake = m_idleReaders.pick();
  }
  m_idleReaders.wake(wake);
  return made;
}

void CSourceReaders::hurry(const ReadP& read) {
  std::lock_guard lock(m_mutex);
  if (read->m_stage != CRead::queued) return;
  const auto it = std::find(m_later.begin(), m_later.end(), read);
  if (it == m_later.end()) return;
  m_later.erase(it);
  m_queue.push_back(read);
}

void CSourceReaders::unqueue(const ReadP& read) {
  const auto it = std::find(m_queue.begin(), m_queue.end(), read);
  if (it != m_queue.end())
    m_queue.erase(it);
  else
    m_later.erase(std::find(m_later.begin(), m_later.end(), read));
}

std::exception_ptr CSourceReaders::take(const ReadP& read) {
  bool runHere = false;
  // A running read mostly ends sooner than a sleeper would be woken.
  // Chosen: at most 100 microseconds of one core per file taken. Over a
  // tree of small files about a tenth of the takes found their read
  // running: two thirds of those ended within 100 microseconds, and of the
  // rest more than half ran past 300, which the waiter spent spinning.
  if (read->m_stage.load() == CRead::running) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(100);
    while (read->m_stage.load() == CRead::running && std::chrono::steady_clock::now() < until) {
    }
  }
  {
    std::unique_lock lock(m_mutex);
    if (read->m_stage == CRead::queued) {
      unqueue(read);
      read->m_stage = CRead::running;
      runHere = true;
    } else {
      m_readDone.wait(lock, [&] { return read->m_stage != CRead::running; });
    }
  }
  if (runHere) {
    run(*read);
    std::lock_guard lock(m_mutex);
    read->m_stage = CRead::done;
  }
  return read->m_error;
}

void CSourceReaders::drop(const ReadP& read) {
  std::unique_lock lock(m_mutex);
  if (read->m_stage == CRead::queued) {
    unqueue(read);
    read->m_stage = CRead::dropped;
    return;
  }
  m_readDone.wait(lock, [&] { return read->m_stage != CRead::running; });
}

}  // namespace strx
