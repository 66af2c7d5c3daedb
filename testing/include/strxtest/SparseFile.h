#pragma once
// A sparse file for the tests of files above 4 GiB: holes but for the mark
// "markmark" at each offset given, and the check that a stream of its copy
// reads the marks back.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "basq/Stream.h"

namespace strxtest {

inline void writeSparseFile(const std::string& path, int64_t size, const std::vector<int64_t>& marks) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot make " + path);
  bool ok = ::ftruncate(fd, size) == 0;
  for (int64_t at : marks) ok = ok && ::pwrite(fd, "markmark", 8, at) == 8;
  ok = ::close(fd) == 0 && ok;
  if (!ok) throw std::runtime_error("cannot write " + path);
}

// Each read starts 2 bytes before its mark, so it crosses the mark's start.
inline void expectMarks(basq::IIOStream& in, const std::vector<int64_t>& marks) {
  for (int64_t at : marks) {
    char buf[12] = {};
    const int64_t before = at > 2 ? 2 : 0;
    in.seek(at - before);
    in.read(buf, 8 + before);
    EXPECT_EQ(std::string(buf + before, 8), "markmark") << at;
  }
}

}  // namespace strxtest
