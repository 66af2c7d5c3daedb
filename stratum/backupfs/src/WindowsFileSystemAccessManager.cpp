#include "strx/WindowsFileSystemAccessManager.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "basq/Error.h"

namespace strx {

namespace {

// Works on descriptors opened without following links, so an entry that is
// swapped for a link while we walk is never acted on through it.
class CRepair {
 public:
  explicit CRepair(const basq::CTime& deadline) : m_deadline(deadline) {}

  void repairFolder(int parentFd, const std::string& name, const std::string& shownPath, int depth) {
    if (timeUp()) return;
    const int fd = ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ELOOP || errno == ENOTDIR) return;  // a link or no longer a folder
      throw basq::CFileSystemError(basq::CFileSystemError::problemFromErrno(errno, false), basq::String::fromUTF8(shownPath));
    }
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    repairEntry(fd, true, shownPath);
    if (depth == 0) return;
    const int listFd = ::dup(fd);
    DIR* dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (!dir) {
      if (listFd >= 0) ::close(listFd);
      throw basq::CFileSystemError(basq::CFileSystemError::problemFromErrno(errno, false), basq::String::fromUTF8(shownPath));
    }
    struct DirCloser {
      DIR* d;
      ~DirCloser() { ::closedir(d); }
    } dirCloser{dir};
    while (dirent* e = ::readdir(dir)) {
      const std::string child = e->d_name;
      if (child == "." || child == "..") continue;
      if (timeUp()) return;
      struct stat st {};
      if (::fstatat(fd, child.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        repairFolder(fd, child, shownPath + "/" + child, depth < 0 ? -1 : depth - 1);
      } else if (S_ISREG(st.st_mode)) {
        const int fileFd = ::openat(fd, child.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fileFd < 0) continue;
        struct FileCloser {
          int fd;
          ~FileCloser() { ::close(fd); }
        } fileCloser{fileFd};
        repairEntry(fileFd, false, shownPath + "/" + child);
      }
      // links, devices and sockets are passed over
    }
  }

  int64_t changed() const { return m_changed; }

 private:
  bool timeUp() const { return m_deadline.isValid() && basq::CTime::now() > m_deadline; }

  void repairEntry(int fd, bool folder, const std::string& shownPath) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return;
    bool changed = false;
    const uid_t me = ::geteuid();
    if (st.st_uid != me && me == 0) {
      if (::fchown(fd, me, static_cast<gid_t>(-1)) != 0)
        throw basq::CFileSystemError(basq::CFileSystemError::problemFromErrno(errno, true), basq::String::fromUTF8(shownPath));
      changed = true;
    }
    const mode_t wanted = S_IRUSR | S_IWUSR | (folder ? S_IXUSR : 0);
    // Ownership changes clear set-id bits; keep only permission bits, add the owner's.
    const mode_t mode = (st.st_mode & 07777 & ~static_cast<mode_t>(S_ISUID | S_ISGID)) | wanted;
    if ((st.st_mode & 07777) != mode) {
      if (::fchmod(fd, mode) != 0)
        throw basq::CFileSystemError(basq::CFileSystemError::problemFromErrno(errno, true), basq::String::fromUTF8(shownPath));
      changed = true;
    }
    if (changed) ++m_changed;
  }

  basq::CTime m_deadline;
  int64_t m_changed = 0;
};

}  // namespace

basq::String CWindowsFileSystemAccessManager::getDefaultRegKeyPath() {
  return "SOFTWARE\\Backup\\PermissionFixes";
}

CWindowsFileSystemAccessManager::CWindowsFileSystemAccessManager(const basq::String& regKeyPath)
    : m_regKeyPath(regKeyPath) {}

void CWindowsFileSystemAccessManager::undoChangesForUser(const basq::String&) {
  if (m_regKeyPath.isEmpty()) throw basq::CError("No registry key for the granted access rights.");
}

int64_t CWindowsFileSystemAccessManager::forceGrantFolderAccess(const basq::TPathImpl<basq::CWindowsPathTraits>& folder,
                                                               int depth, const basq::CTime& deadline) {
  const std::string host = basq::toHostPath(folder);
  CRepair repair(deadline);
  repair.repairFolder(AT_FDCWD, host, host, depth);
  return repair.changed();
}

}  // namespace strx
