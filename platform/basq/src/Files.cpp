/*
 * Carries out file operations on Windows paths with Linux calls, from existence checks to copying,
 * syncing and temporary objects. Many functions first test for a network share and pass the call
 * to its share file system. Otherwise hostOf turns the path into a host path, and a CHostAt often
 * supplies the folder handle and name for an *at call. Errors are thrown from errno, so it is
 * saved before cleanup calls that could change it. CTempFile and CTempFolder build on the free
 * functions: they create in the constructor and delete in the destructor unless detach was called
 * first.
 */
#include "basq/Files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <system_error>
#include <thread>
#include <vector>

#include "FileErrors.h"
#include "HostAt.h"
#include "basq/FileSystem.h"
#include "basq/NetworkAutoMounter.h"
#include "basq/SpareThreads.h"
#include "basq/SystemPaths.h"
#include "basq/TempFile.h"
#include "win/MachineRoot.h"

namespace basq {

using detail::CHostAt;
using detail::hostOf;
using detail::throwFileError;

namespace {

// Tells only success or failure; a caller that needs the reason reads errno, which ok() sets again
// when a folder on the way failed to open. With follow false a link itself is examined, not its
// target.
bool hostStat(const std::string& host, struct stat& st, bool follow = true) {
  const CHostAt at(host);
  return at.ok() && ::fstatat(at.dir(), at.name(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) == 0;
}

// open(2) of a path of any length.
int hostOpen(const std::string& host, int flags, mode_t mode = 0) {
  const CHostAt at(host);
  return at.ok() ? ::openat(at.dir(), at.name(), flags, mode) : -1;
}

// Errors that a retry may get past.
bool isPassing(int err) { return err == EINTR || err == EAGAIN || err == EBUSY || err == ETXTBSY; }

// Deletes everything inside the open folder dfd, never following links.
void removeContents(int dfd, const String& displayPath) {
  // A successful fdopendir takes over dfd, and closedir then closes it. On failure the descriptor
  // is still held here and must be closed by hand.
  DIR* dir = ::fdopendir(dfd);
  if (!dir) {
    int e = errno;
    ::close(dfd);
    throwFileError(e, "Cannot list", displayPath);
  }
  // The names are gathered before the first deletion, because POSIX leaves open how readdir treats
  // entries that change during the scan.
  std::vector<std::string> names;
  while (dirent* d = ::readdir(dir)) {
    if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
    names.emplace_back(d->d_name);
  }
  int fd = ::dirfd(dir);
  // A read-only folder keeps nothing from being deleted, as on Windows.
  struct stat self {};
  // Unlinking needs write permission on the folder, not on the entry. A folder of mode 0555
  // becomes 0755 here; a failed fchmod is ignored, since the deletions below then report the
  // error.
  if (!names.empty() && ::fstat(fd, &self) == 0 && (self.st_mode & S_IWUSR) == 0)
    ::fchmod(fd, (self.st_mode & 07777) | S_IRWXU);
  for (const auto& name : names) {
    String child = displayPath + u"\\" + String(name);
    struct stat st {};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // The entry vanished after the listing, which is the wanted result anyway.
      if (errno == ENOENT) continue;
      int e = errno;
      ::closedir(dir);
      throwFileError(e, "Cannot inspect", child);
    }
    if (S_ISDIR(st.st_mode)) {
      // O_NOFOLLOW makes the open fail if a link has taken the folder's place since the check
      // above.
      int cfd = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      // A folder its owner may not read cannot be listed, so the owner gets full rights and the
      // open is tried once more.
      if (cfd < 0 && errno == EACCES && ::fchmodat(fd, name.c_str(), (st.st_mode & 07777) | S_IRWXU, 0) == 0)
        cfd = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (cfd < 0) {
        int e = errno;
        ::closedir(dir);
        throwFileError(e, "Cannot open", child);
      }
      try {
        // The recursive call takes over cfd, so it is not closed here. The folder must be empty
        // before its parent can remove it below.
        removeContents(cfd, child);
      } catch (...) {
        ::closedir(dir);
        throw;
      }
      if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        int e = errno;
        ::closedir(dir);
        throwFileError(e, "Cannot delete the folder", child);
      }
    } else if (::unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT) {
      int e = errno;
      ::closedir(dir);
      throwFileError(e, "Cannot delete", child);
    }
  }
  ::closedir(dir);
}

// An entry is hidden when its name starts with a dot or its stored Windows attributes have the
// hidden bit. One that cannot be opened or has no stored attributes counts as visible.
bool isHiddenEntry(int dfd, const std::string& name) {
  if (!name.empty() && name[0] == '.') return true;
  char buf[32];
  // O_NONBLOCK keeps the open from waiting on a FIFO. O_NOFOLLOW makes a link fail to open, so a
  // link without a leading dot counts as visible.
  int fd = ::openat(dfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  // One byte is held back for the terminator added below, which strtoul needs to find the end of
  // the decimal text.
  ssize_t n = ::fgetxattr(fd, windowsAttributesXattrName(), buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = 0;
  return (std::strtoul(buf, nullptr, 10) & IFileInfoBase::attrHidden) != 0;
}

bool folderIsEmpty(CWindowsPathRef path, bool ignoreHidden) {
  std::string host = hostOf(path);
  int fd = hostOpen(host, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throwFileError(errno, "Cannot open the folder", path.toString());
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    int e = errno;
    ::close(fd);
    throwFileError(e, "Cannot list", path.toString());
  }
  bool empty = true;
  while (dirent* d = ::readdir(dir)) {
    if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
    if (ignoreHidden && isHiddenEntry(::dirfd(dir), d->d_name)) continue;
    // One entry that counts settles the answer, so the scan stops here.
    empty = false;
    break;
  }
  ::closedir(dir);
  return empty;
}

}  // namespace

// Takes the low half of each random byte first: five digits need (5 + 1) / 2 = 3 bytes, and a
// first byte of 0x3a gives "a3". Requests above 128 digits are cut to 128, as many as 64 bytes can
// supply.
String makeRandomNamePart(int hexDigits) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  unsigned char bytes[64];
  int n = std::min(hexDigits, 128);
  size_t need = static_cast<size_t>((n + 1) / 2);
  if (::getrandom(bytes, need, 0) != static_cast<ssize_t>(need)) throwSysError("getrandom");
  for (int i = 0; i < n; ++i) out += kHex[(bytes[i / 2] >> ((i % 2) * 4)) & 15];
  return String(out);
}

namespace {
// A path on a network share goes to the share file system that reaches its
// server (a mount's login, else as a guest).
bool isSharePath(CWindowsPathRef path) { return CWindowsPathTraits::isUNCPath(path.toString()); }
CURI shareURI(CWindowsPathRef path) { return CURI(path, false); }
P<CSMBFileSystem> sharesOf(const CURI& uri) { return CNetworkAutoMounter::get().fileSystemFor(uri); }
}  // namespace

namespace {
// The host path for an existence query: none for an empty path or a drive
// the machine does not have (nothing exists there); a network share still
// throws, since "absent" would be a lie.
bool hostForQuery(CWindowsPathRef path, std::string& host) {
  if (path.isEmpty()) return false;
  try {
    host = hostOf(path);
    return true;
  } catch (const CFileSystemError& e) {
    if (e.getProblem() == CFileSystemError::notFound) return false;
    throw;
  }
}
}  // namespace

// On the host, links are followed: a link to a regular file counts, one to a folder or to nothing
// does not.
bool fileExists(CWindowsPathRef path) {
  if (isSharePath(path)) return sharesOf(shareURI(path))->fileExists(shareURI(path));
  std::string host;
  struct stat st {};
  return hostForQuery(path, host) && hostStat(host, st) && S_ISREG(st.st_mode);
}

bool folderExists(CWindowsPathRef path) {
  if (isSharePath(path)) return sharesOf(shareURI(path))->folderExists(shareURI(path));
  std::string host;
  struct stat st {};
  return hostForQuery(path, host) && hostStat(host, st) && S_ISDIR(st.st_mode);
}

// On the host, the last name is not followed, so a link with a missing target exists here although
// fileExists and folderExists both deny it.
bool pathExists(CWindowsPathRef path) {
  if (isSharePath(path)) return sharesOf(shareURI(path))->pathExists(shareURI(path));
  std::string host;
  struct stat st {};
  return hostForQuery(path, host) && hostStat(host, st, false);
}

// On the host, true means this call made the folder, false that it was already there. Missing
// parents are made first with the same mode: if only C:\a exists, asking for C:\a\b\c makes b,
// then c.
bool ensureFolderExists(CWindowsPathRef path, int mode) {
  if (isSharePath(path)) return sharesOf(shareURI(path))->ensureFolderExists(shareURI(path), mode);
  TPathImpl<CWindowsPathTraits> n = path.toAbsolute();
  std::string host = hostOf(n);
  struct stat st {};
  if (hostStat(host, st)) {
    if (S_ISDIR(st.st_mode)) return false;
    throwFileError(EEXIST, "A file stands where the folder should be", n.toString());
  }
  TPathImpl<CWindowsPathTraits> parent = n.getParent();
  // The recursion ends at a path whose parent is empty or is the path itself.
  if (!parent.isEmpty() && !(parent == n)) ensureFolderExists(parent, mode);
  // Built only after the parents exist, because for a very long path the constructor opens the
  // folders on the way.
  const CHostAt at(host);
  if (!at.ok() || ::mkdirat(at.dir(), at.name(), static_cast<mode_t>(mode)) != 0) {
    // Another process may have made the folder since the check above. That is accepted, but it was
    // not made here, hence false.
    if (errno == EEXIST && hostStat(host, st) && S_ISDIR(st.st_mode)) return false;
    throwFileError(errno, "Cannot create the folder", n.toString(), true);
  }
  return true;
}

bool ensureFileExists(CWindowsPathRef path, int retryCount) {
  if (isSharePath(path)) {
    P<CSMBFileSystem> shares = sharesOf(shareURI(path));
    if (shares->fileExists(shareURI(path))) return false;
    shares->ensureFileExists(shareURI(path));
    return true;
  }
  std::string host = hostOf(path);
  for (int attempt = 0;; ++attempt) {
    // O_EXCL joins the existence test and the creation in one step, so true goes only to the
    // caller that really created the file. An existing file is neither opened nor changed.
    int fd = hostOpen(host, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    int err = errno;
    if (err == EEXIST) {
      struct stat st {};
      if (hostStat(host, st) && S_ISDIR(st.st_mode)) throwFileError(EISDIR, "A folder stands where the file should be", path.toString());
      return false;
    }
    // retryCount counts the extra tries: 3 allows four attempts, with 50 ms between them.
    if (!isPassing(err) || attempt >= retryCount) throwFileError(err, "Cannot create the file", path.toString(), true);
    ::usleep(50000);
  }
}

// On the host, true means an entry was removed, false that none was there and ignoreNotFound
// accepted this. A link is removed itself and its target stays.
bool deleteFile(CWindowsPathRef path, bool ignoreNotFound, int retryCount, bool clearReadOnly) {
  if (isSharePath(path)) {
    P<CSMBFileSystem> shares = sharesOf(shareURI(path));
    if (ignoreNotFound && !shares->pathExists(shareURI(path))) return false;
    shares->deleteFile(shareURI(path), ignoreNotFound);
    return true;
  }
  std::string host = hostOf(path);
  struct stat st {};
  if (hostStat(host, st, false) && S_ISDIR(st.st_mode))
    throwFileError(EISDIR, "Cannot delete a folder as a file", path.toString());
  (void)clearReadOnly;  // the read-only attribute is kept as meta data and never blocks the host
  for (int attempt = 0;; ++attempt) {
    const CHostAt at(host);
    if (at.ok() && ::unlinkat(at.dir(), at.name(), 0) == 0) return true;
    // Holds the reason of whichever step failed: ok() restores the errno of a failed folder open,
    // and unlinkat sets its own.
    int err = errno;
    // ENOTDIR means that something on the way is not a folder, so the path cannot exist either.
    if ((err == ENOENT || err == ENOTDIR) && ignoreNotFound) return false;
    if (!isPassing(err) || attempt >= retryCount) throwFileError(err, "Cannot delete", path.toString());
    ::usleep(50000);
  }
}

void deleteEmptyFolder(CWindowsPathRef path, bool ignoreNotFound) {
  if (isSharePath(path)) {
    sharesOf(shareURI(path))->deleteEmptyFolder(shareURI(path), ignoreNotFound);
    return;
  }
  const CHostAt at(hostOf(path));
  if (at.ok() && ::unlinkat(at.dir(), at.name(), AT_REMOVEDIR) == 0) return;
  int err = errno;
  if ((err == ENOENT) && ignoreNotFound) return;
  // POSIX lets a non-empty folder be reported with either code; they are merged so that callers
  // meet just one.
  if (err == EEXIST) err = ENOTEMPTY;
  throwFileError(err, "Cannot delete the folder", path.toString());
}

// On the host, this deletes the folder with its contents and quietly accepts one that is missing.
// The order is fixed: look without following links, empty the folder through its own descriptor,
// then remove its name.
void unlinkFolder(CWindowsPathRef path) {
  if (isSharePath(path)) {
    sharesOf(shareURI(path))->unlinkFolder(shareURI(path));
    return;
  }
  std::string host = hostOf(path);
  struct stat st {};
  if (!hostStat(host, st, false)) {
    if (errno == ENOENT) return;
    throwFileError(errno, "Cannot inspect", path.toString());
  }
  const CHostAt at(host);
  if (!S_ISDIR(st.st_mode)) {
    // A link (or file) given as the folder: only it goes.
    if ((!at.ok() || ::unlinkat(at.dir(), at.name(), 0) != 0) && errno != ENOENT)
      throwFileError(errno, "Cannot delete", path.toString());
    return;
  }
  int fd = at.ok() ? ::openat(at.dir(), at.name(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
  if (fd < 0) throwFileError(errno, "Cannot open the folder", path.toString());
  // removeContents takes over fd, so it is not closed here, even when the call throws.
  removeContents(fd, path.toString());
  if (::unlinkat(at.dir(), at.name(), AT_REMOVEDIR) != 0 && errno != ENOENT) throwFileError(errno, "Cannot delete the folder", path.toString());
}

bool isFolderEmpty(CWindowsPathRef path) {
  if (isSharePath(path)) return sharesOf(shareURI(path))->isFolderEmpty(shareURI(path));
  return folderIsEmpty(path, false);
}
bool isFolderEmpty_IgnoreHiddenObjects(CWindowsPathRef path) { return folderIsEmpty(path, true); }

// Copies the content, the permission bits, two extended attributes and the times. The source is
// opened and checked first, so a source that cannot be opened leaves an existing destination
// untouched.
void copyFile(CWindowsPathRef from, CWindowsPathRef to, bool overwrite) {
  std::string src = hostOf(from), dst = hostOf(to);
  int in = hostOpen(src, O_RDONLY | O_CLOEXEC);
  if (in < 0) throwFileError(errno, "Cannot open", from.toString());
  struct stat st {};
  ::fstat(in, &st);
  if (S_ISDIR(st.st_mode)) {
    ::close(in);
    throwFileError(EISDIR, "Cannot copy a folder as a file", from.toString());
  }
  // Without overwrite, O_EXCL makes an existing destination an error. The mode matters only for a
  // newly created file, and the umask still narrows it.
  int out = hostOpen(dst, O_WRONLY | O_CREAT | O_CLOEXEC | (overwrite ? O_TRUNC : O_EXCL), st.st_mode & 0777);
  if (out < 0) {
    int e = errno;
    ::close(in);
    throwFileError(e, "Cannot create", to.toString(), true);
  }
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(in);
      ::close(out);
      throwFileError(e, "Cannot read", from.toString());
    }
    if (n == 0) break;
    // write may take fewer bytes than offered, so the rest is sent again from done. A result of
    // zero sets no errno and is reported as a full disk.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        int e = w < 0 ? errno : ENOSPC;
        ::close(in);
        ::close(out);
        throwFileError(e, "Cannot write", to.toString(), true);
      }
      done += w;
    }
  }
  for (const char* name : {windowsAttributesXattrName(), creationTimeXattrName()}) {
    char v[64];
    // An attribute that is missing or longer than 64 bytes is left out without failing the copy.
    ssize_t n = ::fgetxattr(in, name, v, sizeof v);
    if (n > 0) ::fsetxattr(out, name, v, static_cast<size_t>(n), 0);
  }
  // Set after the last write, because writing would move the modification time again.
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  ::futimens(out, times);
  ::close(in);
  // Some file systems, NFS among them, may report a failed write only at close, so this result is
  // checked too.
  if (::close(out) != 0) throwFileError(errno, "Cannot write", to.toString(), true);
}

