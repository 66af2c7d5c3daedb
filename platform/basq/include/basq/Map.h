/*
 * Adds ordered searches and snapshots on top of std::map and std::set. TMap gets its storage from
 * TKeyedContainer and adds key searches and copies of its keys or values as arrays; its key and
 * value enumerations are made from those arrays. TSet holds its std::set directly and routes
 * insert through add. In both, Less alone decides which keys count as the same and in which order
 * they are walked.
 */
#pragma once
// TMap and TSet: ordered containers, counted objects that are also plain
// values (copies are deep). String keys order by their UTF-16 code units,
// which is String's own ordering.

#include <functional>
#include <initializer_list>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "basq/Array.h"
#include "basq/Base.h"
#include "basq/Enum.h"
#include "basq/Error.h"
#include "basq/KeyedContainer.h"

namespace basq {

// m_m is reached through this-> because the base depends on the template arguments, where an
// unqualified name would not be looked up.
template <class K, class V, class Less = std::less<K>>
class TMap : public TKeyedContainer<TMap<K, V, Less>, std::map<K, V, Less>> {
  using Base = TKeyedContainer<TMap<K, V, Less>, std::map<K, V, Less>>;

 public:
  using Map = std::map<K, V, Less>;
  using typename Base::iterator;
  using typename Base::const_iterator;
  using Base::Base;
  static const char* className() { return "TMap"; }

  iterator findIt(const K& k) { return this->m_m.find(k); }
  const_iterator findIt(const K& k) const { return this->m_m.find(k); }
  // With keys 10, 20 and 30, lowerBound(20) is at 20 and upperBound(20) at 30; for 25 both are at
  // 30, for 31 both are end().
  iterator lowerBound(const K& k) { return this->m_m.lower_bound(k); }
  const_iterator lowerBound(const K& k) const { return this->m_m.lower_bound(k); }
  iterator upperBound(const K& k) { return this->m_m.upper_bound(k); }
  const_iterator upperBound(const K& k) const { return this->m_m.upper_bound(k); }

  TArray<K> getKeys() const {
    TArray<K> a;
    a.reserve(this->m_m.size());
    for (const auto& e : this->m_m) a.add(e.first);
    return a;
  }
  // Walks in the same key order as getKeys, so entry i of both arrays belongs together while the
  // map is unchanged between the calls.
  TArray<V> getValues() const {
    TArray<V> a;
    a.reserve(this->m_m.size());
    for (const auto& e : this->m_m) a.add(e.second);
    return a;
  }
  P<ITEnum<K>> getKeyEnum() const { return getKeys().getEnum(); }
  P<ITEnum<V>> getValueEnum() const { return getValues().getEnum(); }
};

// Both iterator types are const, since changing an element in place could break the order that
// searches rely on.
template <class T, class Less = std::less<T>>
class TSet : public CBase {
 public:
  using value_type = T;
  using Set = std::set<T, Less>;
  using iterator = typename Set::const_iterator;
  using const_iterator = typename Set::const_iterator;

  TSet() = default;
  // Duplicates collapse: {3, 1, 3} gives two elements, 1 then 3.
  TSet(std::initializer_list<T> init) : m_s(init) {}
  template <class It>
  TSet(It first, It last) : m_s(first, last) {}
  TSet(const TSet& o) : CBase(), m_s(o.m_s) {}
  TSet(TSet&& o) noexcept : CBase(), m_s(std::move(o.m_s)) {}
  TSet& operator=(const TSet& o) {
    m_s = o.m_s;
    return *this;
  }
  TSet& operator=(TSet&& o) noexcept {
    m_s = std::move(o.m_s);
    return *this;
  }

  size_t getCount() const { return m_s.size(); }
  size_t size() const { return m_s.size(); }
  bool isEmpty() const { return m_s.empty(); }
  bool empty() const { return m_s.empty(); }

  // False when the value was there already.
  bool add(const T& v) { return m_s.insert(v).second; }
  bool insert(const T& v) { return add(v); }
  void addAll(const TSet& o) { m_s.insert(o.m_s.begin(), o.m_s.end()); }
  bool contains(const T& v) const { return m_s.find(v) != m_s.end(); }
  bool remove(const T& v) { return m_s.erase(v) > 0; }
  const_iterator erase(const_iterator it) { return m_s.erase(it); }
  void clear() { m_s.clear(); }

  const_iterator begin() const { return m_s.begin(); }
  const_iterator end() const { return m_s.end(); }
  const_iterator find(const T& v) const { return m_s.find(v); }
  const_iterator lowerBound(const T& v) const { return m_s.lower_bound(v); }
  const_iterator upperBound(const T& v) const { return m_s.upper_bound(v); }

  TArray<T> toArray() const { return TArray<T>(m_s.begin(), m_s.end()); }
  // An enumeration of a snapshot, in set order.
  P<ITEnum<T>> getEnum() const { return P<ITEnum<T>>(new TEnum<T>(std::vector<T>(m_s.begin(), m_s.end()))); }
  const Set& toStd() const { return m_s; }

  // Compares with T's ==, not with Less, so values that add treats as the same can still make two
  // sets unequal.
  bool operator==(const TSet& o) const { return m_s == o.m_s; }

 private:
  Set m_s;
};

}  // namespace basq
