/*
 * Does the work for overlong host paths in the constructor, so that the other methods only hand
 * out the resulting handle and name, or the errno of the open that failed.
 */
#include "HostAt.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>

namespace basq::detail {

CHostAt::CHostAt(const std::string& host) : m_name(host) {
  if (host.size() < PATH_MAX) return;
  std::string rest = host;
  while (rest.size() > 1 && rest.back() == '/') rest.pop_back();
  size_t last = rest.rfind('/');
  std::string folder = last == std::string::npos ? std::string() : rest.substr(0, last == 0 ? 1 : last);
  m_name = last == std::string::npos ? rest : rest.substr(last + 1);
  if (folder.empty()) return;
  // The folder in pieces the host takes whole, each opened from the one before;
  // links on the way are followed, as the host follows them in a path.
  size_t at = 0;
  while (at < folder.size()) {
    size_t end = folder.size();
    if (end - at >= PATH_MAX) {
      // Cutting at a slash no later than this keeps the piece below the limit: with a PATH_MAX of
      // 4096 it has at most 4095 bytes.
      end = folder.rfind('/', at + PATH_MAX - 1);
      if (end == std::string::npos || end <= at) end = folder.find('/', at + 1);
      if (end == std::string::npos) end = folder.size();
    }
    const std::string piece = end == 0 ? std::string("/") : folder.substr(at, end - at);
    const int next = ::openat(m_dir, piece.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int err = errno;
    // AT_FDCWD is a marker and not an open descriptor, so it must not be closed.
    if (m_dir != AT_FDCWD) ::close(m_dir);
    if (next < 0) {
      m_dir = AT_FDCWD;
      m_error = err;
      return;
    }
    m_dir = next;
    at = end;
    while (at < folder.size() && folder[at] == '/') ++at;
  }
}

CHostAt::~CHostAt() {
  if (m_dir != AT_FDCWD) ::close(m_dir);
}

bool CHostAt::ok() const {
  if (m_error) errno = m_error;
  return m_error == 0;
}

std::string CHostAt::path() const {
  if (m_dir == AT_FDCWD) return m_name;
  // Linux leads this proc entry to the open folder, so the path works only while this object
  // lives.
  return "/proc/self/fd/" + std::to_string(m_dir) + "/" + m_name;
}

}  // namespace basq::detail
