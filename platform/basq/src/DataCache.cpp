#include "basq/DataCache.h"

#include <algorithm>
#include <cstring>

#include "basq/Error.h"

namespace basq {

int64_t CCacheSizeTracker::getTotalBytes() const {
  std::lock_guard lock(m_mutex);
  return m_total;
}

void CCacheSizeTracker::add(int64_t bytes) {
  std::lock_guard lock(m_mutex);
  m_total += bytes;
}

CDataCache::CDataCache(CCacheSizeTracker* tracker) : m_tracker(tracker ? tracker : new CCacheSizeTracker()) {}

CDataCache::~CDataCache() { m_tracker->add(-m_bytes); }

void CDataCache::cacheCopy(int64_t position, const void* data, int64_t length) {
  if (position < 0 || length < 0) throw CInvalidArgError("CDataCache::cacheCopy", "negative position or length");
  if (length == 0) return;
  std::lock_guard lock(m_mutex);
  clearIntervalLocked(position, position + length);
  const auto* bytes = static_cast<const unsigned char*>(data);
  m_runs.emplace(position, std::vector<unsigned char>(bytes, bytes + length));
  m_bytes += length;
  m_tracker->add(length);
}

int64_t CDataCache::read(int64_t position, void* out, int64_t length) const {
  std::lock_guard lock(m_mutex);
  auto* dest = static_cast<unsigned char*>(out);
  int64_t done = 0;
  while (done < length) {
    const int64_t at = position + done;
    auto it = m_runs.upper_bound(at);
    if (it == m_runs.begin()) break;
    --it;
    const int64_t end = it->first + static_cast<int64_t>(it->second.size());
    if (at >= end) break;
    const int64_t n = std::min(length - done, end - at);
    std::memcpy(dest + done, it->second.data() + (at - it->first), static_cast<size_t>(n));
    done += n;
  }
  return done;
}

void CDataCache::clearInterval(int64_t from, int64_t to) {
  std::lock_guard lock(m_mutex);
  clearIntervalLocked(from, to);
}

void CDataCache::clearIntervalLocked(int64_t from, int64_t to) {
  if (to <= from) return;
  auto it = m_runs.upper_bound(from);
  if (it != m_runs.begin()) --it;
  int64_t removed = 0;
  while (it != m_runs.end() && it->first < to) {
    const int64_t start = it->first;
    const int64_t end = start + static_cast<int64_t>(it->second.size());
    if (end <= from) {
      ++it;
      continue;
    }
    std::vector<unsigned char> run = std::move(it->second);
    it = m_runs.erase(it);
    removed += end - start;
    // The parts outside [from, to) stay.
    if (start < from) {
      m_runs.emplace(start, std::vector<unsigned char>(run.begin(), run.begin() + (from - start)));
      removed -= from - start;
    }
    if (end > to) {
      it = m_runs.emplace(to, std::vector<unsigned char>(run.begin() + (to - start), run.end())).first;
      removed -= end - to;
      ++it;
    }
  }
  m_bytes -= removed;
  m_tracker->add(-removed);
}

std::vector<std::pair<int64_t, int64_t>> CDataCache::getCachedRanges(int64_t from, int64_t to) const {
  std::lock_guard lock(m_mutex);
  return getCachedRangesLocked(from, to);
}

std::vector<std::pair<int64_t, int64_t>> CDataCache::getCachedRangesLocked(int64_t from, int64_t to) const {
  std::vector<std::pair<int64_t, int64_t>> out;
  if (to <= from) return out;
  auto it = m_runs.upper_bound(from);
  if (it != m_runs.begin()) --it;
  for (; it != m_runs.end() && it->first < to; ++it) {
    const int64_t start = std::max(from, it->first);
    const int64_t end = std::min(to, it->first + static_cast<int64_t>(it->second.size()));
    if (end <= start) continue;
    if (!out.empty() && out.back().second == start)
      out.back().second = end;
    else
      out.emplace_back(start, end);
  }
  return out;
}

bool CDataCache::contains(int64_t position) const {
  std::lock_guard lock(m_mutex);
  return !getCachedRangesLocked(position, position + 1).empty();
}

void CDataCache::clearIntervalUntilSizeLimit(int64_t from, int64_t to, int64_t limit, bool keepNearEnd) {
  std::lock_guard lock(m_mutex);
  auto ranges = getCachedRangesLocked(from, to);
  int64_t kept = 0;
  if (keepNearEnd) {
    for (auto it = ranges.rbegin(); it != ranges.rend(); ++it) {
      const int64_t n = it->second - it->first;
      if (kept + n > limit) {
        clearIntervalLocked(from, it->second - (limit - kept));
        return;
      }
      kept += n;
    }
  } else {
    for (const auto& r : ranges) {
      const int64_t n = r.second - r.first;
      if (kept + n > limit) {
        clearIntervalLocked(r.first + (limit - kept), to);
        return;
      }
      kept += n;
    }
  }
}

void CDataCache::clear() {
  std::lock_guard lock(m_mutex);
  m_tracker->add(-m_bytes);
  m_runs.clear();
  m_bytes = 0;
}

int64_t CDataCache::getCachedBytes() const {
  std::lock_guard lock(m_mutex);
  return m_bytes;
}

}  // namespace basq
