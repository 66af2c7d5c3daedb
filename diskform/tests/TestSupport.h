/*
 * Converts test data between files, byte vectors, strings and stream buffers, and supplies two
 * streams to run the formats over. The file stream keeps its own position and passes it to every
 * pread and pwrite, so the descriptor's offset plays no part; its other read and write methods go
 * through readLax or write, where the position advances. The memory stream does its bookkeeping
 * before handing a write to its base class.
 */
#pragma once
// Helpers for the diskform tests: a plain file stream over POSIX calls and a
// memory stream that fails on demand. Temp folders and outside tools come
// from strxtest.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "basq/Stream.h"
#include "basq/URI.h"
#include "strxtest/RunTool.h"
#include "strxtest/TempDir.h"

namespace difftest {

using strxtest::requireTool;
using strxtest::TempDir;

inline constexpr auto kRead = basq::IIOStream::accessRead;
inline constexpr auto kReadWrite = basq::IIOStream::accessReadWrite;
// The grain size the tests make their extents with (128 sectors).
inline constexpr int64_t kGrain = 65536;

// A path of this machine as the stand-in's drive C: sees it.
inline basq::CURI uriOf(const std::string& hostPath) { return basq::CURI(basq::String("C:" + hostPath)); }

// Runs a shell command; stdout and stderr together.
inline strxtest::ToolResult runCommand(const std::string& command) { return strxtest::runTool(command + " 2>&1"); }

// The code of the CIOError that f throws, or -100 when it throws none.
inline int64_t ioErrorCode(const std::function<void()>& f) {
  // Other exception types pass through to the test; -100 thus means that f returned normally.
  try {
    f();
  } catch (const basq::CIOError& e) {
    return e.getCode();
  }
  return -100;
}

inline std::vector<unsigned char> readFileBytes(const std::string& path) {
  if (!std::filesystem::exists(path)) return {};
  const std::string bytes = strxtest::readFile(path);
  return std::vector<unsigned char>(bytes.begin(), bytes.end());
}

inline void writeFileBytes(const std::string& path, const void* data, size_t n) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(static_cast<const char*>(data), std::streamsize(n));
}

inline basq::TBuffer<unsigned char> toBuffer(const std::vector<unsigned char>& v) {
  return basq::TBuffer<unsigned char>(v.data(), v.size());
}
inline basq::TBuffer<unsigned char> toBuffer(const std::string& s) {
  return basq::TBuffer<unsigned char>(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}
inline std::string toText(const basq::TBuffer<unsigned char>& b) {
  return std::string(reinterpret_cast<const char*>(b.getData()), b.getUsed());
}

// A read-write stream over a file, enough for the formats under test.
class CPosixFileStream : public basq::CBase, public virtual basq::IIOStream {
 public:
  explicit CPosixFileStream(const std::string& path, bool create = true) : m_path(path) {
    // Neither O_TRUNC nor O_EXCL is given, so an existing file keeps its contents; with create
    // false a missing file ends in openFailed.
    m_fd = ::open(path.c_str(), O_RDWR | (create ? O_CREAT : 0), 0644);
    if (m_fd < 0) throw basq::CIOError(basq::CIOError::openFailed, basq::String("open failed: ") + path.c_str());
  }
  ~CPosixFileStream() override { close(); }

  int64_t getLength() override {
    struct stat st;
    fstat(m_fd, &st);
    return st.st_size;
  }
  int64_t getPosition() override { return m_pos; }
  basq::CURI getURI() override { return basq::CURI(basq::String(m_path)); }
  void seek(int64_t position) override {
    if (position < 0) throw basq::CIOError(basq::CIOError::badSeek, "negative seek");
    // Positions past the end are accepted: reading there yields nothing, and writing there leaves
    // a gap that reads as zeros.
    m_pos = position;
  }
  basq::P<basq::IStreamLock> lockRange(int64_t, int64_t, LockType) override {
    throw basq::CIOError(basq::CIOError::lockNotSupported);
  }
  void close() override {
    if (m_fd >= 0) ::close(m_fd);
    // The -1 turns a second close into a no-op, which matters since the destructor closes again
    // after an explicit call.
    m_fd = -1;
  }
  void read(void* buffer, int64_t count) override {
    // On a short read the position has already moved past the bytes that were obtained.
    if (readLax(buffer, count) != count) throw basq::CIOError(basq::CIOError::unexpectedEndOfData, "short read");
  }
  int64_t readLax(void* buffer, int64_t count) override {
    int64_t done = 0;
    while (done < count) {
      // One pread may return fewer bytes than asked, hence the loop. With 10 bytes in the file and
      // m_pos 8, a count of 4 gets 2 bytes, then 0 at the end, so 2 is returned and m_pos becomes
      // 10.
      ssize_t n = ::pread(m_fd, static_cast<char*>(buffer) + done, size_t(count - done), m_pos + done);
      if (n <= 0) break;
      done += n;
    }
    m_pos += done;
    return done;
  }
  int64_t readAvailable(void* buffer, int64_t count) override { return readLax(buffer, count); }
  bool waitReadable(basq::CTimeSpan) override { return true; }
  bool isEndOfStream() override { return m_pos >= getLength(); }
  bool isEndOfStream_NonBlocking() override { return isEndOfStream(); }
  void write(const void* data, int64_t count, basq::IWriteBarrier* = nullptr) override {
    int64_t done = 0;
    while (done < count) {
      ssize_t n = ::pwrite(m_fd, static_cast<const char*>(data) + done, size_t(count - done), m_pos + done);
      // m_pos has not moved yet at this point, even when earlier passes have written part of the
      // data.
      if (n <= 0) throw basq::CIOError(basq::CIOError::writeError, "write failed");
      done += n;
    }
    m_pos += done;
  }
  void writeKeepBuffer(const basq::TConstBufferSlice<unsigned char>& s, basq::IWriteBarrier* b = nullptr) override {
    write(s.getData(), int64_t(s.getLength()), b);
  }
  basq::P<basq::IWriteBarrier> createWriteBarrier(basq::IWriteBarrier* = nullptr) override {
    return new basq::CDummyWriteBarrier;
  }
  void flush() override { ::fsync(m_fd); }
  void setLength(int64_t length) override {
    // m_pos is left alone, so after shrinking it may lie beyond the end, which isEndOfStream
    // covers with >=.
    if (::ftruncate(m_fd, length) != 0) throw basq::CIOError(basq::CIOError::writeError, "truncate failed");
  }

 private:
  std::string m_path;
  int m_fd = -1;
  int64_t m_pos = 0;
};

// A memory stream that counts writes and can be told to fail them.
class CFaultyBufferStream : public basq::CBufferStream {
 public:
  bool failWrites = false;
  int writeCount = 0;
  std::vector<int64_t> writePositions;
  void write(const void* data, int64_t count, basq::IWriteBarrier* barrier = nullptr) override {
    // Tested first, so a refused write is neither counted nor recorded and leaves the buffer as it
    // was.
    if (failWrites) throw basq::CIOError(basq::CIOError::writeError, "injected write failure");
    ++writeCount;
    // Taken before the base class writes, since that moves the position: this is where the write
    // starts.
    writePositions.push_back(getPosition());
    basq::CBufferStream::write(data, count, barrier);
  }
};

}  // namespace difftest