TPathImpl<CWindowsPathTraits> getVolumeRootPath(CWindowsPathRef path) {
  TPathImpl<CWindowsPathTraits> abs = path.toAbsolute();
  auto table = win::CDeviceTable::current();
  TPathImpl<CWindowsPathTraits> best;
  for (const auto& v : table->volumes())
    for (const auto& m : v.mountPoints) {
      TPathImpl<CWindowsPathTraits> mp(String(m), true);
      if (mp.contains(abs) && mp.toString().length() > best.toString().length()) best = mp;
    }
  if (!best.isEmpty()) {
    String t = best.toString();
    if (!CWindowsPathTraits::isSeparator(t.last())) t += u'\\';
    return TPathImpl<CWindowsPathTraits>::fromNormalizedText(t);
  }
  TPathImpl<CWindowsPathTraits> root = abs.getRoot();
  String t = root.toString();
  if (!t.isEmpty() && !CWindowsPathTraits::isSeparator(t.last())) t += u'\\';
  return TPathImpl<CWindowsPathTraits>::fromNormalizedText(t);
}

void syncFolder(CWindowsPathRef folder) {
  // A share offers no flush: what its server acknowledged is all there is.
  if (isSharePath(folder)) return;
  std::string host = hostOf(folder);
  int fd = hostOpen(host, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throwFileError(errno, "Cannot open the folder", folder.toString());
  // Syncing the folder makes its entries durable, such as the name of a new or renamed file, which
  // syncing the file alone need not do.
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) throwFileError(err, "Cannot sync the folder", folder.toString(), true);
}

