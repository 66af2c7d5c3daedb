/*
 * Hands out the indexes below count through one shared atomic counter to the calling thread and to
 * helper threads that sleep between runs. run publishes the count and a new generation under the
 * mutex, works along as part 0, then waits until m_pending falls to 0.
 */
#include "BlockWorkers.h"

#include <utility>

namespace strx {

CBlockWorkers::CBlockWorkers(size_t parts, Work work)
    : m_parts(parts < 1 ? 1 : parts), m_work(std::move(work)), m_errors(m_parts) {
  for (size_t i = 1; i < m_parts; ++i) m_helpers.emplace_back([this, i] { helperMain(i); });
}

CBlockWorkers::~CBlockWorkers() {
  {
    std::lock_guard<std::mutex> l(m_mutex);
    m_quit = true;
  }
  m_wake.notify_all();
  for (auto& t : m_helpers) t.join();
}

void CBlockWorkers::runPart(size_t part) {
  try {
    for (int32_t i; (i = m_next.fetch_add(1, std::memory_order_relaxed)) < m_count;) m_work(part, i, i + 1);
  } catch (...) {
    // An error ends only this part; the others go on taking the indexes that are left.
    m_errors[part] = std::current_exception();
  }
}

void CBlockWorkers::run(int32_t count) {
  if (m_parts == 1 || count < 2) {
    m_work(0, 0, count);
    return;
  }
  {
    std::lock_guard<std::mutex> l(m_mutex);
    m_count = count;
    m_next.store(0, std::memory_order_relaxed);
    m_pending = m_parts - 1;
    // Helpers compare this with the generation they saw last, so a spurious wakeup starts no work.
    ++m_generation;
  }
  m_wake.notify_all();
  runPart(0);
  {
    std::unique_lock<std::mutex> l(m_mutex);
    m_done.wait(l, [&] { return m_pending == 0; });
  }
  for (auto& e : m_errors)
    if (e) std::rethrow_exception(std::exchange(e, nullptr));
}

void CBlockWorkers::helperMain(size_t part) {
  uint64_t seen = 0;
  std::unique_lock<std::mutex> l(m_mutex);
  for (;;) {
    m_wake.wait(l, [&] { return m_quit || m_generation != seen; });
    if (m_quit) return;
    seen = m_generation;
    l.unlock();
    runPart(part);
    l.lock();
    if (--m_pending == 0) m_done.notify_all();
  }
}

}  // namespace strx
