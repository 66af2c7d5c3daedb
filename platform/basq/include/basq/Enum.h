#pragma once
// ITEnum: a forward enumeration handed out through P. TEnum enumerates a
// snapshot of a sequence: the elements as they were when it was made,
// shared with the collection that made it when that is possible, so a later
// change of the collection does not show in enumerations already out.

#include <cstddef>
#include <utility>
#include <vector>

#include "basq/Base.h"
#include "basq/Error.h"

namespace basq {

template <class T>
class ITEnum : public virtual IBase {
 public:
  // True while next() has an element to give.
  virtual bool hasMore() = 0;
  // The next element; throws CBadStateError past the end.
  virtual T next() = 0;
  // Moves to the next element; false (and `out` untouched) at the end.
  virtual bool next(T& out) = 0;
  // Back to the first element.
  virtual void reset() = 0;
  // The number of elements in all, or -1 when unknown.
  virtual int64_t getCount() = 0;
};

// Holder of the elements a TEnum walks; shared between enumerations.
template <class T>
class TEnumItems : public CBase {
 public:
  explicit TEnumItems(std::vector<T> items) : m_items(std::move(items)) {}
  const std::vector<T>& items() const { return m_items; }

 private:
  std::vector<T> m_items;
};

template <class T>
class TEnum : public CBase, public virtual ITEnum<T> {
 public:
  TEnum() : m_items(new TEnumItems<T>(std::vector<T>())) {}
  explicit TEnum(std::vector<T> items, size_t start = 0) : m_items(new TEnumItems<T>(std::move(items))), m_start(start) {
    m_pos = m_start;
  }
  template <class It>
  TEnum(It first, It last) : TEnum(std::vector<T>(first, last)) {}
  // Shares the items of another enumeration or collection snapshot.
  explicit TEnum(PC<TEnumItems<T>> items, size_t start = 0) : m_items(std::move(items)), m_start(start), m_pos(start) {}

  bool hasMore() override { return m_pos < m_items->items().size(); }
  T next() override {
    if (!hasMore()) throw CBadStateError("TEnum::next past the end");
    return m_items->items()[m_pos++];
  }
  bool next(T& out) override {
    if (!hasMore()) return false;
    out = m_items->items()[m_pos++];
    return true;
  }
  void reset() override { m_pos = m_start; }
  int64_t getCount() override {
    const size_t n = m_items->items().size();
    return static_cast<int64_t>(m_start < n ? n - m_start : 0);
  }

 private:
  PC<TEnumItems<T>> m_items;
  size_t m_start = 0;
  size_t m_pos = 0;
};

// Collects what an enumeration has left, in order.
template <class T>
std::vector<T> enumToVector(ITEnum<T>& e) {
  std::vector<T> v;
  T x;
  while (e.next(x)) v.push_back(x);
  return v;
}

}  // namespace basq
