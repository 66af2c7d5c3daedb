/*
 * Presents a disk made of grains as a seekable byte stream. read() goes through readLax(), which
 * splits a request at grain borders and asks getGrain() for one whole grain at a time. The classes
 * differ in how getGrain() finds it: one keeps the last grain, one a bounded cache, one starts the
 * following grains early on other threads. Position and kept grains have no lock, so a stream
 * serves one thread at a time.
 */
#include "grist/GristDiskStream.h"

#include <algorithm>
#include <cstring>

namespace grist {

using basq::CProps;
using basq::PC;

CGristDiskStream::CGristDiskStream(CGristDisk* disk) : m_disk(disk) {
  if (!disk) throw basq::CInvalidArgError("CGristDiskStream constructor", "no disk");
}

void CGristDiskStream::seek(int64_t position) {
  // The end itself is a valid position; readLax() returns 0 there.
  if (position < 0 || position > getLength())
    basq::CStreamHelper::throwError(basq::CIOError::badSeek, getURI(), "seek outside the disk",
                                    CProps{{"position", basq::toString(position)}});
  m_position = position;
}

basq::P<basq::IStreamLock> CGristDiskStream::lockRange(int64_t, int64_t, LockType) {
  throw basq::CNotImplementedError("CGristDiskStream::lockRange");
}

PC<Bytes> CGristDiskStream::loadGrain(int64_t index) {
  basq::P<Bytes> data = new Bytes();
  m_disk->readGrain(index, *data);
  return data;
}

PC<Bytes> CGristDiskStream::getGrain(int64_t index) {
  // The null test covers the first call. If loadGrain() throws, neither member changes, so
  // m_lastIndex still matches m_last.
  if (index != m_lastIndex || !m_last) {
    m_last = loadGrain(index);
    m_lastIndex = index;
  }
  return m_last;
}

int64_t CGristDiskStream::readLax(void* buffer, int64_t count) {
  const int64_t g = m_disk->getGristSize();
  int64_t done = 0;
  auto* out = static_cast<unsigned char*>(buffer);
  while (done < count && m_position < getLength()) {
    const int64_t index = m_position / g, offset = m_position % g;
    // The third bound keeps the outside part of the last grain from the caller. With 4096-byte
    // grains, 4096 bytes from position 8292 become 3996 from grain 2 at offset 100, then 100 from
    // grain 3.
    const int64_t n = std::min({count - done, g - offset, getLength() - m_position});
    PC<Bytes> grain = getGrain(index);
    std::memcpy(out + done, grain->getData() + offset, static_cast<size_t>(n));
    done += n;
    m_position += n;
  }
  return done;
}

void CGristDiskStream::read(void* buffer, int64_t count) {
  if (readLax(buffer, count) != count)
    basq::CStreamHelper::throwError(basq::CIOError::unexpectedEndOfData, getURI(), "read past the end of the disk");
}

CGristDiskStreamWithCache::CGristDiskStreamWithCache(CGristDisk* disk, int grainCount)
    : CGristDiskStream(disk), m_capacity(std::max(1, grainCount)) {}

PC<Bytes> CGristDiskStreamWithCache::getGrain(int64_t index) {
  auto it = m_cache.find(index);
  if (it != m_cache.end()) {
    it->second.first = ++m_clock;
    return it->second.second;
  }
  PC<Bytes> data = loadGrain(index);
  // Evicts the grain unused longest, which has the lowest clock value. Loading comes first, so a
  // failed load costs no cached grain.
  if (int(m_cache.size()) >= m_capacity) {
    auto oldest = std::min_element(m_cache.begin(), m_cache.end(),
                                   [](const auto& a, const auto& b) { return a.second.first < b.second.first; });
    m_cache.erase(oldest);
  }
  m_cache[index] = {++m_clock, data};
  return data;
}

CGristDiskStreamWithParallelReadAhead::CGristDiskStreamWithParallelReadAhead(CGristDisk* disk, int readsInFlight)
    : CGristDiskStream(disk), m_inFlight(std::max(1, readsInFlight)) {}

CGristDiskStreamWithParallelReadAhead::~CGristDiskStreamWithParallelReadAhead() {
  // Waits without get(), so errors of reads that were never asked for are dropped.
  for (auto& [index, f] : m_pending)
    if (f.valid()) f.wait();
}

PC<Bytes> CGristDiskStreamWithParallelReadAhead::getGrain(int64_t index) {
  // Reads behind the position or far ahead of it are dropped; the disk is
  // thread-safe, so each pending read runs on a thread of its own.
  for (auto it = m_pending.begin(); it != m_pending.end();) {
    if (it->first < index || it->first >= index + m_inFlight) {
      it->second.wait();
      it = m_pending.erase(it);
    } else {
      ++it;
    }
  }
  const int64_t count = m_disk->getGrainCount();
  basq::P<CGristDisk> disk = m_disk;
  // index must be below the grain count, which readLax() ensures by stopping at getLength(). With
  // index 5 and 10 in flight, the window is grains 5 to 14, cut at the last grain.
  for (int64_t i = index; i < std::min(count, index + m_inFlight); ++i)
    if (!m_pending.count(i))
      m_pending[i] = std::async(std::launch::async, [disk, i]() -> PC<Bytes> {
        basq::P<Bytes> data = new Bytes();
        disk->readGrain(i, *data);
        return data;
      });
  auto it = m_pending.find(index);
  PC<Bytes> data = it->second.get();  // rethrows the read's error
  m_pending.erase(it);
  return data;
}

}  // namespace grist
