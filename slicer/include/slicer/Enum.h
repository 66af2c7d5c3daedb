#pragma once
// Counted collections and enumerations over them, as the disk layout types
// hand them out. Collections are counted objects so that copies of a table
// or a set can share one list; an enumeration holds a reference to the
// collection it walks.

#include <list>
#include <map>
#include <vector>

#include "basq/Base.h"

namespace slicer {

template <class T>
class ITEnum : public virtual basq::IBase {
 public:
  // Stores the next element in `out` and returns true, or returns false at the end.
  virtual bool next(T& out) = 0;
  virtual void reset() = 0;
};

template <class T>
class TCountedList : public basq::CBase, public std::list<T> {};

template <class T>
class TCountedArray : public basq::CBase, public std::vector<T> {};

template <class K, class V>
class TCountedMap : public basq::CBase, public std::map<K, V> {};

// Walks a counted container, keeping it alive.
template <class C>
class TContainerEnum : public basq::CBase, public ITEnum<typename C::value_type> {
 public:
  explicit TContainerEnum(basq::P<C> container) : m_container(std::move(container)), m_it(m_container->begin()) {}
  bool next(typename C::value_type& out) override {
    if (m_it == m_container->end()) return false;
    out = *m_it++;
    return true;
  }
  void reset() override { m_it = m_container->begin(); }

 private:
  basq::P<C> m_container;
  typename C::iterator m_it;
};

template <class C>
basq::P<ITEnum<typename C::value_type>> makeEnum(const basq::P<C>& container) {
  return basq::P<ITEnum<typename C::value_type>>(new TContainerEnum<C>(container));
}

}  // namespace slicer
