#pragma once
// CDataCache: bytes of one file kept by their file position, for readers
// that fetch ahead or receive more than they asked for. Ranges written
// again replace what was there. CCacheSizeTracker counts the bytes of every
// cache that shares it, so that several caches can keep to one budget.
// Both are guarded by their own locks.

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "basq/Base.h"

namespace basq {

class CCacheSizeTracker : public CBase {
 public:
  int64_t getTotalBytes() const;
  void add(int64_t bytes);

 private:
  mutable std::mutex m_mutex;
  int64_t m_total = 0;
};

class CDataCache : public CBase {
 public:
  // Null: a tracker of its own.
  explicit CDataCache(CCacheSizeTracker* tracker = nullptr);
  CDataCache(const CDataCache&) = delete;
  CDataCache& operator=(const CDataCache&) = delete;
  ~CDataCache() override;

  // Keeps a copy of `length` bytes at `position` (not negative).
  void cacheCopy(int64_t position, const void* data, int64_t length);
  // Copies the cached bytes that follow `position` without a gap, at most
  // `length`; returns their number (0 when the position is not cached).
  int64_t read(int64_t position, void* out, int64_t length) const;
  // Forgets the bytes in [from, to).
  void clearInterval(int64_t from, int64_t to);
  // Keeps at most `limit` bytes of [from, to): those nearest `to` when
  // keepNearEnd, else those nearest `from`.
  void clearIntervalUntilSizeLimit(int64_t from, int64_t to, int64_t limit, bool keepNearEnd);
  // The cached stretches that meet [from, to), clipped to it, in position
  // order; touching runs are joined.
  std::vector<std::pair<int64_t, int64_t>> getCachedRanges(int64_t from, int64_t to) const;
  bool contains(int64_t position) const;
  void clear();
  int64_t getCachedBytes() const;
  P<CCacheSizeTracker> getSizeTracker() const { return m_tracker; }

 private:
  void clearIntervalLocked(int64_t from, int64_t to);
  std::vector<std::pair<int64_t, int64_t>> getCachedRangesLocked(int64_t from, int64_t to) const;

  mutable std::mutex m_mutex;
  P<CCacheSizeTracker> m_tracker;
  // Start position to bytes; the runs never overlap.
  std::map<int64_t, std::vector<unsigned char>> m_runs;
  int64_t m_bytes = 0;
};

}  // namespace basq
