#pragma once
// TCache: an ordered map whose entries carry their time of last use
// (CTime::now, so tests can drive the clock). Above the maximum count the
// entry used longest ago leaves; of equal times, the first in key order.
// Not thread-safe.

#include <functional>
#include <map>
#include <utility>

#include "basq/Base.h"
#include "basq/Time.h"

namespace basq {

template <class K, class V, class Less = std::less<K>>
class TCache : public CBase {
 public:
  explicit TCache(size_t maxCount = 10) : m_max(maxCount) {}

  // Inserts or replaces; the entry's time of last use becomes now. Then
  // trims to the maximum.
  void add(const K& key, V value) {
    m_map.insert_or_assign(key, Entry{std::move(value), CTime::now()});
    trim();
  }
  // The value, or null when absent; a hit's time of last use becomes now.
  V* get(const K& key) {
    auto it = m_map.find(key);
    if (it == m_map.end()) return nullptr;
    it->second.lastUse = CTime::now();
    return &it->second.value;
  }
  bool lookup(const K& key, V& out) {
    V* v = get(key);
    if (v) out = *v;
    return v != nullptr;
  }
  bool contains(const K& key) const { return m_map.find(key) != m_map.end(); }
  bool remove(const K& key) { return m_map.erase(key) > 0; }
  void clear() { m_map.clear(); }
  size_t getCount() const { return m_map.size(); }
  size_t getMaxCount() const { return m_max; }
  void setMaxCount(size_t n) {
    m_max = n;
    trim();
  }
  CTime getLastUse(const K& key) const {
    auto it = m_map.find(key);
    return it == m_map.end() ? CTime() : it->second.lastUse;
  }

  template <class F>
  void forEach(F f) const {
    for (const auto& [k, e] : m_map) f(k, e.value);
  }

 private:
  struct Entry {
    V value;
    CTime lastUse;
  };
  void trim() {
    while (m_map.size() > m_max) {
      auto oldest = m_map.begin();
      for (auto it = m_map.begin(); it != m_map.end(); ++it)
        if (it->second.lastUse < oldest->second.lastUse) oldest = it;
      m_map.erase(oldest);
    }
  }
  size_t m_max;
  std::map<K, Entry, Less> m_map;
};

}  // namespace basq