namespace {
// Upper limit for the syncs that one syncFiles call runs at the same time.
constexpr size_t kSyncLanes = 32;
}  // namespace

// Starts writing out the files, then waits for them on several lanes. A failed sync is thrown only
// after the lanes have finished, for the first failing file in list order.
void syncFiles(const std::vector<TPathImpl<CWindowsPathTraits>>& files) {
  struct Open {
    int fd;
    // Points into the caller's vector, which must stay unchanged during the call.
    const TPathImpl<CWindowsPathTraits>* path;
  };
  std::vector<Open> open;
  open.reserve(files.size());
  auto closeAll = [&] {
    for (const Open& o : open) ::close(o.fd);
    open.clear();
  };
  try {
    for (const auto& file : files) {
      if (isSharePath(file)) continue;  // no flush on a share
      std::string host = hostOf(file);
      int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) throwFileError(errno, "Cannot open the file", file.toString());
      // Recorded at once so that closeAll finds the descriptor. The call after it only starts the
      // writing, so the data of the files is on its way before the first wait.
      open.push_back({fd, &file});
      ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    }
    // The syncs wait side by side: the file system then commits its journal
    // once for all that wait together, instead of once per file in a row.
    std::vector<int> errors(open.size(), 0);
    const size_t lanes = std::min<size_t>(open.size(), kSyncLanes);
    // A lane steps through the files by the number of lanes: with 70 files and 32 lanes, lane 5
    // syncs files 5, 37 and 69. EINVAL and EROFS are passed over, as they mean the file does not
    // support syncing.
    auto syncLane = [&](size_t lane) {
      for (size_t i = lane; i < open.size(); i += lanes)
        if (::fdatasync(open[i].fd) != 0 && errno != EINVAL && errno != EROFS) errors[i] = errno;
    };
    // Declared before waitForLanes, so the futures still exist when that object's destructor waits
    // for them.
    std::vector<std::future<void>> others;
    // The lanes use this frame: none may outlive it, whatever is thrown.
    struct WaitForLanes {
      std::vector<std::future<void>>& lanes;
      ~WaitForLanes() {
        for (std::future<void>& f : lanes) f.wait();
      }
    } waitForLanes{others};
    // Lane 0 is kept for the calling thread. If lane 10 cannot be started, the loop stops with
    // lane at 10, and lanes 10 and up run here before lane 0.
    size_t lane = 1;
    try {
      for (; lane < lanes; ++lane) others.push_back(runOnSpareThread([&syncLane, lane] { syncLane(lane); }));
    } catch (const std::system_error&) {
      // No thread to be had: the lanes left run here.
    }
    for (size_t rest = lane; rest < lanes; ++rest) syncLane(rest);
    if (lanes > 0) syncLane(0);
    for (std::future<void>& f : others) f.wait();
    others.clear();
    for (size_t i = 0; i < open.size(); ++i)
      if (errors[i] != 0) throwFileError(errors[i], "Cannot sync the file", open[i].path->toString(), true);
  } catch (...) {
    closeAll();
    throw;
  }
  closeAll();
}

