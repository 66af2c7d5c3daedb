#pragma once
// TRecyclePool: hands out counted items and takes them back when their last
// reference goes, to save re-allocating big buffers.
//
// Items derive from CRecyclableItem. checkOutItem never blocks: it hands
// out an idle item or makes one with createNewItem. An item whose last
// reference is released goes back to the idle list unless that list holds
// the maximum already; then it is deleted. Items may outlive their pool:
// once the pool is gone they are simply deleted.

#include <mutex>
#include <vector>

#include "basq/Base.h"

namespace basq {

class CRecyclableItem;

// The idle list, shared by a pool and the items it handed out.
class CRecycleBin : public CBase {
 public:
  explicit CRecycleBin(size_t maxIdle) : m_maxIdle(maxIdle) {}
  ~CRecycleBin() override;

  // Takes back an item with no owners left; false when it must be deleted.
  bool checkIn(const CRecyclableItem* item);
  // An idle item, or null.
  CRecyclableItem* takeIdle();
  // Deletes the idle items and refuses later check-ins.
  void close();
  size_t getIdleCount() const;

 private:
  mutable std::mutex m_mutex;
  size_t m_maxIdle;
  bool m_closed = false;
  std::vector<CRecyclableItem*> m_idle;
};

class CRecyclableItem : public CBase {
 public:
  CRecyclableItem() = default;
  CRecyclableItem(const CRecyclableItem&) : CBase() {}  // a copy belongs to no pool
  CRecyclableItem& operator=(const CRecyclableItem&) { return *this; }

 protected:
  // Runs before the item goes back to the idle list (on the releasing
  // thread); drop references to other objects here, keep the memory.
  virtual void onRecycle() {}
  void deleteThis() const override;

 private:
  friend class CRecycleBin;
  template <class T>
  friend class TRecyclePool;
  P<CRecycleBin> m_bin;
};

template <class T>
class TRecyclePool : public CBase {
 public:
  explicit TRecyclePool(size_t maxIdleCount) : m_bin(new CRecycleBin(maxIdleCount)) {}
  ~TRecyclePool() override { m_bin->close(); }
  TRecyclePool(const TRecyclePool&) = delete;
  TRecyclePool& operator=(const TRecyclePool&) = delete;

  P<T> checkOutItem() {
    if (CRecyclableItem* idle = m_bin->takeIdle()) return P<T>(static_cast<T*>(idle));
    P<T> item = createNewItem();
    static_cast<CRecyclableItem*>(item.get())->m_bin = m_bin;
    return item;
  }
  size_t getIdleCount() const { return m_bin->getIdleCount(); }

 protected:
  virtual P<T> createNewItem() = 0;

 private:
  P<CRecycleBin> m_bin;
};

}  // namespace basq
