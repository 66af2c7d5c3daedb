#pragma once
// A process's file under /proc as it reads now; empty when the process has
// ended, where a stream would throw on the failed read (ESRCH).

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace basq::detail {

inline std::string readProcessFile(const std::string& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) out.clear();
    if (n <= 0) break;
    out.append(buffer, size_t(n));
  }
  ::close(fd);
  return out;
}

}  // namespace basq::detail
