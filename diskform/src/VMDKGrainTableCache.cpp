#include "diskform/VMDKGrainTableCache.h"

#include <vector>

#include "basq/Log.h"

namespace diskform {

CVMDKGrainTableCache::CVMDKGrainTableCache(int limit) : m_inner(new CInner) { m_inner->limit = limit; }

basq::P<CVMDKGrainTable> CVMDKGrainTableCache::getCachedTable(const CVMDKGrainDirectory* directory,
                                                              int64_t tableIndex) {
  auto it = m_inner->map.find(makeKey(directory, tableIndex));
  if (it == m_inner->map.end()) return nullptr;
  auto& order = m_inner->order;
  if (it->second.place != order.begin()) order.splice(order.begin(), order, it->second.place);
  return it->second.table;
}

bool CVMDKGrainTableCache::hasCachedTable(const CVMDKGrainDirectory* directory, int64_t tableIndex) const {
  return m_inner->map.count(makeKey(directory, tableIndex)) != 0;
}

void CVMDKGrainTableCache::setCachedTable(const CVMDKGrainDirectory* directory, int64_t tableIndex,
                                          CVMDKGrainTable* table) {
  const CKey key = makeKey(directory, tableIndex);
  auto& order = m_inner->order;
  auto it = m_inner->map.find(key);
  if (it != m_inner->map.end()) {
    basq::P<CVMDKGrainTable> old = std::move(it->second.table);
    it->second.table = table;
    if (it->second.place != order.begin()) order.splice(order.begin(), order, it->second.place);
    return;  // the old table is released here and writes its changes
  }
  order.push_front(key);
  m_inner->map.emplace(key, CInner::CItem{basq::P<CVMDKGrainTable>(table), order.begin()});
  if (m_inner->autoEnforceLimit) enforceLimit();
}

int CVMDKGrainTableCache::getCachedTableCount() const { return int(m_inner->map.size()); }
int CVMDKGrainTableCache::getLimit() const { return m_inner->limit; }

void CVMDKGrainTableCache::enforceLimit() {
  auto& inner = *m_inner;
  while (int32_t(inner.map.size()) > inner.limit) {
    const CKey key = inner.order.back();
    auto it = inner.map.find(key);
    basq::P<CVMDKGrainTable> table = std::move(it->second.table);
    inner.map.erase(it);
    inner.order.pop_back();
    // Written here rather than in the destructor so that a failure can be
    // kept for the directory's next flush instead of vanishing in a log.
    if (table && table->getRefCount() == 1 && table->hasUnflushedChanges()) {
      try {
        table->flushChangesToStream();
      } catch (const basq::CError& e) {
        basq::logError(e, "Writing an evicted VMDK grain table failed");
        if (!inner.evictionFailures.count(key.directory)) inner.evictionFailures[key.directory] = e.clone();
      } catch (const std::exception& e) {
        basq::logError(e, "Writing an evicted VMDK grain table failed");
        if (!inner.evictionFailures.count(key.directory))
          inner.evictionFailures[key.directory] = basq::CStdExceptionError::exceptionToError(e);
      }
    }
  }
}

void CVMDKGrainTableCache::setAutoEnforceLimit(bool on) {
  if (m_inner->autoEnforceLimit == on) return;
  m_inner->autoEnforceLimit = on;
  if (on) enforceLimit();
}

void CVMDKGrainTableCache::clear() {
  std::map<CKey, CInner::CItem> map;
  map.swap(m_inner->map);
  m_inner->order.clear();
  map.clear();
}

void CVMDKGrainTableCache::flushCachedTablesFromDirectoryToStream(const CVMDKGrainDirectory* directory) {
  const uintptr_t d = reinterpret_cast<uintptr_t>(directory);
  auto& map = m_inner->map;
  for (auto it = map.lower_bound(CKey{d, INT64_MIN}); it != map.end() && it->first.directory == d; ++it)
    it->second.table->flushChangesToStream();
  auto failure = m_inner->evictionFailures.find(d);
  if (failure != m_inner->evictionFailures.end()) {
    basq::P<basq::CError> e = failure->second;
    m_inner->evictionFailures.erase(failure);
    e->throwClone();
  }
}

void CVMDKGrainTableCache::removeCachedTablesFromDirectory(const CVMDKGrainDirectory* directory) {
  const uintptr_t d = reinterpret_cast<uintptr_t>(directory);
  auto& map = m_inner->map;
  std::vector<CKey> keys;
  for (auto it = map.lower_bound(CKey{d, INT64_MIN}); it != map.end() && it->first.directory == d; ++it)
    keys.push_back(it->first);
  for (const CKey& key : keys) {
    auto it = map.find(key);
    m_inner->order.erase(it->second.place);
    map.erase(it);
  }
  m_inner->evictionFailures.erase(d);
}

}  // namespace diskform
