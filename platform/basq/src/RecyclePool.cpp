#include "basq/RecyclePool.h"

#include "basq/Error.h"

namespace basq {

CRecycleBin::~CRecycleBin() { close(); }

bool CRecycleBin::checkIn(const CRecyclableItem* item) {
  std::lock_guard l(m_mutex);
  if (m_closed || m_idle.size() >= m_maxIdle) return false;
  m_idle.push_back(const_cast<CRecyclableItem*>(item));
  return true;
}

CRecyclableItem* CRecycleBin::takeIdle() {
  std::lock_guard l(m_mutex);
  if (m_idle.empty()) return nullptr;
  CRecyclableItem* item = m_idle.back();
  m_idle.pop_back();
  return item;
}

void CRecycleBin::close() {
  std::vector<CRecyclableItem*> idle;
  {
    std::lock_guard l(m_mutex);
    m_closed = true;
    idle.swap(m_idle);
  }
  // Each idle item holds the bin; detach first so deleting it cannot
  // re-enter a bin that is being destroyed.
  for (CRecyclableItem* item : idle) {
    P<CRecycleBin> keep = std::move(item->m_bin);
    delete item;
  }
}

size_t CRecycleBin::getIdleCount() const {
  std::lock_guard l(m_mutex);
  return m_idle.size();
}

void CRecyclableItem::deleteThis() const {
  auto* self = const_cast<CRecyclableItem*>(this);
  if (self->m_bin) {
    try {
      self->onRecycle();
      if (self->m_bin->checkIn(self)) return;
    } catch (...) {
      onExceptionInDestructorIgnored("CRecyclableItem::deleteThis");
    }
  }
  delete this;
}

}  // namespace basq
