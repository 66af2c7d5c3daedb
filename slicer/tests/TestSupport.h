#pragma once
// Helpers of the disk layout tests: sparse images, file bytes at offsets,
// and a memory stream that insists on aligned transfers like an unbuffered
// disk handle. Temp folders and outside tools come from strxtest.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "basq/Error.h"
#include "basq/Stream.h"
#include "strxtest/RunTool.h"
#include "strxtest/TempDir.h"

namespace slicer_test {

using strxtest::requireTool;
using strxtest::mustRunTool;
using strxtest::runTool;
using strxtest::shellQuote;
using strxtest::TempDir;

// A sparse file of the given size.
inline void makeSparseFile(const std::string& path, int64_t size) {
  const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
  if (fd < 0 || ::ftruncate(fd, size) != 0) throw std::runtime_error("cannot create " + path);
  ::close(fd);
}

inline std::vector<unsigned char> readFileBytes(const std::string& path, int64_t offset, size_t n) {
  std::vector<unsigned char> v(n);
  std::ifstream in(path, std::ios::binary);
  in.seekg(offset);
  in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(n));
  return v;
}

inline void writeFileBytes(const std::string& path, int64_t offset, const void* data, size_t n) {
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(offset);
  f.write(static_cast<const char*>(data), static_cast<std::streamsize>(n));
}

// A memory stream that reports an alignment and refuses transfers off it.
class AlignedBufferStream : public basq::CBufferStream, public virtual basq::IAlignedStreamBase {
 public:
  explicit AlignedBufferStream(int64_t align, basq::TBuffer<unsigned char>* buffer = nullptr)
      : basq::CBufferStream(buffer), m_align(align) {}
  CAlignInfo getAlignInfo() override { return {m_align, m_align}; }
  void read(void* buffer, int64_t count) override {
    if (getPosition() % m_align || count % m_align)
      throw basq::CIOError(basq::CIOError::notAligned, "unaligned read");
    if (reinterpret_cast<uintptr_t>(buffer) % m_align)
      throw basq::CIOError(basq::CIOError::notAligned, "unaligned buffer");
    reads.push_back(count);
    basq::CBufferStream::read(buffer, count);
  }
  std::vector<int64_t> reads;

 private:
  int64_t m_align;
};

}  // namespace slicer_test
