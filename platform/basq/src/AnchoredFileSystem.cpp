/*
 * Works on files below one folder, the anchor, held open by handle. For a URI, reach() checks that
 * it lies below the anchor, walks to its parent without following links, and yields a folder
 * handle plus a last name, on which the *at calls then act. A CHeldFolder keeps one such folder
 * open for repeated work by plain entry name and counts itself in its file system. Its isInPlace()
 * looks whether the folder still stands where it was; once it has said no, createFile,
 * ensureFolder and renameOverFile refuse.
 */
#include "basq/AnchoredFileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <limits.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include "FileErrors.h"
#include "HostAt.h"
#include "RunNow.h"
#include "SubDataStream.h"
#include "basq/FileStream.h"
#include "basq/LocalFileSystem.h"

namespace basq {

using detail::throwFileError;
using WPath = TPathImpl<CWindowsPathTraits>;

// Where an entry was found: the open folder it lies in and its name there. The handle is closed
// here only when owned. A borrowed one belongs to the file system or to a sibling, so this object
// must not outlive its lender.
class CAnchoredFileSystem::CReached {
 public:
  CReached(int dir, bool owned, std::string name, WPath path)
      : m_dir(dir), m_owned(owned), m_name(std::move(name)), m_path(std::move(path)) {}
  // The flag moves with the handle. Were both objects left as owners, the number would be closed
  // twice, and the second close could hit a handle opened in between.
  CReached(CReached&& o) noexcept : m_dir(o.m_dir), m_owned(o.m_owned), m_name(std::move(o.m_name)), m_path(o.m_path) {
    o.m_owned = false;
  }
  CReached(const CReached&) = delete;
  CReached& operator=(const CReached&) = delete;
  CReached& operator=(CReached&&) = delete;
  ~CReached() {
    if (m_owned) ::close(m_dir);
  }
  int dir() const { return m_dir; }
  const char* name() const { return m_name.c_str(); }
  const WPath& path() const { return m_path; }
  String shown() const { return m_path.toString(); }
  // The entry for the extended-attribute calls, which have no *at form.
  std::string xattrHost() const { return "/proc/self/fd/" + std::to_string(m_dir) + "/" + m_name; }

 private:
  int m_dir;
  bool m_owned;
  std::string m_name;
  WPath m_path;
};

namespace {

int openBeneathOnce(int dir, const std::string& rel);

// A folder below dir, no link followed on the way (O_PATH: a place to act
// in). A path longer than the host takes at once goes in pieces, each
// beneath the one before.
int openBeneath(int dir, const std::string& rel) {
  // PATH_MAX counts the closing zero byte, so a path of exactly that size is already too long for
  // one call.
  if (rel.size() < PATH_MAX) return openBeneathOnce(dir, rel);
  // Cuts at the last slash that leaves the first piece shorter than PATH_MAX. With a PATH_MAX of
  // 4096, a path of 5000 bytes with slashes at 4000 and 4100 is cut at 4000: 4000 bytes go first,
  // then the 999 from 4001 on, taken from the folder just opened.
  size_t end = rel.rfind('/', PATH_MAX - 1);
  // No slash in reach means that a single name is longer than the host takes, and no cut can help.
  if (end == std::string::npos || end == 0) {
    errno = ENAMETOOLONG;
    return -1;
  }
  const int first = openBeneathOnce(dir, rel.substr(0, end));
  if (first < 0) return -1;
  const int rest = openBeneath(first, rel.substr(end + 1));
  // Callers choose their message by errno, and close() may overwrite it.
  const int err = errno;
  ::close(first);
  errno = err;
  return rest;
}

int openBeneathOnce(int dir, const std::string& rel) {
  open_how how {};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  // The kernel refuses the whole walk if it would leave dir (EXDEV) or meets a link (ELOOP).
  // reach() and holdFolder() turn these two errors into the message about a link on the way.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, dir, rel.c_str(), &how, sizeof how);
  // Only a missing system call leads to the loop below; another failure is the answer itself, with
  // errno as the kernel set it.
  if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
  // A host without openat2: folder by folder.
  int at = dir;
  size_t start = 0;
  while (start < rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string::npos) end = rel.size();
    const std::string piece = rel.substr(start, end - start);
    // Refuses ".." outright, even where it would stay below dir, and with the same EXDEV that
    // openat2 gives for a path leading out. Each piece is opened with O_NOFOLLOW, since a plain
    // openat on the whole path would follow links in its middle.
    const int next = piece == ".." ? (errno = EXDEV, -1)
                                   : ::openat(at, piece.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int err = errno;
    // For "a/b/c" this opens a, then b in a and closes a, then c in b and closes b. The handle
    // passed in belongs to the caller and stays open.
    if (at != dir) ::close(at);
    if (next < 0) {
      errno = err;
      return -1;
    }
    at = next;
    start = end + 1;
  }
  // An empty path has opened nothing. A duplicate is returned, so that the caller may close the
  // result in either case without losing dir.
  return at == dir ? ::fcntl(dir, F_DUPFD_CLOEXEC, 0) : at;
}

// The entry name of dir and, for a folder, all it holds; no link followed.
bool removeTreeAt(int dir, const char* name) {
  // Tries a plain unlink first, which removes a file or the link itself without a look at its
  // type. Linux refuses a folder with EISDIR, other systems with EPERM; a different error is
  // final.
  if (::unlinkat(dir, name, 0) == 0) return true;
  if (errno != EISDIR && errno != EPERM) return false;
  // O_NOFOLLOW matters again here: if the folder was swapped for a link since the unlink, the open
  // fails instead of emptying what the link points at.
  const int fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  // On success the DIR owns fd and closedir() closes it; on failure fd is still ours.
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return false;
  }
  bool ok = true;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    // One entry that cannot be removed does not stop the rest. The folder itself then stays and
    // the result is false.
    if (!removeTreeAt(::dirfd(d), e->d_name)) ok = false;
  }
  const int err = errno;
  ::closedir(d);
  errno = err;
  return ok && ::unlinkat(dir, name, AT_REMOVEDIR) == 0;
}