// Flushes the whole file system that holds the path. With a result pointer, a CError becomes false
// there; with null it is thrown on.
void flushVolume(CWindowsPathRef volumeRoot, bool* result) {
  if (isSharePath(volumeRoot)) {
    // Nothing of a share waits here: its server has every acknowledged write.
    if (result) *result = true;
    return;
  }
  try {
    std::string host = hostOf(volumeRoot);
    int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throwFileError(errno, "Cannot open the volume", volumeRoot.toString());
    int rc = ::syncfs(fd);
    int err = errno;
    ::close(fd);
    if (rc != 0) throwFileError(err, "Cannot flush the volume", volumeRoot.toString(), true);
    if (result) *result = true;
  } catch (const CError&) {
    if (!result) throw;
    *result = false;
  }
}

// mkdirat tests and claims the name in one step, so two callers cannot get the same folder. Only a
// taken name leads to another try, up to 100 in total. Mode 0700 keeps other users out.
TPathImpl<CWindowsPathTraits> createUniqueTempFolder(const String& prefix, CWindowsPathRef parent) {
  TPathImpl<CWindowsPathTraits> base = parent.isEmpty() ? CSystemPaths::getTempFolder(true) : parent;
  for (int attempt = 0; attempt < 100; ++attempt) {
    TPathImpl<CWindowsPathTraits> p = base << (prefix + makeRandomNamePart());
    const CHostAt at(hostOf(p));
    if (at.ok() && ::mkdirat(at.dir(), at.name(), 0700) == 0) return p;
    if (errno != EEXIST) throwFileError(errno, "Cannot create the folder", p.toString(), true);
  }
  throw CFileSystemError(CFileSystemError::alreadyExists, "No unique folder name was free", CProps{{"path", base.toString()}});
}

