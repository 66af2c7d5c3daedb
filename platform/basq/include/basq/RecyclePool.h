#pragma once
// Recycle pools: counted items that go back to their pool when their last
// reference is released, to save re-allocating big buffers.
//
// An item derives from TRecycleItem<Base> (Base a CBase). A pool derives
// from TRecyclePool<T> and makes new items in createNewItem. checkOutItem
// never blocks: it hands out an idle item or makes one. A released item
// goes back to the idle list unless that list holds the maximum already;
// then it is deleted. Items may outlive their pool: once the pool is gone
// they are simply deleted. An item without a pool is deleted as usual.

#include <mutex>
#include <utility>
#include <vector>

#include "basq/Base.h"
#include "basq/Buffer.h"
#include "basq/Error.h"

namespace basq {

class CRecycleBin;

class IRecycleItemInternal : public virtual IBase {
 public:
  // Gives the item the idle list it returns to (null: none).
  virtual void setRecycleBin(CRecycleBin* bin) = 0;
  // Deletes an idle item for good.
  virtual void destroyRecycledItem() = 0;
};

class IRecyclePoolInternal : public virtual IBase {
 public:
  virtual CRecycleBin* getRecycleBin() = 0;
};

// The idle list, shared by a pool and the items it handed out, so that
// either may go first.
class CRecycleBin : public CBase {
 public:
  explicit CRecycleBin(size_t maxIdle) : m_maxIdle(maxIdle) {}
  ~CRecycleBin() override;

  // Takes back an item that has no owners left; false when the caller must
  // delete it (the list is full or the pool is gone).
  bool checkIn(IRecycleItemInternal* item);
  // An idle item, or null.
  IRecycleItemInternal* takeIdle();
  // Deletes the idle items and refuses later check-ins.
  void close();
  size_t getIdleCount() const;

 private:
  mutable std::mutex m_mutex;
  size_t m_maxIdle;
  bool m_closed = false;
  std::vector<IRecycleItemInternal*> m_idle;
};

template <class Base = CBase>
class TRecycleItem : public Base, public virtual IRecycleItemInternal {
 public:
  // The pool may be null: the item is then an ordinary counted object.
  template <class... A>
  explicit TRecycleItem(IRecyclePoolInternal* pool = nullptr, A&&... args) : Base(std::forward<A>(args)...) {
    if (pool) m_bin = pool->getRecycleBin();
  }
  // A copy carries the value, not the pool membership.
  TRecycleItem(const TRecycleItem& o) : Base(o) {}
  TRecycleItem& operator=(const TRecycleItem& o) {
    Base::operator=(o);
    return *this;
  }

  void setRecycleBin(CRecycleBin* bin) override { m_bin = bin; }
  void destroyRecycledItem() override {
    m_bin = nullptr;
    delete this;
  }

 protected:
  // Runs on the releasing thread before the item goes idle: drop
  // references to other objects here, keep the memory.
  virtual void onRecycle() {}

  void deleteThis() const override {
    auto* self = const_cast<TRecycleItem*>(this);
    if (self->m_bin) {
      try {
        self->onRecycle();
        P<CRecycleBin> bin = self->m_bin;  // the bin may go with the pool meanwhile
        if (bin->checkIn(self)) return;
      } catch (...) {
        onExceptionInDestructorIgnored("TRecycleItem::deleteThis");
      }
    }
    delete this;
  }

 private:
  P<CRecycleBin> m_bin;
};

template <class T>
class TRecyclePool : public CBase, public virtual IRecyclePoolInternal {
 public:
  explicit TRecyclePool(size_t maxIdleCount) : m_bin(new CRecycleBin(maxIdleCount)) {}
  ~TRecyclePool() override { m_bin->close(); }
  TRecyclePool(const TRecyclePool&) = delete;
  TRecyclePool& operator=(const TRecyclePool&) = delete;

  P<T> checkOutItem() {
    if (IRecycleItemInternal* idle = m_bin->takeIdle()) return P<T>(dynamic_cast<T*>(idle));
    P<T> item = createNewItem();
    if (item) static_cast<IRecycleItemInternal*>(item.get())->setRecycleBin(m_bin);
    return item;
  }
  size_t getIdleCount() const { return m_bin->getIdleCount(); }
  CRecycleBin* getRecycleBin() override { return m_bin; }

 protected:
  virtual P<T> createNewItem() = 0;

 private:
  P<CRecycleBin> m_bin;
};

// A pool of byte buffers of one size; a buffer comes back with its used
// size as the last holder left it.
class CMemPool : public TRecyclePool<TRecycleItem<TBuffer<unsigned char>>> {
 public:
  using CBuffer = TRecycleItem<TBuffer<unsigned char>>;
  CMemPool(size_t maxIdleCount, size_t bufferSize) : TRecyclePool(maxIdleCount), m_bufferSize(bufferSize) {}
  size_t getBufferSize() const { return m_bufferSize; }

 protected:
  P<CBuffer> createNewItem() override;

 private:
  size_t m_bufferSize;
};

}  // namespace basq
