#pragma once
// TArray: a growable array, a counted object that is also a plain value
// (copies are deep; share one through P). TDirtyArray keeps a separate
// count: entries past it stay constructed and are reused by later adds.
//
// Indexes are size_t; out-of-range access through get/at/removeAt throws
// CInvalidArgError, operator[] does not check.

#include <algorithm>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <utility>
#include <vector>

#include "basq/Base.h"
#include "basq/Enum.h"
#include "basq/Error.h"

namespace basq {

[[noreturn]] void throwIndexError(const char* where, size_t index, size_t count);

template <class T>
class TArray : public CBase {
 public:
  using value_type = T;
  using iterator = typename std::vector<T>::iterator;
  using const_iterator = typename std::vector<T>::const_iterator;

  TArray() = default;
  TArray(std::initializer_list<T> init) : m_v(init) {}
  explicit TArray(std::vector<T> v) : m_v(std::move(v)) {}
  template <class It>
  TArray(It first, It last) : m_v(first, last) {}
  TArray(const TArray& o) : CBase(), m_v(o.m_v) {}
  TArray(TArray&& o) noexcept : CBase(), m_v(std::move(o.m_v)) {}
  TArray& operator=(const TArray& o) {
    m_v = o.m_v;
    return *this;
  }
  TArray& operator=(TArray&& o) noexcept {
    m_v = std::move(o.m_v);
    return *this;
  }

  size_t getCount() const { return m_v.size(); }
  size_t getSize() const { return m_v.size(); }
  size_t size() const { return m_v.size(); }
  bool isEmpty() const { return m_v.empty(); }
  bool empty() const { return m_v.empty(); }

  T& operator[](size_t i) { return m_v[i]; }
  const T& operator[](size_t i) const { return m_v[i]; }
  T& get(size_t i) { check(i, "TArray::get"); return m_v[i]; }
  const T& get(size_t i) const { check(i, "TArray::get"); return m_v[i]; }
  T& at(size_t i) { return get(i); }
  const T& at(size_t i) const { return get(i); }
  T& getFirst() { check(0, "TArray::getFirst"); return m_v.front(); }
  const T& getFirst() const { check(0, "TArray::getFirst"); return m_v.front(); }
  T& getLast() { check(0, "TArray::getLast"); return m_v.back(); }
  const T& getLast() const { check(0, "TArray::getLast"); return m_v.back(); }
  void set(size_t i, T v) { check(i, "TArray::set"); m_v[i] = std::move(v); }

  // Appends; returns the new element's index.
  size_t add(T v) {
    m_v.push_back(std::move(v));
    return m_v.size() - 1;
  }
  void push_back(T v) { m_v.push_back(std::move(v)); }
  template <class... A>
  T& emplace(A&&... a) { return m_v.emplace_back(std::forward<A>(a)...); }
  void addAll(const TArray& o) { m_v.insert(m_v.end(), o.m_v.begin(), o.m_v.end()); }
  void insert(size_t i, T v) {
    if (i > m_v.size()) throwIndexError("TArray::insert", i, m_v.size());
    m_v.insert(m_v.begin() + static_cast<std::ptrdiff_t>(i), std::move(v));
  }
  void removeAt(size_t i) {
    check(i, "TArray::removeAt");
    m_v.erase(m_v.begin() + static_cast<std::ptrdiff_t>(i));
  }
  void removeRange(size_t i, size_t n) {
    if (i > m_v.size() || n > m_v.size() - i) throwIndexError("TArray::removeRange", i + n, m_v.size());
    m_v.erase(m_v.begin() + static_cast<std::ptrdiff_t>(i), m_v.begin() + static_cast<std::ptrdiff_t>(i + n));
  }
  // Removes the first element equal to v; false when there is none.
  bool remove(const T& v) {
    auto it = std::find(m_v.begin(), m_v.end(), v);
    if (it == m_v.end()) return false;
    m_v.erase(it);
    return true;
  }
  T removeLast() {
    check(0, "TArray::removeLast");
    T v = std::move(m_v.back());
    m_v.pop_back();
    return v;
  }
  void clear() { m_v.clear(); }
  void setCount(size_t n) { m_v.resize(n); }
  void resize(size_t n) { m_v.resize(n); }
  void reserve(size_t n) { m_v.reserve(n); }

