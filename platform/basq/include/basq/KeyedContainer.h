#pragma once
// What TMap and THashMap share: a counted object over a standard map of
// unique keys, a plain value too (copies are deep). Derived names itself
// through a static className() for the errors it raises.

#include <utility>

#include "basq/Base.h"
#include "basq/Error.h"

namespace basq {

template <class Derived, class Map>
class TKeyedContainer : public CBase {
 public:
  using key_type = typename Map::key_type;
  using mapped_type = typename Map::mapped_type;
  using iterator = typename Map::iterator;
  using const_iterator = typename Map::const_iterator;
  using K = key_type;
  using V = mapped_type;

  TKeyedContainer() = default;
  TKeyedContainer(std::initializer_list<typename Map::value_type> init) : m_m(init) {}
  TKeyedContainer(const TKeyedContainer& o) : CBase(), m_m(o.m_m) {}
  TKeyedContainer(TKeyedContainer&& o) noexcept : CBase(), m_m(std::move(o.m_m)) {}
  TKeyedContainer& operator=(const TKeyedContainer& o) {
    m_m = o.m_m;
    return *this;
  }
  TKeyedContainer& operator=(TKeyedContainer&& o) noexcept {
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
  const V& get(const K& k) const { return *found(k); }
  V& get(const K& k) { return *const_cast<V*>(found(k)); }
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
  const Map& toStd() const { return m_m; }

  bool operator==(const TKeyedContainer& o) const { return m_m == o.m_m; }

 protected:
  Map m_m;

 private:
  const V* found(const K& k) const {
    const V* v = find(k);
    if (!v) throw CInvalidArgError(String(Derived::className()) + "::get", "no such key");
    return v;
  }
};

}  // namespace basq
