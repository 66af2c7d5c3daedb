#pragma once
// TMostRecentlyUsedCache: counted values by key, holding at most `limit`
// of them; the least recently used go first. A lookup hit and an insertion
// make the key the most recently used. Eviction on insertion may be
// switched off, for callers that must deal with the evicted values (write
// them out) before letting go; they call evictOverLimit themselves. Not
// thread-safe.

#include <functional>
#include <list>
#include <map>
#include <utility>
#include <vector>

#include "basq/Base.h"

namespace basq {

template <class K, class V, class Less = std::less<K>>
class TMostRecentlyUsedCache : public CBase {
 public:
  using Entry = std::pair<K, P<V>>;

  explicit TMostRecentlyUsedCache(int limit = 1024, bool evictOnInsert = true)
      : m_limit(limit < 0 ? 0 : limit), m_evictOnInsert(evictOnInsert) {}
  TMostRecentlyUsedCache(const TMostRecentlyUsedCache&) = delete;
  TMostRecentlyUsedCache& operator=(const TMostRecentlyUsedCache&) = delete;

  // The value, or null; a hit becomes the most recently used.
  P<V> get(const K& key) {
    auto it = m_map.find(key);
    if (it == m_map.end()) return P<V>();
    m_order.splice(m_order.begin(), m_order, it->second.second);
    return it->second.first;
  }
  // The value without touching the order.
  P<V> peek(const K& key) const {
    auto it = m_map.find(key);
    return it == m_map.end() ? P<V>() : it->second.first;
  }
  bool contains(const K& key) const { return m_map.find(key) != m_map.end(); }

  // Inserts or replaces; the key becomes the most recently used. With
  // eviction on insertion, entries over the limit leave at once and are
  // appended to `evicted` when given.
  void set(const K& key, V* value, std::vector<Entry>* evicted = nullptr) {
    auto it = m_map.find(key);
    if (it != m_map.end()) {
      it->second.first = value;
      m_order.splice(m_order.begin(), m_order, it->second.second);
    } else {
      m_order.push_front(key);
      m_map.emplace(key, std::make_pair(P<V>(value), m_order.begin()));
    }
    if (m_evictOnInsert) evictOverLimit(evicted);
  }
  // Removes least recently used entries until at most `limit` remain.
  void evictOverLimit(std::vector<Entry>* evicted = nullptr) {
    while (m_map.size() > m_limit) {
      auto it = m_map.find(m_order.back());
      if (evicted) evicted->emplace_back(it->first, it->second.first);
      m_map.erase(it);
      m_order.pop_back();
    }
  }
  bool remove(const K& key) {
    auto it = m_map.find(key);
    if (it == m_map.end()) return false;
    m_order.erase(it->second.second);
    m_map.erase(it);
    return true;
  }
  // Removes every entry for which pred(key, value) holds; returns how many.
  size_t removeIf(const std::function<bool(const K&, const P<V>&)>& pred) {
    size_t n = 0;
    for (auto it = m_map.begin(); it != m_map.end();) {
      if (pred(it->first, it->second.first)) {
        m_order.erase(it->second.second);
        it = m_map.erase(it);
        ++n;
      } else {
        ++it;
      }
    }
    return n;
  }
  void clear() {
    m_map.clear();
    m_order.clear();
  }

  size_t getCount() const { return m_map.size(); }
  int getLimit() const { return static_cast<int>(m_limit); }
  void setLimit(int limit) { m_limit = limit < 0 ? 0 : static_cast<size_t>(limit); }
  // Every entry, most recently used first.
  std::vector<Entry> getEntries() const {
    std::vector<Entry> v;
    v.reserve(m_map.size());
    for (const K& k : m_order) v.emplace_back(k, m_map.find(k)->second.first);
    return v;
  }

 private:
  using Order = std::list<K>;
  size_t m_limit;
  bool m_evictOnInsert;
  Order m_order;  // most recently used first
  std::map<K, std::pair<P<V>, typename Order::iterator>, Less> m_map;
};

}  // namespace basq
