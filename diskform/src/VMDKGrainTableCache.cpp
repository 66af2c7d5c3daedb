/*
 * Keeps grain tables of several directories in one map with a size limit, keyed by directory
 * address and table index. Tables pushed out by the limit are flushed first. An error in that
 * flush is not thrown at whoever caused the eviction, who may be working on another directory, but
 * is stored and thrown at the next flush of the directory it belongs to.
 */
#include "diskform/VMDKGrainTableCache.h"

#include <algorithm>
#include <vector>

#include "basq/Log.h"

namespace diskform {

CVMDKGrainTableCache::CVMDKGrainTableCache(int limit) : m_inner(new CInner(limit)) {}

basq::P<CVMDKGrainTable> CVMDKGrainTableCache::getCachedTable(const CVMDKGrainDirectory* directory,
                                                              int64_t tableIndex) {
  return m_inner->tables->get(makeKey(directory, tableIndex));
}

bool CVMDKGrainTableCache::hasCachedTable(const CVMDKGrainDirectory* directory, int64_t tableIndex) const {
  return m_inner->tables->contains(makeKey(directory, tableIndex));
}

void CVMDKGrainTableCache::setCachedTable(const CVMDKGrainDirectory* directory, int64_t tableIndex,
                                          CVMDKGrainTable* table) {
  const CKey key = makeKey(directory, tableIndex);
  // Replacing an existing entry does not make the map grow, so only a new key can call for an
  // eviction. While automatic enforcement is off, the map may exceed its limit until it is
  // switched on again.
  const bool isNew = !m_inner->tables->contains(key);
  m_inner->tables->set(key, table);
  if (isNew && m_inner->autoEnforceLimit) enforceLimit();
}

int CVMDKGrainTableCache::getCachedTableCount() const { return int(m_inner->tables->getCount()); }
int CVMDKGrainTableCache::getLimit() const { return m_inner->tables->getLimit(); }

// The evicted entries leave the map first and stay alive through the local vector while they are
// written.
void CVMDKGrainTableCache::enforceLimit() {
  std::vector<CTables::Entry> evicted;
  m_inner->tables->evictOverLimit(&evicted);
  // Least recently used first, each written before it is let go.
  for (auto& [key, table] : evicted) {
    if (!table->hasUnflushedChanges()) continue;
    basq::P<basq::CError> failure;
    try {
      table->flushChangesToStream();
    } catch (const basq::CError& e) {
      basq::logError(e, "Writing an evicted VMDK grain table failed");
      failure = e.clone();
    } catch (const std::exception& e) {
      basq::logError(e, "Writing an evicted VMDK grain table failed");
      failure = basq::CStdExceptionError::exceptionToError(e);
    }
    // Only the first failure per directory is kept; later ones are just logged.
    if (failure && !m_inner->evictionFailures.count(key.directory)) m_inner->evictionFailures[key.directory] = failure;
  }
}

void CVMDKGrainTableCache::setAutoEnforceLimit(bool on) {
  if (m_inner->autoEnforceLimit == on) return;
  m_inner->autoEnforceLimit = on;
  if (on) enforceLimit();
}

// Does not flush by itself: changed tables write themselves when their last reference goes, and
// errors there reach no caller.
void CVMDKGrainTableCache::clear() { m_inner->tables->clear(); }

// Returns copies that hold references, so callers may change the map while walking the result.
std::vector<CVMDKGrainTableCache::CTables::Entry> CVMDKGrainTableCache::entriesOf(uintptr_t directory) const {
  std::vector<CTables::Entry> all = m_inner->tables->getEntries();
  std::vector<CTables::Entry> mine;
  for (auto& e : all)
    if (e.first.directory == directory) mine.push_back(std::move(e));
  std::sort(mine.begin(), mine.end(), [](const CTables::Entry& a, const CTables::Entry& b) { return a.first < b.first; });
  return mine;
}

// Writes the cached tables first and only then reports a stored eviction failure. If one of these
// writes throws, the stored failure remains for the next flush.
void CVMDKGrainTableCache::flushCachedTablesFromDirectoryToStream(const CVMDKGrainDirectory* directory) {
  const uintptr_t d = reinterpret_cast<uintptr_t>(directory);
  for (const auto& entry : entriesOf(d)) entry.second->flushChangesToStream();
  auto failure = m_inner->evictionFailures.find(d);
  if (failure != m_inner->evictionFailures.end()) {
    // The local reference keeps the error alive past the erase, which comes before the throw so
    // that it is reported once.
    basq::P<basq::CError> e = failure->second;
    m_inner->evictionFailures.erase(failure);
    e->throwClone();
  }
}

void CVMDKGrainTableCache::removeCachedTablesFromDirectory(const CVMDKGrainDirectory* directory) {
  const uintptr_t d = reinterpret_cast<uintptr_t>(directory);
  // In key order, so that the tables write their pending changes in
  // ascending index as they go.
  for (const auto& entry : entriesOf(d)) m_inner->tables->remove(entry.first);
  // A failure left behind would be thrown at an unrelated directory later created at the same
  // address.
  m_inner->evictionFailures.erase(d);
}

}  // namespace diskform
