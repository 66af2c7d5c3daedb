/*
 * Holds finished items for reuse up to a limit, handing back the one returned last, until the bin
 * is closed.
 */
#include "basq/RecyclePool.h"

#include "basq/Error.h"

namespace basq {

CRecycleBin::~CRecycleBin() { close(); }

bool CRecycleBin::checkIn(IRecycleItemInternal* item) {
  std::lock_guard l(m_mutex);
  // On false the bin has not stored the item, so it stays with the caller.
  if (m_closed || m_idle.size() >= m_maxIdle) return false;
  m_idle.push_back(item);
  return true;
}

IRecycleItemInternal* CRecycleBin::takeIdle() {
  std::lock_guard l(m_mutex);
  if (m_idle.empty()) return nullptr;
  IRecycleItemInternal* item = m_idle.back();
  m_idle.pop_back();
  return item;
}

void CRecycleBin::close() {
  std::vector<IRecycleItemInternal*> idle;
  {
    std::lock_guard l(m_mutex);
    m_closed = true;
    // Swapping the list out lets the items be destroyed after the mutex is released, so one that
    // calls back into the bin does not deadlock.
    idle.swap(m_idle);
  }
  // Idle items hold the bin; keep it alive while they go.
  P<CRecycleBin> keep = idle.empty() ? nullptr : this;
  for (IRecycleItemInternal* item : idle) item->destroyRecycledItem();
}

size_t CRecycleBin::getIdleCount() const {
  std::lock_guard l(m_mutex);
  return m_idle.size();
}

P<CMemPool::CBuffer> CMemPool::createNewItem() {
  P<CBuffer> b = new CBuffer(this);
  b->setUsed(m_bufferSize);
  return b;
}

}  // namespace basq