  // Index of the first element equal to v, or -1.
  std::ptrdiff_t indexOf(const T& v) const {
    auto it = std::find(m_v.begin(), m_v.end(), v);
    return it == m_v.end() ? -1 : it - m_v.begin();
  }
  bool contains(const T& v) const { return indexOf(v) >= 0; }
  void sort() { std::stable_sort(m_v.begin(), m_v.end()); }
  template <class Less>
  void sort(Less less) { std::stable_sort(m_v.begin(), m_v.end(), less); }
  void reverse() { std::reverse(m_v.begin(), m_v.end()); }

  iterator begin() { return m_v.begin(); }
  iterator end() { return m_v.end(); }
  const_iterator begin() const { return m_v.begin(); }
  const_iterator end() const { return m_v.end(); }
  T* data() { return m_v.data(); }
  const T* data() const { return m_v.data(); }
  const std::vector<T>& toVector() const { return m_v; }
  std::vector<T>& toVector() { return m_v; }

  // An enumeration of a snapshot, from `start` on (empty past the end).
  P<ITEnum<T>> getEnum(size_t start = 0) const {
    return P<ITEnum<T>>(new TEnum<T>(std::vector<T>(m_v.begin() + static_cast<std::ptrdiff_t>(std::min(start, m_v.size())), m_v.end())));
  }

  bool operator==(const TArray& o) const { return m_v == o.m_v; }

 private:
  void check(size_t i, const char* where) const {
    if (i >= m_v.size()) throwIndexError(where, i, m_v.size());
  }
  std::vector<T> m_v;
};

template <class T>
class TDirtyArray : public CBase {
 public:
  using value_type = T;
  using iterator = typename std::vector<T>::iterator;
  using const_iterator = typename std::vector<T>::const_iterator;

  TDirtyArray() = default;
  TDirtyArray(const TDirtyArray& o) : CBase(), m_v(o.begin(), o.end()), m_count(o.m_count) {}
  TDirtyArray& operator=(const TDirtyArray& o) {
    if (this != &o) {
      m_count = 0;
      for (const T& v : o) add(v);
    }
    return *this;
  }

  size_t getCount() const { return m_count; }
  size_t size() const { return m_count; }
  bool isEmpty() const { return m_count == 0; }
  // Constructed entries, including those past the count.
  size_t getCapacity() const { return m_v.size(); }

  T& operator[](size_t i) { return m_v[i]; }
  const T& operator[](size_t i) const { return m_v[i]; }
  T& get(size_t i) { check(i, "TDirtyArray::get"); return m_v[i]; }
  const T& get(size_t i) const { check(i, "TDirtyArray::get"); return m_v[i]; }
  T& getLast() { check(0, "TDirtyArray::getLast"); return m_v[m_count - 1]; }

  // Appends by assigning into a spare entry where there is one.
  size_t add(const T& v) {
    if (m_count < m_v.size()) m_v[m_count] = v;
    else m_v.push_back(v);
    return m_count++;
  }
  // A spare entry as it was left (or a new default one), now counted; for
  // refilling in place without building a temporary.
  T& addDirty() {
    if (m_count == m_v.size()) m_v.emplace_back();
    return m_v[m_count++];
  }
  // Shifts the later entries down; the removed entry becomes the spare
  // right past the count.
  void removeAt(size_t i) {
    check(i, "TDirtyArray::removeAt");
    std::rotate(m_v.begin() + static_cast<std::ptrdiff_t>(i), m_v.begin() + static_cast<std::ptrdiff_t>(i + 1),
                m_v.begin() + static_cast<std::ptrdiff_t>(m_count));
    --m_count;
  }
  // Forgets the entries but keeps them for reuse.
  void clear() { m_count = 0; }
  // Drops the spare entries as well.
  void freeAll() {
    m_v.clear();
    m_count = 0;
  }

  iterator begin() { return m_v.begin(); }
  iterator end() { return m_v.begin() + static_cast<std::ptrdiff_t>(m_count); }
  const_iterator begin() const { return m_v.begin(); }
  const_iterator end() const { return m_v.begin() + static_cast<std::ptrdiff_t>(m_count); }

  P<ITEnum<T>> getEnum(size_t start = 0) const {
    return P<ITEnum<T>>(new TEnum<T>(std::vector<T>(begin() + static_cast<std::ptrdiff_t>(std::min(start, m_count)), end())));
  }

 private:
  void check(size_t i, const char* where) const {
    if (i >= m_count) throwIndexError(where, i, m_count);
  }
  std::vector<T> m_v;
  size_t m_count = 0;
};

}  // namespace basq
