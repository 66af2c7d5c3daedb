#pragma once
// THashMap and THashMultiMap: unordered containers, counted objects that
// are also plain values. THashKeyOps<K> gives a key type its hash and
// equality; specialise it for own key types (std::hash is the default).

#include <algorithm>
#include <functional>
#include <vector>
#include <unordered_map>
#include <utility>

#include "basq/Array.h"
#include "basq/Base.h"
#include "basq/Error.h"
#include "basq/KeyedContainer.h"

namespace basq {

template <class K>
struct THashKeyOps {
  static size_t hash(const K& k) { return std::hash<K>()(k); }
  static bool equals(const K& a, const K& b) { return a == b; }
};

namespace detail {
template <class Ops, class K>
struct OpsHash {
  size_t operator()(const K& k) const { return Ops::hash(k); }
};
template <class Ops, class K>
struct OpsEq {
  bool operator()(const K& a, const K& b) const { return Ops::equals(a, b); }
};
}  // namespace detail

template <class K, class V, class KeyOps = THashKeyOps<K>>
class THashMap
    : public TKeyedContainer<THashMap<K, V, KeyOps>,
                             std::unordered_map<K, V, detail::OpsHash<KeyOps, K>, detail::OpsEq<KeyOps, K>>> {
  using Base = TKeyedContainer<THashMap<K, V, KeyOps>,
                               std::unordered_map<K, V, detail::OpsHash<KeyOps, K>, detail::OpsEq<KeyOps, K>>>;

 public:
  using Map = std::unordered_map<K, V, detail::OpsHash<KeyOps, K>, detail::OpsEq<KeyOps, K>>;
  using Base::Base;
  static const char* className() { return "THashMap"; }
  void reserve(size_t n) { this->m_m.reserve(n); }
};

// Several values per key; the values of one key keep the order they were
// added in. Iteration visits each key once, with the list of its values.
template <class K, class V, class KeyOps = THashKeyOps<K>>
class THashMultiMap : public CBase {
 public:
  using Values = std::vector<V>;
  using Map = std::unordered_map<K, Values, detail::OpsHash<KeyOps, K>, detail::OpsEq<KeyOps, K>>;
  using iterator = typename Map::iterator;
  using const_iterator = typename Map::const_iterator;

  THashMultiMap() = default;
  THashMultiMap(const THashMultiMap& o) : CBase(), m_m(o.m_m), m_count(o.m_count) {}
  THashMultiMap& operator=(const THashMultiMap& o) {
    m_m = o.m_m;
    m_count = o.m_count;
    return *this;
  }
  // The source is left empty.
  THashMultiMap(THashMultiMap&& o) noexcept : CBase(), m_m(std::move(o.m_m)), m_count(std::exchange(o.m_count, 0)) {
    o.m_m.clear();
  }
  THashMultiMap& operator=(THashMultiMap&& o) noexcept {
    m_m = std::move(o.m_m);
    o.m_m.clear();
    m_count = std::exchange(o.m_count, 0);
    return *this;
  }

  // The number of values, over all keys.
  size_t getCount() const { return m_count; }
  size_t size() const { return m_count; }
  size_t getKeyCount() const { return m_m.size(); }
  bool isEmpty() const { return m_count == 0; }

  void add(const K& k, V v) {
    m_m[k].push_back(std::move(v));
    ++m_count;
  }
  bool contains(const K& k) const { return m_m.find(k) != m_m.end(); }
  size_t count(const K& k) const {
    const Values* v = find(k);
    return v ? v->size() : 0;
  }
  // The values of a key in the order added, or null when it has none.
  const Values* find(const K& k) const {
    auto it = m_m.find(k);
    return it == m_m.end() ? nullptr : &it->second;
  }
  Values* find(const K& k) {
    auto it = m_m.find(k);
    return it == m_m.end() ? nullptr : &it->second;
  }
  TArray<V> getValues(const K& k) const {
    const Values* v = find(k);
    return v ? TArray<V>(*v) : TArray<V>();
  }
  // Removes every value of the key; returns how many.
  size_t remove(const K& k) {
    auto it = m_m.find(k);
    if (it == m_m.end()) return 0;
    size_t n = it->second.size();
    m_m.erase(it);
    m_count -= n;
    return n;
  }
  // Removes the first value of the key that equals v.
  bool removeValue(const K& k, const V& v) {
    auto it = m_m.find(k);
    if (it == m_m.end()) return false;
    auto& vals = it->second;
    auto pos = std::find(vals.begin(), vals.end(), v);
    if (pos == vals.end()) return false;
    vals.erase(pos);
    --m_count;
    if (vals.empty()) m_m.erase(it);
    return true;
  }
  void clear() {
    m_m.clear();
    m_count = 0;
  }
  void reserve(size_t n) { m_m.reserve(n); }

  const_iterator begin() const { return m_m.begin(); }
  const_iterator end() const { return m_m.end(); }

 private:
  Map m_m;
  size_t m_count = 0;
};

}  // namespace basq
