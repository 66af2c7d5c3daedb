#include "lampwick/FileUtil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace Lampwick::Main {

namespace {

[[noreturn]] void fail(const std::string& what, const std::string& path) {
  throw std::system_error(errno, std::generic_category(), what + " " + path);
}

void writeAll(int fd, const std::string& text, const std::string& path) {
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = errno;
      ::close(fd);
      errno = err;
      fail("cannot write", path);
    }
    done += static_cast<size_t>(n);
  }
}

// Root writing a file of another user's: the owner of the file it replaces,
// else of its folder.
void keepOwner(int fd, const std::string& path) {
  if (::geteuid() != 0) return;
  struct stat st {};
  const std::string folder = std::filesystem::path(path).parent_path().string();
  if (::stat(path.c_str(), &st) != 0 && ::stat(folder.empty() ? "." : folder.c_str(), &st) != 0) return;
  if (st.st_uid != 0 && ::fchown(fd, st.st_uid, st.st_gid) != 0) fail("cannot hand over", path);
}

}  // namespace

bool FileUtil::FileExistsAndIsNotEmpty(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

void FileUtil::WriteTextFileAtomic(const std::string& path, const std::string& text) {
  const std::string temp = path + ".tmp";
  ::unlink(temp.c_str());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) fail("cannot create", temp);
  try {
    keepOwner(fd, path);
  } catch (...) {
    ::close(fd);
    ::unlink(temp.c_str());
    throw;
  }
  writeAll(fd, text, temp);
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    ::unlink(temp.c_str());
    fail("cannot write", temp);
  }
  struct stat st {};
  const bool exists = ::lstat(path.c_str(), &st) == 0;
  // Over an existing file in one step; a new one only if nobody made it
  // meanwhile (link refuses to overwrite).
  const int moved = exists ? std::rename(temp.c_str(), path.c_str()) : ::link(temp.c_str(), path.c_str());
  const int err = errno;
  ::unlink(temp.c_str());
  if (moved != 0) {
    errno = err;
    fail("cannot move the text into", path);
  }
  const std::string folder = std::filesystem::path(path).parent_path().string();
  const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

void FileUtil::WriteTextFile(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) fail("cannot open", path);
  writeAll(fd, text, path);
  if (::close(fd) != 0) fail("cannot write", path);
}

std::string FileUtil::ReadTextFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("cannot open", path);
  std::string text;
  // Chosen: the files read here are a few lines; any size works.
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  const int err = errno;
  ::close(fd);
  if (n < 0) {
    errno = err;
    fail("cannot read", path);
  }
  return text;
}

}  // namespace Lampwick::Main
