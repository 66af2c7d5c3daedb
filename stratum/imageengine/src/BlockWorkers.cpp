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

void CBlockWorkers::runPart(size_t part, int32_t count) {
  const int64_t n = count, parts = int64_t(m_parts);
  try {
    m_work(part, int32_t(n * int64_t(part) / parts), int32_t(n * int64_t(part + 1) / parts));
  } catch (...) {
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
    m_pending = m_parts - 1;
    ++m_generation;
  }
  m_wake.notify_all();
  runPart(0, count);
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
    const int32_t count = m_count;
    l.unlock();
    runPart(part, count);
    l.lock();
    if (--m_pending == 0) m_done.notify_all();
  }
}

}  // namespace strx
