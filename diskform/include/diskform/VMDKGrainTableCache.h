#pragma once
// A most-recently-used cache of grain tables, keyed by grain directory and
// table index, shared by the extents of a disk and of its parent chain.
//
// The cache holds one reference to each table; a table writes its changes
// when its last reference goes, so eviction, removal and clear are when
// changed tables reach the file unless flushed before. A write that fails
// while a table is evicted is kept and thrown by the next flush of that
// directory, so no lost change goes unreported. Copies of the cache object
// share one inner cache. One thread at a time.

#include <cstdint>
#include <map>

#include "basq/Base.h"
#include "basq/Error.h"
#include "basq/MostRecentlyUsedCache.h"
#include "diskform/VMDKGrainTable.h"

namespace diskform {

class CVMDKGrainDirectory;

class CVMDKGrainTableCache : public basq::CBase {
 public:
  struct CKey {
    uintptr_t directory;  // the directory's address; it removes its keys before it goes
    int64_t tableIndex;
    auto operator<=>(const CKey&) const = default;
  };

  // 1024 tables of 512 grains (32 GiB of 64 KiB grains) in memory: 2 MiB of tables.
  explicit CVMDKGrainTableCache(int limit = 1024);
  CVMDKGrainTableCache(const CVMDKGrainTableCache& o) : basq::CBase(o), m_inner(o.m_inner) {}
  CVMDKGrainTableCache& operator=(const CVMDKGrainTableCache& o) {
    m_inner = o.m_inner;
    return *this;
  }

  // Null when absent; a hit becomes the most recently used.
  basq::P<CVMDKGrainTable> getCachedTable(const CVMDKGrainDirectory* directory, int64_t tableIndex);
  // Inserts or replaces; the key becomes the most recently used. A new key
  // may evict the least recently used tables, replacing never does.
  void setCachedTable(const CVMDKGrainDirectory* directory, int64_t tableIndex, CVMDKGrainTable* table);
  bool hasCachedTable(const CVMDKGrainDirectory* directory, int64_t tableIndex) const;
  int getCachedTableCount() const;
  int getLimit() const;

  void enforceLimit();
  void setAutoEnforceLimit(bool on);
  void clear();

  // Writes the directory's changed tables in ascending index, then throws
  // the first write failure kept from an eviction of its tables, if any.
  void flushCachedTablesFromDirectoryToStream(const CVMDKGrainDirectory* directory);
  // Drops the directory's tables (each writes pending changes as it goes)
  // and forgets failures kept for it.
  void removeCachedTablesFromDirectory(const CVMDKGrainDirectory* directory);

 private:
  using CTables = basq::TMostRecentlyUsedCache<CKey, CVMDKGrainTable>;
  struct CInner : public basq::CBase {
    explicit CInner(int limit) : tables(new CTables(limit, false)) {}
    // Evicts by hand, so that evicted tables are written where a failure
    // can be kept.
    basq::P<CTables> tables;
    bool autoEnforceLimit = true;
    std::map<uintptr_t, basq::P<basq::CError>> evictionFailures;
  };
  // The directory's tables in ascending table index.
  std::vector<CTables::Entry> entriesOf(uintptr_t directory) const;
  static CKey makeKey(const CVMDKGrainDirectory* d, int64_t i) { return CKey{reinterpret_cast<uintptr_t>(d), i}; }

  basq::P<CInner> m_inner;
};

}  // namespace diskform
