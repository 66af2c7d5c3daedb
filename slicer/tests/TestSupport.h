#pragma once
// Helpers of the disk layout tests: private temp folders, sparse images,
// running the outside tools, and a memory stream that insists on aligned
// transfers like an unbuffered disk handle.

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

// A private temp folder whose entries are named by plain strings.
class TempDir {
 public:
  std::string path(const std::string& name = std::string()) const {
    return name.empty() ? m_dir.path().string() : m_dir.file(name);
  }

 private:
  strxtest::TempDir m_dir;
};

using CommandResult = strxtest::ToolResult;
using strxtest::shellQuote;

// Runs a shell command, returning its exit status and standard output.
inline CommandResult run(const std::string& command) { return strxtest::runTool(command + " 2>/dev/null"); }

inline std::string mustRun(const std::string& command) {
  CommandResult r = run(command);
  if (r.exitCode != 0) throw std::runtime_error("command failed: " + command);
  return r.out;
}

inline bool haveTool(const std::string& tool) { return run("command -v " + tool).exitCode == 0; }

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
