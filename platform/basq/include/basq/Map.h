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

namespace basq {

template <class K, class V, class Less = std::less<K>>
class TMap : public CBase {
 public:
  using key_type = K;
  using mapped_type = V;
  using Map = std::map<K, V, Less>;
  using iterator = typename Map::iterator;
  using const_iterator = typename Map::const_iterator;

  TMap() = default;
  TMap(std::initializer_list<std::pair<const K, V>> init) : m_m(init) {}
  TMap(const TMap& o) : CBase(), m_m(o.m_m) {}
  TMap(TMap&& o) noexcept : CBase(), m_m(std::move(o.m_m)) {}
  TMap& operator=(const TMap& o) {
    m_m = o.m_m;
    return *this;
  }
  TMap& operator=(TMap&& o) noexcept {
    m_m = std::move(o.m_m);
    return *this;
  }

  size_t getCount() const { return m_m.size(); }
  size_t size() const { return m_m.size(); }
  bool isEmpty() const { return m_m.empty(); }
  bool empty() const { return m_m.empty(); }

  // Adds or replaces.
  void set(const K& k, V v) { m_m.insert_or_assign(k, std::move(v)); }
  // Adds only when the key is new; false when it was there already.
  bool add(const K& k, V v) { return m_m.emplace(k, std::move(v)).second; }
  // The value, or null when the key is absent.
  V* find(const K& k) {
    auto it = m_m.find(k);
    return it == m_m.end() ? nullptr : &it->second;
  }
  const V* find(const K& k) const {
    auto it = m_m.find(k);
    return it == m_m.end() ? nullptr : &it->second;
  }
  bool lookup(const K& k, V& out) const {
    const V* v = find(k);
    if (v) out = *v;
    return v != nullptr;
  }
  // Throws CInvalidArgError when the key is absent.
  const V& get(const K& k) const {
    const V* v = find(k);
    if (!v) throw CInvalidArgError("TMap::get", "no such key");
    return *v;
  }
  V& get(const K& k) {
    V* v = find(k);
    if (!v) throw CInvalidArgError("TMap::get", "no such key");
    return *v;
  }
  V getOr(const K& k, V fallback) const {
    const V* v = find(k);
    return v ? *v : fallback;
  }
  bool contains(const K& k) const { return m_m.find(k) != m_m.end(); }
  bool containsKey(const K& k) const { return contains(k); }
  // Creates a default value for a new key.
  V& operator[](const K& k) { return m_m[k]; }
  bool remove(const K& k) { return m_m.erase(k) > 0; }
  iterator erase(iterator it) { return m_m.erase(it); }
  void clear() { m_m.clear(); }

  iterator begin() { return m_m.begin(); }
  iterator end() { return m_m.end(); }
  const_iterator begin() const { return m_m.begin(); }
  const_iterator end() const { return m_m.end(); }
  iterator findIt(const K& k) { return m_m.find(k); }
  const_iterator findIt(const K& k) const { return m_m.find(k); }
  iterator lowerBound(const K& k) { return m_m.lower_bound(k); }
  const_iterator lowerBound(const K& k) const { return m_m.lower_bound(k); }
  iterator upperBound(const K& k) { return m_m.upper_bound(k); }
  const_iterator upperBound(const K& k) const { return m_m.upper_bound(k); }

  TArray<K> getKeys() const {
    TArray<K> a;
    a.reserve(m_m.size());
    for (const auto& e : m_m) a.add(e.first);
    return a;
  }
  TArray<V> getValues() const {
    TArray<V> a;
    a.reserve(m_m.size());
    for (const auto& e : m_m) a.add(e.second);
    return a;
  }
  P<ITEnum<K>> getKeyEnum() const { return getKeys().getEnum(); }
  P<ITEnum<V>> getValueEnum() const { return getValues().getEnum(); }
  const Map& toStd() const { return m_m; }

  bool operator==(const TMap& o) const { return m_m == o.m_m; }

 private:
  Map m_m;
};

template <class T, class Less = std::less<T>>
class TSet : public CBase {
 public:
  using value_type = T;
  using Set = std::set<T, Less>;
  using iterator = typename Set::const_iterator;
  using const_iterator = typename Set::const_iterator;

  TSet() = default;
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

  bool operator==(const TSet& o) const { return m_s == o.m_s; }

 private:
  Set m_s;
};

}  // namespace basq
