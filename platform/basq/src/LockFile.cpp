#include "basq/LockFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "FileErrors.h"
#include "basq/Error.h"
#include "basq/LocalFileSystem.h"
#include "basq/RemoteLock.h"
#include "basq/SMBFileSystem.h"

namespace basq {

using detail::hostOf;
using detail::throwFileError;

CLockFile::CLockFile(const TPathImpl<CWindowsPathTraits>& path, LockType type, bool wait, bool deleteWhenReleased)
    : m_path(path), m_type(type), m_delete(deleteWhenReleased) {
  if (type != lockTypeRead && type != lockTypeWrite)
    throw CInvalidArgError("CLockFile::CLockFile", "Unknown lock type", CProps{{"type", toString(static_cast<int>(type))}});
  m_host = hostOf(path);
  acquire(wait);
}

void CLockFile::acquire(bool wait) {
  for (;;) {
    int fd = ::open(m_host.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) throwFileError(errno, "Cannot open the lock file", m_path.toString(), true);
    int op = (m_type == lockTypeWrite ? LOCK_EX : LOCK_SH) | (wait ? 0 : LOCK_NB);
    int rc;
    while ((rc = ::flock(fd, op)) != 0 && errno == EINTR) {
    }
    // A last holder letting go takes the lock to itself for a moment to
    // remove the file: that is no holder, so a refused lock is asked again
    // a few times before it counts as held.
    for (int tries = 0; rc != 0 && errno == EWOULDBLOCK && !wait && tries < 20; ++tries) {
      ::usleep(1000);
      while ((rc = ::flock(fd, op)) != 0 && errno == EINTR) {
      }
    }
    if (rc != 0) {
      int err = errno;
      ::close(fd);
      if (err == EWOULDBLOCK)
        throw CLockFileError("The lock file is held by someone else", CProps{{"path", m_path.toString()}});
      throwFileError(err, "Cannot lock", m_path.toString());
    }
    // The file may have been removed by its last holder between our open
    // and our lock; then the lock guards nothing and we start again.
    struct stat held {}, now {};
    if (::fstat(fd, &held) == 0 && ::stat(m_host.c_str(), &now) == 0 && held.st_ino == now.st_ino &&
        held.st_dev == now.st_dev) {
      m_fd = fd;
      return;
    }
    ::close(fd);
  }
}

void CLockFile::unlock() noexcept {
  m_held = nullptr;
  if (m_fd < 0) return;
  // Only a holder that can have the lock to itself may remove the file.
  if (m_delete && ::flock(m_fd, LOCK_EX | LOCK_NB) == 0) ::unlink(m_host.c_str());
  ::close(m_fd);
  m_fd = -1;
}

CLockFile::~CLockFile() { unlock(); }

void CLockFile::checkHeld(bool askServer) const {
  if (auto* remote = dynamic_cast<CRemoteLockHold*>(m_held.get())) remote->check(askServer);
}

String CLockFile::getHolderToken() const {
  if (auto* remote = dynamic_cast<CRemoteLockHold*>(m_held.get())) return remote->getToken();
  return String();
}

// On a file system other than the local one (a share's too) there is no
// lock to take. A hub is looked through: a local folder reached by way of
// one is locked as any other, or two writers of one storage would both go
// on.
CLockFile::CLockFile(IFileSystem* fileSystem, const CURI& uri, LockType type, bool wait, bool deleteWhenReleased)
    : m_type(type), m_delete(deleteWhenReleased) {
  P<IFileSystem> served;
  if (auto* hub = dynamic_cast<CFileSystemHub*>(fileSystem)) fileSystem = (served = hub->getFileSystemForURI(uri)).get();
  if ((dynamic_cast<CFileSystem*>(fileSystem) || !fileSystem) && !(fileSystem && uri.isNetworkFileURI())) {
    m_path = CFileSystem::pathOf(uri);
    m_host = toHostPath(m_path);
    acquire(wait);
    return;
  }
  fileSystem->ensureFileExists(uri);
}

// A folder of this machine is locked as above whatever file system reaches
// it: a double that stands for one must not make a server's lock there.
P<CLockFile> CLockFile::holdEverywhere(IFileSystem* fileSystem, const CURI& uri) {
  if (!fileSystem || (uri.isFileURI() && !uri.isNetworkFileURI())) return new CLockFile(fileSystem, uri, lockTypeWrite);
  P<IFileSystem> served;
  if (auto* hub = dynamic_cast<CFileSystemHub*>(fileSystem)) fileSystem = (served = hub->getFileSystemForURI(uri)).get();
  auto* local = dynamic_cast<CFileSystem*>(fileSystem);
  P<CLockFile> lock(new CLockFile());
  if (local) {
    lock->m_path = uri.toFilePath();
    lock->m_held = local->getShares()->holdExclusively(uri);
  } else {
    lock->m_held = holdRemoteLock(fileSystem, uri);
  }
  return lock;
}

}  // namespace basq
