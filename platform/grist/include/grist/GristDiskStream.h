#pragma once
// Reading streams over an open disk, all of the disk's size: the plain one
// keeps the grain it is in; the cached one the last grains it read; the
// read-ahead one reads the grains after the position on threads of its own,
// a given count in flight, while reads go forward.

#include <future>
#include <map>
#include <mutex>

#include "basq/Stream.h"
#include "grist/GristDisk.h"

namespace grist {

class CGristDiskStream : public basq::CBase, public virtual basq::IInStream {
 public:
  explicit CGristDiskStream(CGristDisk* disk);

  int64_t getLength() override { return m_disk->getSize(); }
  int64_t getPosition() override { return m_position; }
  basq::CURI getURI() override { return m_disk->getFolder(); }
  void seek(int64_t position) override;
  basq::P<basq::IStreamLock> lockRange(int64_t start, int64_t length, LockType type) override;
  void close() override {}
  // Reads the whole count or throws basq::CIOError past the end.
  void read(void* buffer, int64_t count) override;
  int64_t readLax(void* buffer, int64_t count) override;
  int64_t readAvailable(void* buffer, int64_t count) override { return readLax(buffer, count); }
  bool waitReadable(basq::CTimeSpan) override { return true; }
  bool isEndOfStream() override { return m_position >= getLength(); }
  bool isEndOfStream_NonBlocking() override { return isEndOfStream(); }

 protected:
  // The grain's data, grain size bytes.
  virtual basq::PC<Bytes> getGrain(int64_t index);
  basq::PC<Bytes> loadGrain(int64_t index);
  basq::P<CGristDisk> m_disk;
  int64_t m_position = 0;

 private:
  int64_t m_lastIndex = -1;
  basq::PC<Bytes> m_last;
};

class CGristDiskStreamWithCache : public CGristDiskStream {
 public:
  explicit CGristDiskStreamWithCache(CGristDisk* disk, int grainCount = 16);

 protected:
  basq::PC<Bytes> getGrain(int64_t index) override;

 private:
  int m_capacity;
  std::map<int64_t, std::pair<uint64_t, basq::PC<Bytes>>> m_cache;  // index -> (last use, data)
  uint64_t m_clock = 0;
};

class CGristDiskStreamWithParallelReadAhead : public CGristDiskStream {
 public:
  CGristDiskStreamWithParallelReadAhead(CGristDisk* disk, int readsInFlight);
  ~CGristDiskStreamWithParallelReadAhead() override;

 protected:
  basq::PC<Bytes> getGrain(int64_t index) override;

 private:
  int m_inFlight;
  std::map<int64_t, std::future<basq::PC<Bytes>>> m_pending;
};

}  // namespace grist