// Packs the device into one number, major above and minor in the low 32 bits: major 8, minor 1
// gives 8 * 2^32 + 1 = 34359738369. With the inode number this tells whether two handles name the
// same item. getAnchorIdentity() packs the same way, so that the results compare.
CItemIdentity identityOf(const struct stat& st) {
  return CItemIdentity{static_cast<int64_t>((static_cast<uint64_t>(major(st.st_dev)) << 32) | minor(st.st_dev)),
                       static_cast<int64_t>(st.st_ino)};
}

// In microseconds, as the file information gives it.
CTime modifiedTimeOf(const struct stat& st) {
  // The rest below a microsecond is cut off: 2 s and 1500999 ns give 2000000 + 1500 = 2001500.
  return CTime::fromMicros(static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000 + st.st_mtim.tv_nsec / 1000);
}

// The information of the open fd; a failure closes it.
struct stat statOf(int fd, const WPath& path) {
  struct stat st {};
  if (::fstat(fd, &st) == 0) return st;
  const int err = errno;
  ::close(fd);
  throwFileError(err, "Cannot read the information of", path.toString());
}

[[noreturn]] void throwLinkOnTheWay(const WPath& path, const CURI& anchor) {
  throw CFileSystemError(CFileSystemError::unspecified,
                         "A link or another non-folder stands where a folder of '" + path.toString() +
                             "' goes below '" + anchor.toFilePath().toString() + "': nothing is written through it",
                         CProps{{"path", path.toString()}, {"anchor", anchor.toString(true)}});
}

int openFlagsOf(IIOStream::Access access, TFlags<IIOStream::Flags> flags) {
  const bool writing = access != IIOStream::accessRead;
  int o = O_CLOEXEC | O_NOFOLLOW;
  if (access == IIOStream::accessReadWrite) o |= O_RDWR;
  else if (writing) o |= O_WRONLY;
  else o |= O_RDONLY;
  // flagMustNotExist goes first, because a file that must be new has nothing to truncate. Writing
  // creates a missing file even without a flag, while flagTruncate on a plain read has no effect.
  // So accessWrite alone gives O_WRONLY | O_CREAT, and accessRead with flagCreate ends as O_RDWR |
  // O_CREAT.
  if (flags.has(IIOStream::flagMustNotExist)) o |= O_CREAT | O_EXCL;
  else if (writing && flags.has(IIOStream::flagTruncate)) o |= O_CREAT | O_TRUNC;
  else if (writing || flags.has(IIOStream::flagCreate)) o |= O_CREAT;
  // Creating needs write access, as the local file system's streams have it.
  if ((o & O_CREAT) && !writing) o = (o & ~O_RDONLY) | O_RDWR;
  return o;
}

}  // namespace

