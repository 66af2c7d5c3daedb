#pragma once
// A stream over a host file or block device with positioned reads and
// writes, aligned to the device's sector size like an unbuffered Windows
// disk handle.

#include <string>

#include "basq/Stream.h"

namespace slicer_test {

class CHostFileStream : public basq::CBase, public virtual basq::IIOStream, public virtual basq::IAlignedStreamBase {
 public:
  // Throws CIOError openFailed when the file cannot be opened. Positions
  // count from `base`; a `limit` of 0 or more caps the length.
  CHostFileStream(const std::string& hostPath, int access, int64_t positionAlign = 1, int64_t base = 0,
                  int64_t limit = -1);
  ~CHostFileStream() override;
  CHostFileStream(const CHostFileStream&) = delete;
  CHostFileStream& operator=(const CHostFileStream&) = delete;

  int64_t getLength() override;
  int64_t getPosition() override { return m_pos; }
  basq::CURI getURI() override { return m_uri; }
  void seek(int64_t position) override;
  basq::P<basq::IStreamLock> lockRange(int64_t, int64_t, LockType) override;
  void close() override;

  void read(void* buffer, int64_t count) override;
  int64_t readLax(void* buffer, int64_t count) override;
  int64_t readAvailable(void* buffer, int64_t count) override { return readLax(buffer, count); }
  bool waitReadable(basq::CTimeSpan) override { return true; }
  bool isEndOfStream() override { return m_pos >= getLength(); }
  bool isEndOfStream_NonBlocking() override { return isEndOfStream(); }

  void write(const void* data, int64_t count, basq::IWriteBarrier* barrier = nullptr) override;
  void writeKeepBuffer(const basq::TConstBufferSlice<unsigned char>& slice,
                       basq::IWriteBarrier* barrier = nullptr) override;
  basq::P<basq::IWriteBarrier> createWriteBarrier(basq::IWriteBarrier* parent = nullptr) override;
  void flush() override;
  void setLength(int64_t length) override;

  CAlignInfo getAlignInfo() override { return {m_align, m_align}; }

 private:
  void checkOpen();
  void checkAligned(int64_t count);
  int m_fd = -1;
  int64_t m_pos = 0;
  int64_t m_align;
  int64_t m_base;
  int64_t m_limit;
  basq::CURI m_uri;
};

}  // namespace slicer_test