// Claims a name as createUniqueTempFolder does, here through O_EXCL. The file is left empty and
// closed, and the caller has to delete it.
TPathImpl<CWindowsPathTraits> createTempFile(const String& prefix, const String& extension, CWindowsPathRef folder) {
  TPathImpl<CWindowsPathTraits> base = folder.isEmpty() ? CSystemPaths::getTempFolder(true) : folder;
  for (int attempt = 0; attempt < 100; ++attempt) {
    TPathImpl<CWindowsPathTraits> p = base << (prefix + makeRandomNamePart() + extension);
    int fd = hostOpen(hostOf(p), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return p;
    }
    if (errno != EEXIST) throwFileError(errno, "Cannot create the file", p.toString(), true);
  }
  throw CFileSystemError(CFileSystemError::alreadyExists, "No unique file name was free", CProps{{"path", base.toString()}});
}

// ---- temp objects

CTempFile::CTempFile(const TPathImpl<CWindowsPathTraits>& folder, const String& prefix, const String& extension)
    : m_path(createTempFile(prefix, extension, folder)) {}

// A file that is already gone is accepted. Exceptions must stop here, because one leaving a
// destructor would end the program.
CTempFile::~CTempFile() {
  try {
    if (!m_path.isEmpty()) deleteFile(m_path, true);
  } catch (...) {
    onExceptionInDestructorIgnored("CTempFile::~CTempFile");
  }
}