CAnchoredFileSystem::CAnchoredFileSystem(const CURI& anchor, Owner owner) : m_anchor(anchor.toNormalized()), m_owner(owner) {
  const WPath p = CFileSystem::pathOf(m_anchor);
  // Kept without a trailing slash, "/srv/data/" as "/srv/data", because holds() and relativeOf()
  // compare it as text and add the slash themselves. The root stays "/".
  m_anchorHost = toHostPath(p);
  while (m_anchorHost.size() > 1 && m_anchorHost.back() == '/') m_anchorHost.pop_back();
  // Links in the anchor's own path are followed; the ban on links begins below it. From here on
  // the handle names the folder, even if it is renamed later.
  m_fd = ::open(m_anchorHost.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (m_fd < 0) throwFileError(errno, "Cannot open the folder", p.toString(), true, m_anchor.toString(true));
}

CAnchoredFileSystem::~CAnchoredFileSystem() {
  if (m_fd >= 0) ::close(m_fd);
}

CItemIdentity CAnchoredFileSystem::getAnchorIdentity() const {
  struct statx sx {};
  // A failure gives a default-made identity instead of a throw.
  if (::statx(m_fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_INO, &sx) != 0) return CItemIdentity();
  return CItemIdentity{static_cast<int64_t>((static_cast<uint64_t>(sx.stx_dev_major) << 32) | sx.stx_dev_minor),
                       static_cast<int64_t>(sx.stx_ino)};
}

bool CAnchoredFileSystem::holds(const CURI& uri) const {
  try {
    const std::string host = toHostPath(CFileSystem::pathOf(uri.toNormalized()));
    // The slash belongs to the prefix: below "/srv/data" lies "/srv/data/x" but not
    // "/srv/database". For the root, adding one would make "//", which matches nothing. This
    // compares text and does not look at the disk.
    const std::string prefix = m_anchorHost == "/" ? m_anchorHost : m_anchorHost + "/";
    return host == m_anchorHost || host.compare(0, prefix.size(), prefix) == 0;
  } catch (const CError&) {
    // A URI that has no host path counts as not held.
    return false;
  }
}

// The host path below the anchor, without a leading slash: for anchor "/srv/data", "/srv/data/a/b"
// gives "a/b". The anchor itself gives the empty string, and a path outside throws accessDenied.
// reach() and holdFolder() both rely on this check.
std::string CAnchoredFileSystem::relativeOf(const WPath& p) const {
  std::string host = toHostPath(p);
  while (host.size() > 1 && host.back() == '/') host.pop_back();
  if (host == m_anchorHost) return std::string();
  const std::string prefix = m_anchorHost == "/" ? m_anchorHost : m_anchorHost + "/";
  if (host.compare(0, prefix.size(), prefix) != 0)
    throw CFileSystemError(CFileSystemError::accessDenied,
                           "'" + p.toString() + "' lies outside the folder written, '" +
                               m_anchor.toFilePath().toString() + "'",
                           CProps{{"path", p.toString()}, {"anchor", m_anchor.toString(true)}});
  return host.substr(prefix.size());
}

// Splits the path below the anchor into folder and name: for "a/b/c.txt" it opens "a/b" and
// returns that handle with "c.txt". The last name is not looked at, so it may be missing or be a
// link, and each caller must settle that with its own flags. The result may borrow the anchor's
// handle and must not outlive this file system.
CAnchoredFileSystem::CReached CAnchoredFileSystem::reach(const CURI& uri) const {
  const WPath p = CFileSystem::pathOf(uri.toNormalized());
  const std::string rel = relativeOf(p);
  // The anchor has no parent within reach, so it is named "." inside itself.
  if (rel.empty()) return CReached(m_fd, false, ".", p);
  const size_t slash = rel.rfind('/');
  std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  // The name goes to the *at calls unchecked by the walk, and ".." there would step out of the
  // folder just reached.
  if (name == "." || name == ".." || name.empty()) throwLinkOnTheWay(p, m_anchor);
  if (slash == std::string::npos) return CReached(m_fd, false, std::move(name), p);
  const int dir = openBeneath(m_fd, rel.substr(0, slash));
  if (dir < 0) {
    if (errno == ELOOP || errno == EXDEV) throwLinkOnTheWay(p, m_anchor);
    throwFileError(errno, "Cannot reach", p.toString(), false, uri.toString(true));
  }
  return CReached(dir, true, std::move(name), p);
}

// Needs a uri with the same parent as the sibling, which is not checked here; moveFileOrFolder()
// compares the parents first. The sibling's handle is borrowed, so the sibling must live longer
// than the result.
CAnchoredFileSystem::CReached CAnchoredFileSystem::reachBeside(const CReached& sibling, const CURI& uri) const {
  const WPath p = CFileSystem::pathOf(uri.toNormalized());
  std::string host = toHostPath(p);
  while (host.size() > 1 && host.back() == '/') host.pop_back();
  std::string name = host.substr(host.rfind('/') + 1);
  if (name == "." || name == ".." || name.empty()) throwLinkOnTheWay(p, m_anchor);
  return CReached(sibling.dir(), false, std::move(name), p);
}

void CAnchoredFileSystem::giveAt(int dir, const char* name) const {
  // A negative id means that the entry is not given away. If just one of the two is -1, it reaches
  // chown as the value that leaves that id unchanged.
  if (m_owner.uid < 0 && m_owner.gid < 0) return;
  // A link is given away itself, not what it points at. An empty name stands for the folder dir.
  if (::fchownat(dir, name, static_cast<uid_t>(m_owner.uid), static_cast<gid_t>(m_owner.gid),
                 *name ? AT_SYMLINK_NOFOLLOW : AT_EMPTY_PATH) != 0)
    throwFileError(errno, "Cannot give to its user", String::fromUTF8(name), true);
}

P<IBackgroundOp> CAnchoredFileSystem::backgroundStore(const CURI& uri, int64_t size, IInStream* input, bool overwrite,
                                                      IDoneListener* listener) {
  return detail::storeNow(*this, uri, size, input, overwrite, listener);
}

P<IBackgroundOp> CAnchoredFileSystem::backgroundCreateFolder(const CURI& uri, int32_t mode, IDoneListener* listener) {
  // The lambda refers to uri and mode by reference, so it is valid only while this call lasts. The
  // two methods below do likewise.
  return detail::runNow(listener, [&] { createFolder(uri, mode); });
}

P<IBackgroundOp> CAnchoredFileSystem::backgroundMoveFileOrFolder(const CURI& oldURI, const CURI& newURI,
                                                                 bool overwrite, IDoneListener* listener) {
  return detail::runNow(listener, [&] { moveFileOrFolder(oldURI, newURI, overwrite); });
}

P<IBackgroundOp> CAnchoredFileSystem::backgroundDeleteFile(const CURI& uri, IDoneListener* listener) {
  // A missing file is a failure here, as ignoreNotFound is false.
  return detail::runNow(listener, [&] { deleteFile(uri, false); });
}

// The way to the entry follows no link, but followSymLinks is passed on for the entry itself. A
// null result is reported as not found, and the information carries the URI as the caller wrote
// it, not the normalized one.
P<IFileInfoBase> CAnchoredFileSystem::getFileInfo(const CURI& uri, bool followSymLinks) {
  const CReached at = reach(uri);
  P<CFileInfoBase> info = readHostFileInfoAt(at.dir(), at.name(), at.xattrHost(), followSymLinks, at.shown());
  if (!info) throwFileError(ENOENT, "Cannot read the information of", at.shown(), false, uri.toString(true));
  info->m_uri = uri;
  return info.get();
}

IFileInfoBase::Type CAnchoredFileSystem::getItemType(const CURI& uri) {
  // A missing folder above the item counts as a missing item. The handle -1 marks that case, and
  // other errors go on to the caller. A lambda is used because a CReached can be moved into place
  // but not assigned.
  CReached at = [&] {
    try {
      return reach(uri);
    } catch (const CFileSystemError& e) {
      if (e.getProblem() == CFileSystemError::notFound) return CReached(-1, false, std::string(), WPath());
      throw;
    }
  }();
  if (at.dir() < 0) return IFileInfoBase::typeUnknown;
  struct stat st {};
  // Does not follow a link in last place, so that a link is reported as typeSymLink even when its
  // target is missing.
  if (::fstatat(at.dir(), at.name(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return IFileInfoBase::typeUnknown;
    throwFileError(errno, "Cannot read the information of", at.shown());
  }
  if (S_ISREG(st.st_mode)) return IFileInfoBase::typeFile;
  if (S_ISDIR(st.st_mode)) return IFileInfoBase::typeFolder;
  if (S_ISLNK(st.st_mode)) return IFileInfoBase::typeSymLink;
  return IFileInfoBase::typeOther;
}

namespace {

// Holds the way to an entry instead of a handle to it, and goes that way when the changes are
// applied.
class CAnchoredMetaModifier : public CLocalFileMetaModifier {
 public:
  CAnchoredMetaModifier(P<CAnchoredFileSystem> fs, const CURI& uri, const WPath& path, bool follow,
                        std::function<CAnchoredFileSystem::CReached()> reach)
      : CLocalFileMetaModifier(path, follow), m_fs(std::move(fs)), m_uri(uri), m_reach(std::move(reach)) {}
  void applyCachedChanges() override {
    // Reached anew for each call: folders on the way may have been swapped for links since the
    // modifier was made, and the walk must hold at the time of the change.
    const CAnchoredFileSystem::CReached at = m_reach();
    applyAt(at.dir(), at.name(), at.xattrHost());
  }

 private:
  P<CAnchoredFileSystem> m_fs;  // keeps the anchor held
  CURI m_uri;
  std::function<CAnchoredFileSystem::CReached()> m_reach;
};

}  // namespace

P<IFileMetaModifier> CAnchoredFileSystem::createMetaModifier(const CURI& uri, bool followSymLinks) {
  // What a link points at is never changed through it here.
  (void)followSymLinks;
  // The lambda holds a bare this; the modifier's own pointer to the file system keeps that valid.
  return new CAnchoredMetaModifier(this, uri, CFileSystem::pathOf(uri), false, [this, uri] { return reach(uri); });
}

P<IFolderContentsIterator> CAnchoredFileSystem::getFolderContents(const CURI& uri) {
  const CReached at = reach(uri);
  // Opened again for reading, since an O_PATH handle cannot be listed.
  const int fd = ::openat(at.dir(), at.name(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) throwLinkOnTheWay(at.path(), m_anchor);
    throwFileError(errno, "Cannot list", at.shown(), false, uri.toString(true));
  }
  return detail::listOpenFolder(fd, at.path(), uri);
}

P<IIOStream> CAnchoredFileSystem::createStream(const CURI& uri, IIOStream::Access access,
                                               TFlags<IIOStream::Flags> flags) {
  const CReached at = reach(uri);
  const int oflags = openFlagsOf(access, flags);
  // A file it makes is one, and new; anything else is looked at through the
  // handle first, without waiting on a FIFO, and emptied once it is known
  // to be a file this call may write.
  const bool made = (oflags & O_EXCL) != 0;
  // O_TRUNC is held back and done by hand below, since the kernel would empty the file before its
  // type and owner are known. O_NONBLOCK keeps the open from hanging on a FIFO without a partner.
  // The mode 0666 is cut down by the umask.
  const int fd = ::openat(at.dir(), at.name(), made ? oflags : (oflags & ~O_TRUNC) | O_NONBLOCK, 0666);
  if (fd < 0) {
    if (errno == ELOOP) throwLinkOnTheWay(at.path(), m_anchor);
    throwFileError(errno, "Cannot open", at.shown(), (oflags & O_ACCMODE) != O_RDONLY, uri.toString(true));
  }
  struct stat st {};
  // Folders, FIFOs and devices are all refused with the same error, EISDIR.
  if (!made && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    ::close(fd);
    throwFileError(EISDIR, "Cannot open", at.shown(), false, uri.toString(true));
  }
  // The flag served just the open; the stream gets a handle without it.
  if (!made) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  if ((oflags & O_ACCMODE) != O_RDONLY && m_owner.uid >= 0 && !made && st.st_uid != static_cast<uid_t>(m_owner.uid)) {
    // Another user's file (a hard link to it, say) is not written for this one.
    ::close(fd);
    throwFileError(EACCES, "Cannot open", at.shown(), true, uri.toString(true));
  }
  // Comes after the checks of type and owner, so that a refused file keeps its contents. A file
  // made with O_EXCL does not get here, as openFlagsOf() sets O_TRUNC only without it.
  if ((oflags & O_TRUNC) && ::ftruncate(fd, 0) != 0) {
    const int err = errno;
    ::close(fd);
    throwFileError(err, "Cannot empty", at.shown(), true, uri.toString(true));
  }
  if ((oflags & O_EXCL) && m_owner.uid >= 0) {
    // Given away through the handle, not the name, so that an entry put under that name meanwhile
    // is not touched.
    if (::fchown(fd, static_cast<uid_t>(m_owner.uid), static_cast<gid_t>(m_owner.gid)) != 0) {
      const int err = errno;
      ::close(fd);
      throwFileError(err, "Cannot give to its user", at.shown(), true, uri.toString(true));
    }
  }
  P<CWindowsFileStream> s = new CWindowsFileStream(P<CWindowsFileHandle>(new CWindowsFileHandle(fd, at.path())));
  s->setURI(uri);
  // The name goes at once, but the data stays until the last open handle is closed, so the stream
  // can still be used.
  if (flags.has(IIOStream::flagDeleteOnClose)) ::unlinkat(at.dir(), at.name(), 0);
  return s.get();
}

// A named stream is kept as an extended attribute of the file, and an empty name means the file's
// own contents. An existing attribute is loaded whole into the stream's buffer, unless a writer
// asked to truncate it.
P<IIOStream> CAnchoredFileSystem::createSubDataStream(const CURI& uri, const String& name, IIOStream::Access access,
                                                      TFlags<IIOStream::Flags> flags) {
  if (name.isEmpty()) return createStream(uri, access, flags);
  const CReached at = reach(uri);
  const WPath& p = at.path();
  // A read-only handle serves writers too: Linux checks a change of attributes against the file's
  // permissions, not the handle's mode.
  const int fd = ::openat(at.dir(), at.name(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) detail::throwSubDataStreamError(errno == ELOOP ? EPERM : errno, "Cannot open", p, name, uri);
  const bool writable = access != IIOStream::accessRead;
  P<detail::CSubDataStream> s = new detail::CSubDataStream(std::string(), p, name, uri, writable, fd);
  const std::string attr = detail::subDataStreamAttrName(name);
  // Size 0 asks for the length alone. ENODATA says that there is no such attribute, which is fine
  // for a writer, who may be making it, and an error for a reader.
  const ssize_t n = ::fgetxattr(fd, attr.c_str(), nullptr, 0);
  if (n < 0 && (errno != ENODATA || !writable)) detail::throwSubDataStreamError(errno, "Cannot open", p, name, uri);
  const bool exists = n >= 0;
  if (exists && flags.has(IIOStream::flagMustNotExist))
    throw CFileSystemError(CFileSystemError::alreadyExists, "The stream exists: " + p.toString() + ":" + name,
                           CProps{{"path", p.toString()}, {"name", name}, {"uri", uri.toString(true)}});
  if (exists && !(writable && flags.has(IIOStream::flagTruncate))) {
    TBuffer<unsigned char>& b = s->getBuffer();
    b.setUsed(static_cast<size_t>(n));
    // The second call reads into a buffer of the length just asked for. If the attribute grew in
    // between, the kernel answers ERANGE and this throws; if it shrank, the buffer is cut to what
    // came.
    const ssize_t got = ::fgetxattr(fd, attr.c_str(), b.getData(), b.getUsed());
    if (got < 0) detail::throwSubDataStreamError(errno, "Cannot read", p, name, uri);
    b.setUsed(static_cast<size_t>(got));
  }
  if (writable) s->markDirty();
  return s.get();
}

// Returns a bare handle which the caller must close. Unlike createStream(), it accepts any type of
// entry that opens. O_NONBLOCK serves the open alone, and a new owner is set only with O_EXCL,
// where the file is surely a new one.
int CAnchoredFileSystem::openEntry(const CURI& uri, int oflags, mode_t mode) {
  const CReached at = reach(uri);
  const int fd = ::openat(at.dir(), at.name(), oflags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode);
  if (fd < 0) {
    if (errno == ELOOP) throwLinkOnTheWay(at.path(), m_anchor);
    throwFileError(errno, "Cannot open", at.shown(), (oflags & O_ACCMODE) != O_RDONLY, uri.toString(true));
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  if ((oflags & O_EXCL) && m_owner.uid >= 0 &&
      ::fchown(fd, static_cast<uid_t>(m_owner.uid), static_cast<gid_t>(m_owner.gid)) != 0) {
    const int err = errno;
    ::close(fd);
    throwFileError(err, "Cannot give to its user", at.shown(), true, uri.toString(true));
  }
  return fd;
}

void CAnchoredFileSystem::createFolder(const CURI& uri, int32_t mode) {
  const CReached at = reach(uri);
  // Makes one level only; a missing parent is an error here, while ensureFolderExists() fills it
  // in. The umask cuts the mode down.
  if (::mkdirat(at.dir(), at.name(), static_cast<mode_t>(mode)) != 0)
    throwFileError(errno, "Cannot create the folder", at.shown(), true, uri.toString(true));
  giveAt(at.dir(), at.name());
}

// True if the folder was made, false if it was there. With only the anchor "/srv" there,
// "/srv/a/b" first fails for want of a, so the method calls itself for "/srv/a", then goes round
// once more and makes b. Missing parents get the same mode and owner. The recursion ends at the
// anchor, which is known to exist.
bool CAnchoredFileSystem::ensureFolderExists(const CURI& uri, int32_t mode) {
  // Called for its exception: for a path outside the anchor, relativeOf() throws within it.
  if (!holds(uri)) reach(uri);  // says why
  const WPath p = CFileSystem::pathOf(uri.toNormalized());
  if (toHostPath(p) == m_anchorHost) return false;
  // Made where it goes; a missing folder above it first, each from the
  // anchor down, none reached through a link.
  for (bool above = false;; above = true) {
    // Starts as ENOENT, so that a notFound thrown by reach(), before mkdirat has run, passes the
    // test in the catch block as a missing parent. Once mkdirat has failed in another way, err
    // holds that error and the exception goes on.
    int err = ENOENT;
    try {
      const CReached at = reach(uri);
      if (::mkdirat(at.dir(), at.name(), static_cast<mode_t>(mode)) == 0) {
        giveAt(at.dir(), at.name());
        return true;
      }
      err = errno;
      struct stat st {};
      // Something else may have made the folder first, which is as good. A link does not count,
      // even one to a folder.
      if (err == EEXIST && ::fstatat(at.dir(), at.name(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(st.st_mode)) return false;
        throwFileError(EEXIST, "A file or a link stands where the folder should be", at.shown(), true,
                       uri.toString(true));
      }
      if (err != ENOENT) throwFileError(err, "Cannot create the folder", at.shown(), true, uri.toString(true));
    } catch (const CFileSystemError& e) {
      // The folder above is missing: reaching it failed.
      if (e.getProblem() != CFileSystemError::notFound || err != ENOENT) throw;
    }
    const WPath parent = p.getParent();
    // Gives up on the second round, or when the parent is the path itself or lies outside the
    // anchor. Without the first test, a parent that keeps vanishing would make this loop run on.
    if (above || parent == p || !holds(CURI(parent, false))) throwFileError(ENOENT, "Cannot create the folder", p.toString(), true, uri.toString(true));
    ensureFolderExists(CURI(parent, false), mode);
  }
}

void CAnchoredFileSystem::ensureFileExists(const CURI& uri) {
  const CReached at = reach(uri);
  // O_EXCL tells a file made here from one that was there, so that only a new file is given to the
  // owner. An existing regular file is accepted as it is; a folder or link in its place is
  // reported as EISDIR.
  const int fd = ::openat(at.dir(), at.name(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd >= 0) {
    ::close(fd);
    giveAt(at.dir(), at.name());
    return;
  }
  struct stat st {};
  if (errno == EEXIST && ::fstatat(at.dir(), at.name(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) return;
  throwFileError(errno == EEXIST ? EISDIR : errno, "Cannot create", at.shown(), true, uri.toString(true));
}

void CAnchoredFileSystem::createFileHardLink(const CURI& existing, const CURI& newURI) {
  const CReached from = reach(existing);
  const CReached to = reach(newURI);
  // Both ends must lie below the anchor. Flags of 0 mean that a link as the source is linked
  // itself, not its target.
  if (::linkat(from.dir(), from.name(), to.dir(), to.name(), 0) != 0)
    throwFileError(errno, "Cannot create a hard link to", from.shown(), true, newURI.toString(true));
}

void CAnchoredFileSystem::createFolderHardLink(const CURI&, const CURI& newURI) {
  throw CFileSystemError(CFileSystemError::notSupported, "Folders cannot be hard-linked",
                         CProps{{"uri", newURI.toString(true)}});
}

void CAnchoredFileSystem::makeLink(const CURI& target, const CURI& newURI) {
  const CReached at = reach(newURI);
  // The target is only text stored in the link: it is not reached, and may lie outside the anchor
  // or be missing. Only the place of the link itself is checked.
  const std::string text = detail::linkTargetText(target);
  if (::symlinkat(text.c_str(), at.dir(), at.name()) != 0)
    throwFileError(errno, "Cannot create the link", at.shown(), true, newURI.toString(true));
  giveAt(at.dir(), at.name());
}

void CAnchoredFileSystem::createFileSymLink(const CURI& target, const CURI& newURI) { makeLink(target, newURI); }
void CAnchoredFileSystem::createFolderSymLink(const CURI& target, const CURI& newURI) { makeLink(target, newURI); }

void CAnchoredFileSystem::createFifo(const CURI& uri, mode_t mode) {
  const CReached at = reach(uri);
  // The mask drops the file type bits, should a whole st_mode be passed: 0100644 becomes 0644.
  if (::mkfifoat(at.dir(), at.name(), mode & 07777) != 0)
    throwFileError(errno, "Cannot create the FIFO", at.shown(), true, uri.toString(true));
  giveAt(at.dir(), at.name());
}

bool CAnchoredFileSystem::isFolderEmpty(const CURI& uri) {
  P<IFolderContentsIterator> it = getFolderContents(uri);
  // Stops at the first item, so a large folder costs no more than a small one.
  return !it->nextItem();
}

void CAnchoredFileSystem::deleteFile(const CURI& uri, bool ignoreNotFound) {
  // Throws if a folder above the file is missing, even with ignoreNotFound, which covers only the
  // entry itself. deleteEmptyFolder() does the same.
  const CReached at = reach(uri);
  if (::unlinkat(at.dir(), at.name(), 0) == 0) return;
  if (ignoreNotFound && errno == ENOENT) return;
  throwFileError(errno, "Cannot delete", at.shown(), true, uri.toString(true));
}

// Deletes the folder with all it holds. A file or link of that name is removed as well, since
// removeTreeAt() begins with a plain unlink.
void CAnchoredFileSystem::unlinkFolder(const CURI& uri) {
  const CReached at = reach(uri);
  if (!removeTreeAt(at.dir(), at.name())) throwFileError(errno, "Cannot delete the folder", at.shown(), true, uri.toString(true));
}

void CAnchoredFileSystem::deleteEmptyFolder(const CURI& uri, bool ignoreNotFound) {
  const CReached at = reach(uri);
  if (::unlinkat(at.dir(), at.name(), AT_REMOVEDIR) == 0) return;
  if (ignoreNotFound && errno == ENOENT) return;
  throwFileError(errno, "Cannot delete the folder", at.shown(), true, uri.toString(true));
}

// Answered by the default file system from the path alone, without a check against the anchor.
CURI CAnchoredFileSystem::getVolumeRootPath(const CURI& uri) { return CFileSystem::getDefault()->getVolumeRootPath(uri); }

CURI CAnchoredFileSystem::createUniqueFilename(const CURI& folder, const String& prefix) {
  for (int i = 0;; ++i) {
    // Process numbers are spread 1000003 apart while i stays below 1002, so two processes try
    // different names: process 2 begins at 2000006, process 3 at 3000009.
    const CURI uri = folder << (prefix + toHexString(static_cast<uint64_t>(::getpid()) * 1000003u + static_cast<uint64_t>(i)));
    try {
      // What makes the name unique is flagMustNotExist, not the number: looking and creating are
      // one step. The empty file stays and holds the name for the caller.
      createStream(uri, IIOStream::accessWrite, TFlags<IIOStream::Flags>(IIOStream::flagMustNotExist))->close();
      return uri;
    } catch (const CFileSystemError& e) {
      // Only a taken name is tried again, and a long row of them ends in the last error instead of
      // an endless loop.
      if (e.getProblem() != CFileSystemError::alreadyExists || i > 1000) throw;
    }
  }
}

CURI CAnchoredFileSystem::createUniqueFolderName(const CURI& folder, const String& prefix) {
  for (int i = 0;; ++i) {
    const CURI uri = folder << (prefix + toHexString(static_cast<uint64_t>(::getpid()) * 1000003u + static_cast<uint64_t>(i)));
    try {
      // mkdirat fails on a name already taken, so here too the making itself is the test. Mode
      // 0700 keeps other users out.
      createFolder(uri, 0700);
      return uri;
    } catch (const CFileSystemError& e) {
      if (e.getProblem() != CFileSystemError::alreadyExists || i > 1000) throw;
    }
  }
}

void CAnchoredFileSystem::moveFileOrFolder(const CURI& oldURI, const CURI& newURI, bool overwrite) {
  const CReached from = reach(oldURI);
  // Mostly a part renamed to its name beside it: its folder is reached once.
  const bool beside = std::strcmp(from.name(), ".") != 0 &&
                      newURI.toNormalized().getParent() == oldURI.toNormalized().getParent();
  // The anchor itself is kept out of the short way, because "." is reached inside the folder and
  // not in its parent, so there is no sibling's folder to share.
  const CReached to = beside ? reachBeside(from, newURI) : reach(newURI);
  // RENAME_NOREPLACE lets the kernel check and rename in one step, so a file that appears at the
  // last moment is not overwritten. A link at either end is treated as the entry, not followed.
  if (::renameat2(from.dir(), from.name(), to.dir(), to.name(), overwrite ? 0 : RENAME_NOREPLACE) == 0) return;
  const int err = errno;
  if (err == EEXIST && !overwrite) detail::throwMoveOntoExisting(from.shown(), newURI.toString(true));
  throwFileError(err, "Cannot move", from.shown(), true, newURI.toString(true));
}

void CAnchoredFileSystem::copyFile(const CURI& existing, const CURI& newURI, bool overwrite) {
  P<IIOStream> in = createStream(existing, IIOStream::accessRead, TFlags<IIOStream::Flags>());
  // There is no listener, so a failure is kept in the operation alone and would go unnoticed
  // without throwErrorIfFailed().
  backgroundStore(newURI, -1, in.get(), overwrite, nullptr)->throwErrorIfFailed();
}

int64_t CAnchoredFileSystem::getFreeSpaceInFolder(const CURI& uri) {
  const CReached at = reach(uri);
  struct statvfs sv {};
  const int fd = ::openat(at.dir(), at.name(), O_PATH | O_CLOEXEC);
  const int rc = fd < 0 ? -1 : ::fstatvfs(fd, &sv);
  // Taken before close(), so that it still tells of the failed open or query.
  const int err = errno;
  if (fd >= 0) ::close(fd);
  if (rc != 0) throwFileError(err, "Cannot query the free space of", at.shown());
  // The blocks open to ordinary users times their size: 1000 blocks of 4096 bytes give 4096000.
  return static_cast<int64_t>(sv.f_bavail) * static_cast<int64_t>(sv.f_frsize);
}

String CAnchoredFileSystem::getAccountOrUserNameUsedForAccess(const CURI& uri) {
  return CFileSystem::getDefault()->getAccountOrUserNameUsedForAccess(uri);
}

P<IFileSystem::CNativeMetaData> CAnchoredFileSystem::getNativeMetaData(const CURI& uri, bool followSymLinks,
                                                                       const String& name) {
  const CReached at = reach(uri);
  struct stat st {};
  if (::fstatat(at.dir(), at.name(), &st, followSymLinks ? 0 : AT_SYMLINK_NOFOLLOW) != 0)
    throwFileError(errno, "Cannot read the information of", at.shown());
  P<CNativeMetaData> md = new CNativeMetaData();
  // An empty name takes all the values, another takes the one so named, and an unknown name leaves
  // the set empty. The mode goes in whole, type bits included: a plain file with 0644 gives 33188.
  auto add = [&](const char* key, int64_t value) {
    if (name.isEmpty() || name == key) md->values.set(key, toString(value));
  };
  add("mode", static_cast<int64_t>(st.st_mode));
  add("uid", static_cast<int64_t>(st.st_uid));
  add("gid", static_cast<int64_t>(st.st_gid));
  return md;
}

P<CHeldFolder> CAnchoredFileSystem::holdFolder(const CURI& uri) {
  const CURI normalized = uri.toNormalized();
  const WPath p = CFileSystem::pathOf(normalized);
  std::string rel = relativeOf(p);
  // The walk takes in the last folder too, so no link is accepted in any place. For the anchor a
  // duplicate is made, as the held folder closes its own handle.
  const int fd = rel.empty() ? ::fcntl(m_fd, F_DUPFD_CLOEXEC, 0) : openBeneath(m_fd, rel);
  if (fd < 0) {
    // A missing folder is answered with null, not with an exception as in reach(), so callers must
    // test for it.
    if (errno == ENOENT) return nullptr;
    if (errno == ELOOP || errno == EXDEV || errno == ENOTDIR) throwLinkOnTheWay(p, m_anchor);
    throwFileError(errno, "Cannot open the folder", p.toString(), false, uri.toString(true));
  }
  return new CHeldFolder(this, normalized, rel.empty() ? std::string(".") : std::move(rel), fd, statOf(fd, p));
}

// Takes over fd and closes it at its end. The identity and time are those at the moment of
// holding, and isInPlace() compares with that identity later. The pointer to the file system keeps
// the anchor's handle open and the counter alive.
CHeldFolder::CHeldFolder(P<CAnchoredFileSystem> fs, const CURI& uri, std::string relative, int fd,
                         const struct stat& st)
    : m_fs(std::move(fs)),
      m_uri(uri),
      m_relative(std::move(relative)),
      m_fd(fd),
      m_identity(identityOf(st)),
      m_heldModifiedTime(modifiedTimeOf(st)) {
  ++m_fs->m_heldFolders;
}

CHeldFolder::~CHeldFolder() {
  ::close(m_fd);
  // Members are released after this body, so the file system is still there to count on.
  --m_fs->m_heldFolders;
}

String CHeldFolder::shown(const std::string& name) const {
  return (CFileSystem::pathOf(m_uri) << String::fromUTF8(name)).toString();
}

// Walks from the anchor to the remembered relative path again and compares device and inode with
// those first held. If "a/b" was moved away and a new b made, the walk succeeds but the inode
// differs. Any failure to open counts as gone too. The answer no is final: it is stored, and
// moving the folder back does not undo it.
bool CHeldFolder::isInPlace() const {
  if (m_gone.load()) return false;
  // The anchor's handle is itself the starting point, so there is no place to compare.
  if (m_relative == ".") return true;
  const int fd = openBeneath(m_fs->m_fd, m_relative);
  struct stat st {};
  const bool same = fd >= 0 && ::fstat(fd, &st) == 0 && identityOf(st) == m_identity;
  if (fd >= 0) ::close(fd);
  if (!same) m_gone.store(true);
  return same;
}

// The *at calls take paths, not only names: a slash would let them walk into subfolders and
// through links there, and ".." would leave the folder. A zero byte would end the name early, so
// that a call meant for another name would act on its first part.
void CHeldFolder::checkName(const std::string& name) const {
  if (!name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
      name.find('\0') == std::string::npos)
    return;
  throw CBadPathError("'" + String::fromUTF8(name) + "' is no plain name of an entry of '" +
                          CFileSystem::pathOf(m_uri).toString() + "'",
                      String::fromUTF8(name));
}

void CHeldFolder::checkNotGone() const {
  // Reads the stored answer without looking at the disk, so a move is noticed only after someone
  // has called isInPlace().
  if (!m_gone.load()) return;
  const String path = CFileSystem::pathOf(m_uri).toString();
  throw CFileSystemError(CFileSystemError::accessDenied,
                         "The folder '" + path + "' no longer stands where it was below '" +
                             m_fs->getAnchor().toFilePath().toString() +
                             "' (it was moved away or replaced): nothing more is written into it",
                         CProps{{"path", path}, {"anchor", m_fs->getAnchor().toString(true)}});
}

IFileInfoBase::Type CHeldFolder::getItemType(const std::string& name) const {
  checkName(name);
  struct stat st {};
  if (::fstatat(m_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return IFileInfoBase::typeUnknown;
    throwFileError(errno, "Cannot read the information of", shown(name));
  }
  if (S_ISREG(st.st_mode)) return IFileInfoBase::typeFile;
  if (S_ISDIR(st.st_mode)) return IFileInfoBase::typeFolder;
  if (S_ISLNK(st.st_mode)) return IFileInfoBase::typeSymLink;
  return IFileInfoBase::typeOther;
}

P<IIOStream> CHeldFolder::createFile(const std::string& name, mode_t mode, const CURI& uri) const {
  checkName(name);
  checkNotGone();
  // O_EXCL makes this fail on whatever already has the name, a link included. uri serves the
  // messages and the stream; the place is set by the handle and name alone.
  const int fd = ::openat(m_fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) throwFileError(errno, "Cannot open", shown(name), true, uri.toString(true));
  const CEntryOwner& owner = m_fs->m_owner;
  if (owner.uid >= 0 && ::fchown(fd, static_cast<uid_t>(owner.uid), static_cast<gid_t>(owner.gid)) != 0) {
    const int err = errno;
    ::close(fd);
    ::unlinkat(m_fd, name.c_str(), 0);
    throwFileError(err, "Cannot give to its user", shown(name), true, uri.toString(true));
  }
  // The host path as the anchor was named: only shown, never opened.
  const std::string& anchor = m_fs->m_anchorHost;
  // Anchor "/srv", relative "a/b" and name "c" give "/srv/a/b/c". A root anchor is replaced by the
  // empty string, so that the path does not begin with two slashes.
  std::string host = (anchor == "/" ? std::string() : anchor) + "/";
  if (m_relative != ".") host += m_relative + "/";
  host += name;
  P<CWindowsFileStream> s = new CWindowsFileStream(
      P<CWindowsFileHandle>(new CWindowsFileHandle(fd, CFileSystem::pathOf(uri), std::move(host))));
  s->setURI(uri);
  return s.get();
}

bool CHeldFolder::ensureFolder(const std::string& name, mode_t mode, const CURI& uri) const {
  checkName(name);
  checkNotGone();
  if (::mkdirat(m_fd, name.c_str(), mode) == 0) {
    m_fs->giveAt(m_fd, name.c_str());
    return true;
  }
  // Saved first, because getItemType() makes a call of its own that may change errno.
  const int err = errno;
  // True from this method means made, false means already there. getItemType() does not follow
  // links, so a link to a folder ends in the error below.
  if (err == EEXIST && getItemType(name) == IFileInfoBase::typeFolder) return false;
  if (err == EEXIST)
    throwFileError(EEXIST, "A file or a link stands where the folder should be", shown(name), true,
                   uri.toString(true));
  throwFileError(err, "Cannot create the folder", shown(name), true, uri.toString(true));
}

P<CHeldFolder> CHeldFolder::holdFolder(const std::string& name, const CURI& uri) const {
  checkName(name);
  const int fd = ::openat(m_fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  const WPath p = CFileSystem::pathOf(uri);
  if (fd < 0) {
    if (errno == ENOENT) return nullptr;
    // O_DIRECTORY lets a link or a file come back as ENOTDIR; both mean that no real folder stands
    // there.
    if (errno == ELOOP || errno == ENOTDIR) throwLinkOnTheWay(p, m_fs->getAnchor());
    throwFileError(errno, "Cannot open the folder", p.toString(), false, uri.toString(true));
  }
  // The path is kept relative to the anchor, not to this folder, because isInPlace() walks from
  // there: x held in "a" becomes "a/x", and x held in the anchor stays "x".
  return new CHeldFolder(m_fs, uri.toNormalized(), m_relative == "." ? name : m_relative + "/" + name, fd,
                         statOf(fd, p));
}

// True if the entry was moved, false if something other than a file holds the new name; then
// nothing has changed and the caller decides.
bool CHeldFolder::renameOverFile(const std::string& from, const std::string& to, const CURI& toURI) const {
  checkName(from);
  checkName(to);
  checkNotGone();
  // Mostly nothing stands there: one call. Only a name taken is looked at,
  // and then only a file is replaced.
  if (::renameat2(m_fd, from.c_str(), m_fd, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  // EINVAL comes from file systems that do not know RENAME_NOREPLACE. Nothing may stand there in
  // that case, which getItemType() reports as typeUnknown, and the plain rename below does the
  // work.
  if (errno != EEXIST && errno != EINVAL) throwFileError(errno, "Cannot move", shown(from), true, toURI.toString(true));
  const IFileInfoBase::Type there = getItemType(to);
  if (there != IFileInfoBase::typeFile && there != IFileInfoBase::typeUnknown) return false;
  if (::renameat(m_fd, from.c_str(), m_fd, to.c_str()) != 0)
    throwFileError(errno, "Cannot move", shown(from), true, toURI.toString(true));
  return true;
}

bool CHeldFolder::remove(const std::string& name) const {
  checkName(name);
  // Does not throw on a failure but returns false with errno set. Folders are not removed this
  // way.
  return ::unlinkat(m_fd, name.c_str(), 0) == 0;
}

P<IFolderContentsIterator> CHeldFolder::getContents() const {
  // The held handle is only a place and cannot be read. Opening "." through it also gives each
  // listing its own reading position.
  const int fd = ::openat(m_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const WPath p = CFileSystem::pathOf(m_uri);
  if (fd < 0) throwFileError(errno, "Cannot list", p.toString(), false, m_uri.toString(true));
  return detail::listOpenFolder(fd, p, m_uri);
}

namespace {

// The held folder's own meta data, through its handle (which is a place,
// not an open file: the calls go through its /proc name).
class CHeldFolderMetaModifier : public CLocalFileMetaModifier {
 public:
  // Links are followed here, unlike in CAnchoredMetaModifier, because the /proc name is itself a
  // link to the open folder. The base is built before the members, so folder is still set when its
  // URI is read.
  explicit CHeldFolderMetaModifier(P<const CHeldFolder> folder, int fd)
      : CLocalFileMetaModifier(CFileSystem::pathOf(folder->getURI()), true), m_folder(std::move(folder)), m_fd(fd) {}
  void applyCachedChanges() override {
    const std::string self = "/proc/self/fd/" + std::to_string(m_fd);
    applyAt(AT_FDCWD, self.c_str(), self);
  }

 private:
  P<const CHeldFolder> m_folder;  // keeps the handle open
  int m_fd;
};

}  // namespace

P<IFileMetaModifier> CHeldFolder::createMetaModifier() const { return new CHeldFolderMetaModifier(this, m_fd); }

P<IFileSystem> anchorFileSystem(IFileSystem* fileSystem, const CURI& anchor, CEntryOwner owner) {
  if (auto* anchored = dynamic_cast<CAnchoredFileSystem*>(fileSystem)) {
    // A file system already anchored at or above this folder is returned as it is, with its own
    // owner; the one passed in is then not used.
    if (anchored->holds(anchor)) return fileSystem;
  }
  // The machine's own files alone: a share's server is asked by path.
  if (!listedItemsOf(fileSystem, anchor)) return fileSystem;
  return new CAnchoredFileSystem(anchor, owner);
}

}  // namespace basq
