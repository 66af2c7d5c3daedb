/*
 * Wraps one std::list so that reading or removing at either end of an empty list throws instead of
 * being undefined. The adding calls take their value as a parameter and move it into a new node;
 * the head and tail accessors and removers first pass through check. The standard-style names
 * front, back, pop_front and pop_back delegate to those and carry the same guard. Iterators and
 * erase have no such guard.
 */
#pragma once
// TList: a doubly linked list, a counted object that is also a plain value
// (copies are deep). Iterators stay valid while other elements change.

#include <algorithm>
#include <initializer_list>
#include <list>
#include <utility>
#include <vector>

#include "basq/Base.h"
#include "basq/Enum.h"
#include "basq/Error.h"

namespace basq {

template <class T>
class TList : public CBase {
 public:
  using value_type = T;
  using iterator = typename std::list<T>::iterator;
  using const_iterator = typename std::list<T>::const_iterator;

  TList() = default;
  TList(std::initializer_list<T> init) : m_l(init) {}
  // The base is built afresh by CBase() and not from o, so only the elements are taken over.
  TList(const TList& o) : CBase(), m_l(o.m_l) {}
  TList(TList&& o) noexcept : CBase(), m_l(std::move(o.m_l)) {}
  TList& operator=(const TList& o) {
    m_l = o.m_l;
    return *this;
  }
  TList& operator=(TList&& o) noexcept {
    m_l = std::move(o.m_l);
    return *this;
  }

  size_t getCount() const { return m_l.size(); }
  size_t size() const { return m_l.size(); }
  bool isEmpty() const { return m_l.empty(); }
  bool empty() const { return m_l.empty(); }

  void add(T v) { m_l.push_back(std::move(v)); }
  void addTail(T v) { m_l.push_back(std::move(v)); }
  void addHead(T v) { m_l.push_front(std::move(v)); }
  void push_back(T v) { m_l.push_back(std::move(v)); }
  void push_front(T v) { m_l.push_front(std::move(v)); }
  iterator insert(iterator before, T v) { return m_l.insert(before, std::move(v)); }

  T& getHead() { check("TList::getHead"); return m_l.front(); }
  const T& getHead() const { check("TList::getHead"); return m_l.front(); }
  T& getTail() { check("TList::getTail"); return m_l.back(); }
  const T& getTail() const { check("TList::getTail"); return m_l.back(); }
  T& front() { return getHead(); }
  T& back() { return getTail(); }
  T removeHead() {
    check("TList::removeHead");
    // The value is moved out first, because pop_front destroys the element that front() refers to.
    T v = std::move(m_l.front());
    m_l.pop_front();
    return v;
  }
  T removeTail() {
    check("TList::removeTail");
    T v = std::move(m_l.back());
    m_l.pop_back();
    return v;
  }
  void pop_front() { removeHead(); }
  void pop_back() { removeTail(); }
  // The iterator must refer to an element, not end(); the result is the one after it, so a
  // removing loop continues from there.
  iterator erase(iterator it) { return m_l.erase(it); }
  // Removes the first element equal to v; false when there is none.
  bool remove(const T& v) {
    auto it = std::find(m_l.begin(), m_l.end(), v);
    if (it == m_l.end()) return false;
    m_l.erase(it);
    return true;
  }
  void clear() { m_l.clear(); }
  bool contains(const T& v) const { return std::find(m_l.begin(), m_l.end(), v) != m_l.end(); }
  void addAll(const TList& o) { m_l.insert(m_l.end(), o.m_l.begin(), o.m_l.end()); }
  // Relinks nodes and leaves values in place, so iterators keep their elements; equal elements
  // keep their order. less must be a strict weak ordering.
  template <class Less>
  void sort(Less less) { m_l.sort(less); }
  void sort() { m_l.sort(); }

  iterator begin() { return m_l.begin(); }
  iterator end() { return m_l.end(); }
  const_iterator begin() const { return m_l.begin(); }
  const_iterator end() const { return m_l.end(); }

  // An enumeration of a snapshot, in list order.
  P<ITEnum<T>> getEnum() const { return P<ITEnum<T>>(new TEnum<T>(std::vector<T>(m_l.begin(), m_l.end()))); }

  bool operator==(const TList& o) const { return m_l == o.m_l; }

 private:
  // The caller's name starts the message, as in "TList::getHead on an empty list".
  void check(const char* where) const {
    if (m_l.empty()) throw CBadStateError(String(where) + " on an empty list");
  }
  std::list<T> m_l;
};

}  // namespace basq