// Hands the file and the duty to delete it to the caller; the emptied path tells the destructor to
// do nothing.
TPathImpl<CWindowsPathTraits> CTempFile::detach() { return std::exchange(m_path, TPathImpl<CWindowsPathTraits>()); }

CTempFolder::CTempFolder(const TPathImpl<CWindowsPathTraits>& parent, const String& prefix)
    : m_path(createUniqueTempFolder(prefix, parent)) {}

CTempFolder::~CTempFolder() {
  try {
    if (!m_path.isEmpty()) unlinkFolder(m_path);
  } catch (...) {
    onExceptionInDestructorIgnored("CTempFolder::~CTempFolder");
  }
}

TPathImpl<CWindowsPathTraits> CTempFolder::detach() { return std::exchange(m_path, TPathImpl<CWindowsPathTraits>()); }

CNamelessTempFile::CNamelessTempFile(const TPathImpl<CWindowsPathTraits>& folder)
    : m_folder(folder.isEmpty() ? CSystemPaths::getTempFolder(true) : folder) {
  // O_TMPFILE takes the folder instead of a file name. The kernel frees the space once the
  // descriptor is closed.
  m_fd = hostOpen(hostOf(m_folder), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (m_fd >= 0) return;
  // A file system without unnamed files: a named one, its name gone at once.
  CTempFile named(m_folder, u"nameless");
  // This second descriptor keeps the data reachable after named deletes the name at the end of the
  // constructor.
  m_fd = hostOpen(hostOf(named.getPath()), O_RDWR | O_CLOEXEC);
  if (m_fd < 0) throwFileError(errno, "Cannot open the file", named.getPath().toString(), true);
}

CNamelessTempFile::~CNamelessTempFile() { ::close(m_fd); }

// Returns the offset where the block begins, for use with readAt: with m_size at 100, appending 50
// bytes returns 100 and leaves m_size at 150. m_size moves only after the last byte is written, so
// after a failed append the next one starts at the same place.
int64_t CNamelessTempFile::append(const void* data, size_t size) {
  const int64_t start = m_size;
  const auto* p = static_cast<const char*>(data);
  for (size_t done = 0; done < size;) {
    const ssize_t n = ::pwrite(m_fd, p + done, size - done, static_cast<off_t>(start + int64_t(done)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throwFileError(n < 0 ? errno : ENOSPC, "Cannot write a temporary file in", m_folder.toString(), true);
    done += size_t(n);
  }
  m_size += int64_t(size);
  return start;
}

// size is the total counted from the start of the file, not an addition. False means the file
// system cannot set room aside; append does not depend on it.
bool CNamelessTempFile::reserve(int64_t size) {
  if (size <= m_size) return true;
  for (;;) {
    // The file keeps its size: append writes at its end, into the room.
    if (::fallocate(m_fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) == 0) return true;
    if (errno == EINTR) continue;
    if (errno == EOPNOTSUPP || errno == ENOSYS) return false;
    throwFileError(errno, "Cannot set room aside for a temporary file in", m_folder.toString(), true);
  }
}

void CNamelessTempFile::readAt(int64_t offset, void* data, size_t size) const {
  // The room left is compared, because offset plus size could overflow: with m_size 100, offset 90
  // and size 20, 20 exceeds the 10 left and the call throws.
  if (offset < 0 || offset > m_size || int64_t(size) > m_size - offset)
    throw CIOError(CIOError::unexpectedEndOfData, "Reading past the end of a temporary file");
  auto* p = static_cast<char*>(data);
  for (size_t done = 0; done < size;) {
    const ssize_t n = ::pread(m_fd, p + done, size - done, static_cast<off_t>(offset + int64_t(done)));
    if (n < 0 && errno == EINTR) continue;
    // The range was checked above, so an early end means the file is shorter than m_size says; it
    // is reported as EIO.
    if (n <= 0) throwFileError(n < 0 ? errno : EIO, "Cannot read a temporary file in", m_folder.toString());
    done += size_t(n);
  }
}

}  // namespace basq
