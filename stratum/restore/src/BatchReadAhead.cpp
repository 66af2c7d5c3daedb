#include "strx/BatchReadAhead.h"

#include <algorithm>

namespace strx {

CBatchReadAhead::CBatchReadAhead(CDataBatchDataExtracter* extracter, int threads, int64_t maxBytes)
    : m_extracter(extracter), m_maxBytes(maxBytes) {
  for (int i = 0; i < std::max(threads, 1); ++i) m_threads.emplace_back([this] { work(); });
}

CBatchReadAhead::~CBatchReadAhead() {
  {
    std::lock_guard lock(m_mutex);
    m_stopping = true;
  }
  m_wake.notify_all();
  for (std::thread& t : m_threads) t.join();
  for (const auto& [id, bytes] : m_held) m_extracter->unhold(id);
}

void CBatchReadAhead::want(const basq::String& batchID) {
  {
    std::lock_guard lock(m_mutex);
    if (m_wanted[batchID]++ > 0) return;
    m_queue.push_back(batchID);
  }
  m_wake.notify_one();
}

void CBatchReadAhead::drop(const basq::String& batchID) {
  int64_t bytes = -1;
  {
    std::lock_guard lock(m_mutex);
    auto wanted = m_wanted.find(batchID);
    if (wanted == m_wanted.end() || --wanted->second > 0) return;
    m_wanted.erase(wanted);
    auto held = m_held.find(batchID);
    // Still queued or on its way in: the read-ahead lets it go itself.
    if (held == m_held.end() || held->second < 0) return;
    bytes = held->second;
    m_held.erase(held);
    m_heldBytes -= bytes;
  }
  m_extracter->unhold(batchID);
  m_wake.notify_all();
}

int64_t CBatchReadAhead::getHeldBytes() const {
  std::lock_guard lock(m_mutex);
  return m_heldBytes;
}

int64_t CBatchReadAhead::getReadCount() const {
  std::lock_guard lock(m_mutex);
  return m_reads;
}

void CBatchReadAhead::work() {
  std::unique_lock lock(m_mutex);
  for (;;) {
    // The bound counts what is kept: the batch on its way in is not yet
    // known, so one more may pass it by its own size.
    m_wake.wait(lock, [&] { return m_stopping || (!m_queue.empty() && m_heldBytes < m_maxBytes); });
    if (m_stopping) return;
    const basq::String id = std::move(m_queue.front());
    m_queue.pop_front();
    // Taken in before its turn came (its writer read it on its own), or
    // brought in already: nothing to read.
    if (!m_wanted.count(id) || m_held.count(id)) continue;
    // On its way in (-1): a second want of it meanwhile finds it here.
    m_held[id] = -1;
    lock.unlock();
    const int64_t bytes = m_extracter->hold(id);
    lock.lock();
    ++m_reads;
    if (!m_wanted.count(id)) {
      // Every file that wanted it was taken in meanwhile.
      m_held.erase(id);
      lock.unlock();
      m_extracter->unhold(id);
      lock.lock();
      continue;
    }
    m_held[id] = bytes;
    m_heldBytes += bytes;
  }
}

}  // namespace strx
