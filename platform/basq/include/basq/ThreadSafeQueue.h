#pragma once
// TThreadSafeQueue: a bounded FIFO of counted items between one producing
// and one consuming thread (more of each are safe too).
//
// Adders and removers each have their own mutex, which keeps a wait and
// the add or remove after it together; the ring itself is guarded by a
// state mutex that no wait holds, so a producer and a consumer never wait
// on each other's mutex. The signals change only under the state mutex.

#include <cstdint>
#include <vector>

#include "basq/Base.h"
#include "basq/Error.h"
#include "basq/Mutex.h"
#include "basq/Signal.h"

namespace basq {

template <class T>
class TThreadSafeQueue : public CBase {
 public:
  // Capacity at least 1.
  explicit TThreadSafeQueue(int32_t capacity)
      : m_capacity(capacity), m_freeSlot(new CSignal(true)), m_itemAvailable(new CSignal(false)) {
    if (capacity < 1) throw CInvalidArgError("TThreadSafeQueue::TThreadSafeQueue", "capacity must be at least 1");
    m_ring.resize(static_cast<size_t>(capacity));
  }
  TThreadSafeQueue(const TThreadSafeQueue&) = delete;
  TThreadSafeQueue& operator=(const TThreadSafeQueue&) = delete;

  int32_t getMaxItemCount() const { return m_capacity; }
  int32_t getItemCount() {
    CMutexLock l(m_stateMutex);
    return m_count;
  }
  // Reserve nothing: another adder or remover may take the slot or item.
  bool waitForFreeSlot(int32_t millis) { return m_freeSlot->wait(CTimeSpan::fromMillis(millis)); }
  bool waitForItem(int32_t millis) { return m_itemAvailable->wait(CTimeSpan::fromMillis(millis)); }

  // Items are taken as counted pointers, so a refused fresh item is freed.
  void add(const P<T>& item) {
    CMutexLock adders(m_addersMutex);
    addLocked(item);
  }
  bool waitAndAdd(const P<T>& item, int32_t millis) {
    CMutexLock adders(m_addersMutex);
    if (!m_freeSlot->wait(CTimeSpan::fromMillis(millis)) || isInterrupted()) return false;
    addLocked(item);
    return true;
  }
  P<T> remove() {
    CMutexLock removers(m_removersMutex);
    return removeLocked();
  }
  // An empty pointer on time-out.
  P<T> waitAndRemove(int32_t millis) {
    CMutexLock removers(m_removersMutex);
    if (!m_itemAvailable->wait(CTimeSpan::fromMillis(millis)) || isInterrupted()) return P<T>();
    return removeLocked();
  }

  // Ends every wait of waitAndAdd and waitAndRemove at once, as a time-out,
  // now and from now on: the threads of a pipeline that stops need not wait
  // out their time-outs. The items stay in the queue.
  void interrupt() {
    CMutexLock state(m_stateMutex);
    m_interrupted = true;
    m_freeSlot->set();
    m_itemAvailable->set();
  }
  bool isInterrupted() {
    CMutexLock state(m_stateMutex);
    return m_interrupted;
  }

 private:
  void addLocked(const P<T>& item) {
    CMutexLock state(m_stateMutex);
    if (m_count == m_capacity)
      throw CError("Internal error: TThreadSafeQueue::add was called, but the queue is already at maximum capacity.");
    m_ring[static_cast<size_t>(m_tail)] = item;
    ++m_count;
    m_tail = (m_tail + 1) % m_capacity;
    if (m_count == m_capacity && !m_interrupted) m_freeSlot->reset();
    m_itemAvailable->set();
  }
  P<T> removeLocked() {
    CMutexLock state(m_stateMutex);
    if (m_count == 0)
      throw CError("Internal error: TThreadSafeQueue::remove was called, but the queue has no items in it.");
    P<T> item = std::move(m_ring[static_cast<size_t>(m_head)]);
    m_head = (m_head + 1) % m_capacity;
    --m_count;
    if (m_count == 0 && !m_interrupted) m_itemAvailable->reset();
    m_freeSlot->set();
    return item;
  }

  const int32_t m_capacity;
  std::vector<P<T>> m_ring;
  int32_t m_head = 0, m_tail = 0, m_count = 0;
  bool m_interrupted = false;
  CMutex m_addersMutex, m_removersMutex, m_stateMutex;
  P<CSignal> m_freeSlot, m_itemAvailable;
};

}  // namespace basq
