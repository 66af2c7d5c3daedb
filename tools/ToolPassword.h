#pragma once
// The storage password of the small programs: $STRX_PASSWORD, else the
// "password=" line of strx-tools.ini beside the program, which must be
// closed to other users. Never an argument: other users see a process's
// arguments. None ships: a storage is made only with a password its user
// chose.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

namespace strxtools {

inline std::filesystem::path settingsFile() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "strx-tools.ini";
}

// The value of a "KEY=" line of strx-tools.ini, if there is one. A file
// that other users may read or change is refused.
inline std::optional<std::string> settingsValue(const std::string& key) {
  const std::string file = settingsFile().string();
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  struct stat st {};
  if (fd >= 0 && ::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) {
    ::close(fd);
    // Another user could read the password, or write one of theirs.
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    throw std::runtime_error("The storage password of " + file + " is not used: other users may read or change the file (mode " +
                             mode + "); make it the user's alone (chmod 600) or set STRX_PASSWORD");
  }
  std::string text;
  if (fd >= 0) {
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(n));
    ::close(fd);
  }
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  return std::nullopt;
}

inline std::string storagePassword() {
  if (const char* p = std::getenv("STRX_PASSWORD"); p && *p) return p;
  if (std::optional<std::string> p = settingsValue("password")) return *p;
  throw std::runtime_error("no storage password: set STRX_PASSWORD to the storage's password (a new storage is made "
                           "with it), or write a line \"password=...\" into " + settingsFile().string() + " (chmod 600)");
}

}  // namespace strxtools
