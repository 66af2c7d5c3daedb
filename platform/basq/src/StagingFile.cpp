#include "basq/StagingFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "FileErrors.h"
#include "basq/Files.h"

namespace basq {

using detail::throwFileError;

namespace {

// Tries before giving up on making a staging file that keeps its name.
constexpr int kCreateTries = 16;

void splitHost(const std::string& host, std::string& folder, std::string& name) {
  const size_t slash = host.rfind('/');
  if (slash == std::string::npos || slash + 1 == host.size())
    throwFileError(EINVAL, "Not a file path", String(host), true);
  folder = slash == 0 ? "/" : host.substr(0, slash);
  name = host.substr(slash + 1);
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether entry (in folder) is still the file fd has open.
bool stillNamed(int folder, const std::string& entry, int fd) {
  struct stat byFD {}, byName {};
  return ::fstat(fd, &byFD) == 0 && ::fstatat(folder, entry.c_str(), &byName, AT_SYMLINK_NOFOLLOW) == 0 &&
         sameFile(byFD, byName);
}

// Removes entry when it is a plain file no writer holds; true when removed.
bool removeUnheld(int folder, const std::string& entry) {
  // A link is no writer's file: it goes, never what it points at.
  struct stat link {};
  if (::fstatat(folder, entry.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode))
    return ::unlinkat(folder, entry.c_str(), 0) == 0;
  const int fd = ::openat(folder, entry.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  bool removed = false;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
      stillNamed(folder, entry, fd))
    removed = ::unlinkat(folder, entry.c_str(), 0) == 0;
  ::close(fd);
  return removed;
}

void removeStaleStagingFiles(int folder, const std::string& targetName) {
  const int listing = ::dup(folder);
  if (listing < 0) return;
  DIR* dir = ::fdopendir(listing);
  if (!dir) {
    ::close(listing);
    return;
  }
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir))
    if (CStagingFile::isStagingNameOf(e->d_name, targetName)) names.emplace_back(e->d_name);
  ::closedir(dir);
  for (const std::string& n : names) removeUnheld(folder, n);
}

}  // namespace

bool CStagingFile::isStagingNameOf(const std::string& entry, const std::string& targetName) {
  const std::string head = "." + targetName + ".~";
  if (entry.size() < head.size() + 4 || entry.compare(0, head.size(), head) != 0) return false;
  if (entry.compare(entry.size() - 4, 4, ".tmp") != 0) return false;
  const size_t digits = entry.size() - head.size() - 4;
  if (digits != 12 && digits != 16) return false;
  return std::all_of(entry.begin() + long(head.size()), entry.end() - 4,
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

CStagingFile::CStagingFile(const std::string& hostTarget, int mode, const std::string& hostStaging,
                           const FolderCheck& checkFolder)
    : m_hostTarget(hostTarget), m_mode(mode) {
  std::string targetFolder, targetName, stagingName;
  splitHost(hostTarget, targetFolder, targetName);
  if (hostStaging.empty()) {
    m_hostFolder = targetFolder;
  } else {
    splitHost(hostStaging, m_hostFolder, stagingName);
  }
  m_folder = ::open(m_hostFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (m_folder < 0) throwFileError(errno, "Cannot open the folder", String(m_hostFolder), true);
  try {
    if (checkFolder) checkFolder(m_folder, m_hostFolder);
    if (hostStaging.empty()) {
      removeStaleStagingFiles(m_folder, targetName);
      create(targetName, false);
    } else {
      create(stagingName, true);
    }
  } catch (...) {
    ::close(m_folder);
    m_folder = -1;
    throw;
  }
}

void CStagingFile::create(const std::string& name, bool explicitName) {
  int lastError = 0;
  for (int attempt = 0; attempt < kCreateTries; ++attempt) {
    const std::string entry = explicitName ? name : "." + name + ".~" + makeRandomNamePart(16).toUTF8() + ".tmp";
    const int fd = ::openat(m_folder, entry.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, m_mode);
    if (fd < 0) {
      lastError = errno;
      if (lastError != EEXIST) break;
      // A killed writer's file at a given staging path goes; a held one is
      // another writer's at work.
      if (explicitName && !removeUnheld(m_folder, entry)) break;
      continue;
    }
    // Blocks only while another writer looks at the file to remove it;
    // when it did, the name is no longer ours.
    if (::flock(fd, LOCK_EX) == 0 && stillNamed(m_folder, entry, fd)) {
      m_fd = fd;
      m_stagingName = entry;
      m_hostStaging = (m_hostFolder == "/" ? "" : m_hostFolder) + "/" + entry;
      return;
    }
    lastError = EEXIST;
    ::close(fd);
  }
  throwFileError(lastError ? lastError : EEXIST, "Cannot create the staging file",
                 String(m_hostFolder + "/" + (explicitName ? name : "." + name + ".~")), true);
}

CStagingFile::~CStagingFile() {
  discard();
  if (m_folder >= 0) ::close(m_folder);
}

void CStagingFile::commit(const std::string& hostTarget) {
  if (m_done) throwFileError(EINVAL, "The staging file is already gone", String(m_hostStaging), true);
  const std::string to = hostTarget.empty() ? m_hostTarget : hostTarget;
  std::string toFolder, toName;
  splitHost(to, toFolder, toName);
  int err = ::fsync(m_fd) != 0 ? errno : 0;
  if (!err) {
    const int rc = toFolder == m_hostFolder ? ::renameat(m_folder, m_stagingName.c_str(), m_folder, toName.c_str())
                                            : ::renameat(m_folder, m_stagingName.c_str(), AT_FDCWD, to.c_str());
    if (rc != 0) err = errno;
  }
  if (err) {
    discard();
    throwFileError(err, "Cannot replace", String(to), true);
  }
  m_done = true;
  ::close(m_fd);  // the lock ends only now that the name is the target's
  m_fd = -1;
  if (toFolder == m_hostFolder) {
    ::fsync(m_folder);
  } else {
    const int folder = ::open(toFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
      ::fsync(folder);
      ::close(folder);
    }
  }
}

void CStagingFile::discard() noexcept {
  if (m_done) return;
  m_done = true;
  if (m_fd >= 0) {
    // Still held, so no other writer removes a file of this name meanwhile.
    if (stillNamed(m_folder, m_stagingName, m_fd)) ::unlinkat(m_folder, m_stagingName.c_str(), 0);
    ::close(m_fd);
    m_fd = -1;
  }
}

}  // namespace basq
