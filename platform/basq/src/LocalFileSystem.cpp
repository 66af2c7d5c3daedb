/*
 * Serves file operations on URIs, sending those that name a network share to the CSMBFileSystem it
 * holds and turning the rest into host calls. A local URI goes through pathOf to a Windows style
 * path, then through hostOf to a host path, which CHostAt splits into a folder descriptor and a
 * name for the *at calls. Failures of those calls leave as exceptions built from errno. Folder
 * listings are read whole into a CListedContents before the caller sees the first entry. Windows
 * attributes, creation times and named data streams are kept in extended attributes. The meta
 * modifiers at the end gather changes and write them out when applyCachedChanges runs.
 */
#include "basq/LocalFileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "FileErrors.h"
#include "HostAt.h"
#include "RunNow.h"
#include "SubDataStream.h"
#include "basq/FileStream.h"
#include "basq/Files.h"

namespace basq {

using detail::CHostAt;
using detail::hostOf;
using detail::runNow;
using detail::throwFileError;
using detail::CSubDataStream;
using detail::subDataStreamAttrName;
using detail::throwSubDataStreamError;
using WPath = TPathImpl<CWindowsPathTraits>;

namespace {

// statvfs(3) of a path of any length.
int hostStatVFS(const std::string& host, struct statvfs& sv) {
  // The CHostAt stays alive to the end of the function, since dir() and name() are used until the
  // item is open.
  const CHostAt at(host);
  if (!at.ok()) return -1;
  if (at.dir() == AT_FDCWD) return ::statvfs(host.c_str(), &sv);
  // O_PATH asks for no read permission on the item itself, so the query also works on a folder the
  // user cannot list.
  const int fd = ::openat(at.dir(), at.name(), O_PATH | O_CLOEXEC);
  if (fd < 0) return -1;
  const int rc = ::fstatvfs(fd, &sv);
  // close may overwrite errno, and callers build their error from it, so the value of fstatvfs is
  // put back afterwards.
  const int err = errno;
  ::close(fd);
  errno = err;
  return rc;
}

// A finished listing that is walked in memory. The cursor starts before the first entry: with two
// entries nextItem gives true, true, false, and the getters throw before the first call and after
// the last.
class CListedContents : public CBase, public virtual IFolderContentsIterator {
 public:
  std::vector<std::pair<String, P<IFileInfoBase>>> entries;
  // Filled in step with entries, one flag for each; an entry added without its flag would make
  // getItemNameProblem read past the end.
  std::vector<bool> invalidNames;  // beside entries: the host name is no valid UTF-8
  size_t pos = 0;
  bool started = false;
  bool nextItem() override {
    // The first call must stay on entry 0, so pos moves only once the walk has started.
    if (started) ++pos;
    started = true;
    return pos < entries.size();
  }
  String getItemName() override {
    check();
    return entries[pos].first;
  }
  P<IFileInfoBase> getItemInfo() override {
    check();
    return entries[pos].second;
  }
  String getItemNameProblem() override {
    check();
    return invalidNames[pos] ? String("the name is not valid UTF-8") : String();
  }

 private:
  void check() {
    if (!started || pos >= entries.size()) throw CError("The folder iterator is not on an entry");
  }
};

}  // namespace

CFileSystem::CFileSystem() : m_shares(new CSMBFileSystem()) {}

bool CFileSystem::isShare(const CURI& uri) { return CSMBFileSystem::isShareURI(uri); }

// Copies by reading one URI and storing to the other, which lets either end be a share. A failed
// store is reported through the returned operation, so without throwErrorIfFailed the copy would
// seem to have worked.
void CFileSystem::copyThroughStreams(const CURI& existing, const CURI& newURI, bool overwrite) {
  P<IIOStream> in = createStream(existing, IIOStream::accessRead, TFlags<IIOStream::Flags>());
  P<IBackgroundOp> op = backgroundStore(newURI, -1, in.get(), overwrite, nullptr);
  op->throwErrorIfFailed();
}

// A rename cannot span a share and this machine, so a file is copied and its source deleted. The
// deletion is reached only when the copy threw nothing, hence a failed copy leaves the source in
// place. Folders are refused before anything is written.
void CFileSystem::moveAcross(const CURI& oldURI, const CURI& newURI, bool overwrite) {
  if (!getFileInfo(oldURI, false)->isFile())
    CSMBFileSystem::throwNotSupported(oldURI, "Moving a folder between a share and this machine");
  copyThroughStreams(oldURI, newURI, overwrite);
  deleteFile(oldURI, false);
}

// One instance for the whole process, made at the first call; initialisation of a function's
// static is thread safe.
P<CFileSystem> CFileSystem::getDefault() {
  static P<CFileSystem> fs = new CFileSystem();
  return fs;
}

// The gate to the local side: a URI without a scheme or with the file scheme passes, while other
// schemes and network file URIs throw notSupported. Methods that serve shares must therefore test
// isShare before they call it.
WPath CFileSystem::pathOf(const CURI& uri) {
  if (uri.hasScheme() && !uri.isFileURI())
    throw CFileSystemError(CFileSystemError::notSupported, "The local file system serves only file URIs",
                           CProps{{"uri", uri.toString(true)}});
  if (uri.isNetworkFileURI())
    throw CFileSystemError(CFileSystemError::notSupported, "Network shares are not reachable from this machine",
                           CProps{{"uri", uri.toString(true)}});
  return uri.toFilePath();
}

// Both managers are set under one lock, so two concurrent calls cannot leave this object and the
// share side with different ones.
void CFileSystem::setLoginManager(IFileSystemLoginManager* manager) {
  std::lock_guard<CMutex> lock(m_mutex);
  m_loginManager = manager;
  m_shares->setLoginManager(manager);
}

P<IBackgroundOp> CFileSystem::backgroundStore(const CURI& uri, int64_t size, IInStream* input, bool overwrite,
                                             IDoneListener* listener) {
  return detail::storeNow(*this, uri, size, input, overwrite, listener);
}

// The lambda holds its arguments by reference, so the work has to be done before this call
// returns; the same goes for the move and the deletion below.
P<IBackgroundOp> CFileSystem::backgroundCreateFolder(const CURI& uri, int32_t mode, IDoneListener* listener) {
  return runNow(listener, [&] { createFolder(uri, mode); });
}

P<IBackgroundOp> CFileSystem::backgroundMoveFileOrFolder(const CURI& oldURI, const CURI& newURI, bool overwrite,
                                                        IDoneListener* listener) {
  return runNow(listener, [&] { moveFileOrFolder(oldURI, newURI, overwrite); });
}

// A missing file counts as a failure here, because ignoreNotFound is passed as false.
P<IBackgroundOp> CFileSystem::backgroundDeleteFile(const CURI& uri, IDoneListener* listener) {
  return runNow(listener, [&] { deleteFile(uri, false); });
}

P<IFileInfoBase> CFileSystem::getFileInfo(const CURI& uri, bool followSymLinks) {
  if (isShare(uri)) return m_shares->getFileInfo(uri, followSymLinks);
  WPath p = pathOf(uri);
  // A null result means the item does not exist, and it is turned into ENOENT so that callers
  // never get a null information object.
  P<CFileInfoBase> info = readHostFileInfo(hostOf(p), followSymLinks, p.toString());
  if (!info) throwFileError(ENOENT, "Cannot read the information of", p.toString(), false, uri.toString(true));
  // The reader knows only host and Windows paths, so the URI the caller used is added here.
  info->m_uri = uri;
  return info.get();
}

IFileInfoBase::Type CFileSystem::getItemType(const CURI& uri) {
  // A share's server tells the type only with the rest.
  if (isShare(uri)) return itemTypeFromInfo(this, uri);
  WPath p = pathOf(uri);
  return readHostItemType(hostOf(p), p.toString());
}

// Nothing on disk changes yet; a missing local item shows up only when the changes are applied.
P<IFileMetaModifier> CFileSystem::createMetaModifier(const CURI& uri, bool followSymLinks) {
  if (isShare(uri)) return m_shares->createMetaModifier(uri, followSymLinks);
  return new CLocalFileMetaModifier(pathOf(uri), followSymLinks);
}

// For a local path the answer is 512 whatever the file system reports; the query serves to throw
// when the path cannot be reached.
int32_t CFileSystem::getFileSectorSize(const CURI& uri) {
  if (isShare(uri)) return m_shares->getFileSectorSize(uri);
  struct statvfs sv {};
  if (hostStatVFS(hostOf(pathOf(uri)), sv) != 0) throwFileError(errno, "Cannot query", uri.toString(true));
  return 512;
}

namespace {

// Names an open item by device and inode, taken from the descriptor and not from a path that may
// meanwhile lead elsewhere. The device packs major and minor into one number: major 8, minor 1
// gives 8 * 2^32 + 1 = 34359738369. When statx fails the identity is a default one.
CItemIdentity identityOfOpen(int fd) {
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_INO, &sx) != 0) return CItemIdentity();
  return CItemIdentity{static_cast<int64_t>((static_cast<uint64_t>(sx.stx_dev_major) << 32) | sx.stx_dev_minor),
                       static_cast<int64_t>(sx.stx_ino)};
}

// The folder at host opened to be read, never a link at its name.
int openHostFolder(const std::string& host) {
  // O_NOFOLLOW guards only the last name of the path; links in the folders above it are still
  // followed. On failure the result is -1 with the reason in errno.
  const CHostAt at(host);
  return at.ok() ? ::openat(at.dir(), at.name(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
}

[[noreturn]] void throwNotListedFolder(const WPath& folder, const CURI& uri) {
  throw CFileSystemError(CFileSystemError::unspecified,
                         "The folder '" + folder.toString() +
                             "' is no longer the folder the backup listed (it was moved away or replaced, perhaps by "
                             "a link): nothing is read through it",
                         CProps{{"path", folder.toString()}, {"uri", uri.toString(true)}});
}

}  // namespace

// Takes over fd: fdopendir makes it part of the DIR, which closedir closes, and when fdopendir
// fails it is closed here. Callers must not use or close it afterwards. The path and URI serve
// only for the texts and the entries' names, not for finding the folder.
P<IFolderContentsIterator> detail::listOpenFolder(int fd, const WPath& p, const CURI& uri) {
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    const int err = errno;
    ::close(fd);
    throwFileError(err, "Cannot list", p.toString(), false, uri.toString(true));
  }
  P<CListedContents> list = new CListedContents();
  // The names are collected first so that they can be sorted; readdir gives them in no set order,
  // and sorting by bytes makes repeated listings of the same items come out alike.
  std::vector<std::string> names;
  while (dirent* d = ::readdir(dir)) {
    if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
    names.emplace_back(d->d_name);
  }
  std::sort(names.begin(), names.end());
  // Reaches the entries through the open descriptor, so the path still leads into this folder if
  // it is renamed while its items are being read.
  const std::string procFolder = "/proc/self/fd/" + std::to_string(::dirfd(dir)) + "/";
  try {
    for (const auto& n : names) {
      // The false asks for a link's own information and not that of its target.
      P<CFileInfoBase> info = readHostFileInfoAt(::dirfd(dir), n.c_str(), procFolder + n, false,
                                                 p.toString() + u"\\" + String(n));
      if (!info) continue;  // gone meanwhile
      const String name(n);
      info->m_uri = uri << name;
      list->entries.emplace_back(name, info.get());
      // A name that does not come back byte for byte from the conversion was not valid UTF-8; the
      // lone byte 0xFF is such a name. The entry stays in the list and the flag tells of the
      // problem.
      list->invalidNames.push_back(name.toUTF8() != n);
    }
  } catch (...) {
    ::closedir(dir);
    // The DIR, and the descriptor with it, is closed before the exception goes on, or each failed
    // listing would leave one open.
    throw;
  }
  ::closedir(dir);
  return list.get();
}

P<IFolderContentsIterator> CFileSystem::getFolderContents(const CURI& uri) {
  if (isShare(uri)) return m_shares->getFolderContents(uri);
  WPath p = pathOf(uri);
  const CHostAt at(hostOf(p));
  // Without O_NOFOLLOW a link to a folder is listed as the folder it points to, unlike in
  // getFolderContentsAs.
  const int fd = at.ok() ? ::openat(at.dir(), at.name(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
  if (fd < 0) throwFileError(errno, "Cannot list", p.toString(), false, uri.toString(true));
  return detail::listOpenFolder(fd, p, uri);
}

// Lists a folder only if it is still the one the caller knows. The identity and the entries come
// from the same descriptor, so a swap of the path between check and listing has no effect. With an
// unknown expected identity any folder is accepted, and listed tells the caller which one it was.
P<IFolderContentsIterator> CFileSystem::getFolderContentsAs(const CURI& uri, const CItemIdentity& expected,
                                                            CItemIdentity& listed) {
  if (isShare(uri)) CSMBFileSystem::throwNotSupported(uri, "Listing a folder as it was listed");
  WPath p = pathOf(uri);
  const int fd = openHostFolder(hostOf(p));
  if (fd < 0) {
    // A link now stands where the folder was: no longer a folder.
    throwFileError(errno == ELOOP ? ENOTDIR : errno, "Cannot list", p.toString(), false, uri.toString(true));
  }
  // Set before the comparison, so the caller learns the identity found even when the call throws.
  listed = identityOfOpen(fd);
  if (expected.known() && listed != expected) {
    ::close(fd);
    throwNotListedFolder(p, uri);
  }
  return detail::listOpenFolder(fd, p, uri);
}

// Opens a file relative to its parent folder, after comparing that folder with the one listed
// before. Since the file is opened by name inside the checked descriptor, replacing the parent's
// path afterwards cannot lead the open elsewhere. With follow false a link at the file's own name
// is refused as well.
P<IIOStream> CFileSystem::openListedFile(const CURI& uri, const CItemIdentity& folder, bool follow) {
  if (isShare(uri)) CSMBFileSystem::throwNotSupported(uri, "Opening a file as it was listed");
  const WPath p = pathOf(uri);
  const WPath parent = p.getParent();
  // The folder as the host names it: a shadow copy's root has no Windows
  // parent of its own.
  std::string host = hostOf(p);
  while (host.size() > 1 && host.back() == '/') host.pop_back();
  // Splits the host path by hand: "/srv/a/b.txt" gives the folder "/srv/a" and the name "b.txt",
  // "/b.txt" gives "/" and "b.txt", and a path without a slash is looked up in ".".
  const size_t slash = host.rfind('/');
  const std::string name = slash == std::string::npos ? host : host.substr(slash + 1);
  const int dir = openHostFolder(slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : host.substr(0, slash));
  if (dir < 0) {
    // A link or a file where the listed folder was.
    if (errno == ELOOP || errno == ENOTDIR) throwNotListedFolder(parent, uri);
    throwFileError(errno, "Cannot open", p.toString(), false, uri.toString(true));
  }
  // An unknown identity skips the comparison; the parent must still be a real folder, as
  // openHostFolder demands.
  if (folder.known() && identityOfOpen(dir) != folder) {
    ::close(dir);
    throwNotListedFolder(parent, uri);
  }
  // Not blocked on a FIFO that took the file's place.
  const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow ? 0 : O_NOFOLLOW));
  // Saved at once, because closing the folder may change errno before the result is looked at.
  const int err = errno;
  ::close(dir);
  if (fd < 0) {
    if (err == ELOOP)
      throw CFileSystemError(CFileSystemError::unspecified,
                             "A link took the place of the file '" + p.toString() + "': it is not read as the file",
                             CProps{{"path", p.toString()}, {"uri", uri.toString(true)}});
    throwFileError(err, "Cannot open", p.toString(), false, uri.toString(true));
  }
  // Asks about the open descriptor, so the answer holds for the very item that will be read.
  // Folders, devices and FIFOs can be opened for reading too and are turned away here.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw CFileSystemError(CFileSystemError::unspecified,
                           "Another kind of item took the place of the file '" + p.toString() +
                               "': it is not read as the file",
                           CProps{{"path", p.toString()}, {"uri", uri.toString(true)}});
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // By now the descriptor is in blocking mode again, as readers expect of a regular file. This
  // method no longer closes it: the handle carries it from here on.
  P<CWindowsFileHandle> handle = new CWindowsFileHandle(fd, p);
  P<CWindowsFileStream> s = new CWindowsFileStream(handle);
  s->setURI(uri);
  return s.get();
}

P<IIOStream> CFileSystem::createStream(const CURI& uri, IIOStream::Access access, TFlags<IIOStream::Flags> flags) {
  if (isShare(uri)) return m_shares->createStream(uri, access, flags);
  WPath p = pathOf(uri);
  P<CFileStream> s = new CFileStream(p, access, flags);
  s->setURI(uri);
  return s.get();
}


// A named stream is an extended attribute of the file, read whole into the stream's buffer when it
// is opened. An empty name means the file's own content. Reading a missing stream fails, while
// writing accepts it and starts empty.
P<IIOStream> CFileSystem::createSubDataStream(const CURI& uri, const String& name, IIOStream::Access access,
                                             TFlags<IIOStream::Flags> flags) {
  if (name.isEmpty()) return createStream(uri, access, flags);
  if (isShare(uri)) CSMBFileSystem::throwNotSupported(uri, "A named data stream");
  WPath p = pathOf(uri);
  std::string host = hostOf(p);
  std::string attr = subDataStreamAttrName(name);
  bool writable = access != IIOStream::accessRead;
  P<CSubDataStream> s = new CSubDataStream(host, p, name, uri, writable);
  struct stat st {};
  const CHostAt at(host);
  // The file itself must exist, also for a writer: an attribute cannot be kept without it.
  if (!at.ok() || ::fstatat(at.dir(), at.name(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    throwSubDataStreamError(errno, "Cannot open", p, name, uri);
  // Links are refused, neither followed nor given an attribute of their own.
  if (S_ISLNK(st.st_mode)) throwSubDataStreamError(EPERM, "Cannot open", p, name, uri);
  const std::string shortHost = at.path();
  // A null buffer of size 0 makes lgetxattr return the size of the value without reading it.
  ssize_t n = ::lgetxattr(shortHost.c_str(), attr.c_str(), nullptr, 0);
  // ENODATA means the file has no such attribute, which is fine for a writer; any other error ends
  // the call for readers and writers alike.
  if (n < 0 && (errno != ENODATA || !writable)) throwSubDataStreamError(errno, "Cannot open", p, name, uri);
  bool exists = n >= 0;
  if (exists && flags.has(IIOStream::flagMustNotExist))
    throw CFileSystemError(CFileSystemError::alreadyExists, "The stream exists: " + p.toString() + ":" + name,
                           CProps{{"path", p.toString()}, {"name", name}, {"uri", uri.toString(true)}});
  // Existing content is loaded for a writer too unless it truncates, so that writing part of the
  // stream keeps the rest.
  if (exists && !(writable && flags.has(IIOStream::flagTruncate))) {
    TBuffer<unsigned char>& b = s->getBuffer();
    b.setUsed(static_cast<size_t>(n));
    ssize_t got = ::lgetxattr(shortHost.c_str(), attr.c_str(), b.getData(), b.getUsed());
    if (got < 0) throwSubDataStreamError(errno, "Cannot read", p, name, uri);
    // The value may have shrunk between the two calls, so the buffer is cut to what was really
    // read. One that has grown meanwhile makes the second call fail with ERANGE.
    b.setUsed(static_cast<size_t>(got));
  }
  // A writer makes the stream, as opening a Windows stream does.
  if (writable) s->markDirty();
  return s.get();
}

// An existing item at the path is an error, unlike in ensureFolderExists. The host's umask still
// takes bits from mode: 0777 under a umask of 022 gives 0755.
void CFileSystem::createFolder(const CURI& uri, int32_t mode) {
  if (isShare(uri)) return m_shares->createFolder(uri, mode);
  WPath p = pathOf(uri);
  const CHostAt at(hostOf(p));
  if (!at.ok() || ::mkdirat(at.dir(), at.name(), static_cast<mode_t>(mode)) != 0)
    throwFileError(errno, "Cannot create the folder", p.toString(), true, uri.toString(true));
}

bool CFileSystem::ensureFolderExists(const CURI& uri, int32_t mode) {
  if (isShare(uri)) return m_shares->ensureFolderExists(uri, mode);
  return basq::ensureFolderExists(pathOf(uri), mode);
}

void CFileSystem::ensureFileExists(const CURI& uri) {
  if (isShare(uri)) return m_shares->ensureFileExists(uri);
  basq::ensureFileExists(pathOf(uri));
}

void CFileSystem::createFileHardLink(const CURI& existing, const CURI& newURI) {
  if (isShare(newURI) || isShare(existing)) CSMBFileSystem::throwNotSupported(newURI, "A hard link");
  WPath a = pathOf(existing), b = pathOf(newURI);
  const CHostAt from(hostOf(a)), to(hostOf(b));
  // With flags 0 a link given as existing is itself linked, not its target. Both paths must be on
  // one file system, or linkat fails with EXDEV.
  if (!from.ok() || !to.ok() || ::linkat(from.dir(), from.name(), to.dir(), to.name(), 0) != 0)
    throwFileError(errno, "Cannot create a hard link to", a.toString(), true, newURI.toString(true));
}

void CFileSystem::createFolderHardLink(const CURI&, const CURI& newURI) {
  throw CFileSystemError(CFileSystemError::notSupported, "Folders cannot be hard-linked",
                         CProps{{"uri", newURI.toString(true)}});
}

// Gives the text to store in a link. A relative target such as "../a/b" is kept as it stands, to
// be resolved from the link's folder; one with a scheme or a leading slash becomes a host path,
// and pathOf throws if it is not local.
std::string detail::linkTargetText(const CURI& target) {
  if (!target.hasScheme() && !target.getPath().startsWith(u"/")) return target.getPath().toUTF8();  // relative
  return toHostPath(CFileSystem::pathOf(target));
}

void CFileSystem::createFileSymLink(const CURI& target, const CURI& newURI) {
  if (isShare(newURI) || isShare(target)) CSMBFileSystem::throwNotSupported(newURI, "A link");
  WPath b = pathOf(newURI);
  const std::string text = detail::linkTargetText(target);
  const CHostAt at(hostOf(b));
  // The target need not exist, since symlinkat stores the text unchecked. An item already at the
  // new path makes it fail.
  if (!at.ok() || ::symlinkat(text.c_str(), at.dir(), at.name()) != 0)
    throwFileError(errno, "Cannot create the link", b.toString(), true, newURI.toString(true));
}

// Links on this host do not record whether they point to a file or a folder, so one method serves
// both.
void CFileSystem::createFolderSymLink(const CURI& target, const CURI& newURI) { createFileSymLink(target, newURI); }

bool CFileSystem::fileExists(const CURI& uri) { return isShare(uri) ? m_shares->fileExists(uri) : basq::fileExists(pathOf(uri)); }
bool CFileSystem::folderExists(const CURI& uri) {
  return isShare(uri) ? m_shares->folderExists(uri) : basq::folderExists(pathOf(uri));
}
bool CFileSystem::pathExists(const CURI& uri) { return isShare(uri) ? m_shares->pathExists(uri) : basq::pathExists(pathOf(uri)); }

bool CFileSystem::quickCheckFolderAccessible(const CURI& uri) {
  if (isShare(uri)) return m_shares->quickCheckFolderAccessible(uri);
  const CHostAt at(hostOf(pathOf(uri)));
  struct stat st {};
  // Listing a folder takes read permission and reaching its items takes search permission, so both
  // are asked for. Links are followed, and a failed host call gives false, not an exception.
  return at.ok() && ::fstatat(at.dir(), at.name(), &st, 0) == 0 && S_ISDIR(st.st_mode) &&
         ::faccessat(at.dir(), at.name(), R_OK | X_OK, 0) == 0;
}

bool CFileSystem::isFolderEmpty(const CURI& uri) {
  return isShare(uri) ? m_shares->isFolderEmpty(uri) : basq::isFolderEmpty(pathOf(uri));
}

void CFileSystem::deleteFile(const CURI& uri, bool ignoreNotFound) {
  if (isShare(uri)) return m_shares->deleteFile(uri, ignoreNotFound);
  basq::deleteFile(pathOf(uri), ignoreNotFound);
}

void CFileSystem::deleteSymLink(const CURI& uri) {
  if (isShare(uri)) CSMBFileSystem::throwNotSupported(uri, "A link");
  WPath p = pathOf(uri);
  struct stat st {};
  const CHostAt at(hostOf(p));
  if (!at.ok() || ::fstatat(at.dir(), at.name(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    throwFileError(errno, "Cannot delete the link", p.toString());
  // unlinkat would remove a regular file just as well, so the type is tested first;
  // AT_SYMLINK_NOFOLLOW above makes the test see the link and not its target.
  if (!S_ISLNK(st.st_mode))
    throw CFileSystemError(CFileSystemError::unspecified, "Not a link: " + p.toString(), CProps{{"path", p.toString()}});
  if (::unlinkat(at.dir(), at.name(), 0) != 0) throwFileError(errno, "Cannot delete the link", p.toString());
}

void CFileSystem::deleteEmptyFolder(const CURI& uri, bool ignoreNotFound) {
  if (isShare(uri)) return m_shares->deleteEmptyFolder(uri, ignoreNotFound);
  basq::deleteEmptyFolder(pathOf(uri), ignoreNotFound);
}

void CFileSystem::unlinkFolder(const CURI& uri) {
  if (isShare(uri)) return m_shares->unlinkFolder(uri);
  basq::unlinkFolder(pathOf(uri));
}

CURI CFileSystem::getVolumeRootPath(const CURI& uri) {
  if (isShare(uri)) return m_shares->getVolumeRootPath(uri);
  return CURI(basq::getVolumeRootPath(pathOf(uri)), false);
}

CURI CFileSystem::createUniqueFilename(const CURI& folder, const String& prefix) {
  if (isShare(folder)) return m_shares->createUniqueFilename(folder, prefix);
  return CURI(createTempFile(prefix, String(), pathOf(folder)), false);
}

CURI CFileSystem::createUniqueFolderName(const CURI& folder, const String& prefix) {
  if (isShare(folder)) return m_shares->createUniqueFolderName(folder, prefix);
  return CURI(createUniqueTempFolder(prefix, pathOf(folder)), false);
}

// Two shares are left to the share side, a mix goes to moveAcross, and two local paths are
// renamed. Only the rename keeps the item itself; a regular file going to another file system is
// copied and then deleted.
void CFileSystem::moveFileOrFolder(const CURI& oldURI, const CURI& newURI, bool overwrite) {
  if (isShare(oldURI) && isShare(newURI)) return m_shares->moveFileOrFolder(oldURI, newURI, overwrite);
  if (isShare(oldURI) || isShare(newURI)) return moveAcross(oldURI, newURI, overwrite);
  WPath a = pathOf(oldURI), b = pathOf(newURI);
  const CHostAt from(hostOf(a)), to(hostOf(b));
  // RENAME_NOREPLACE lets the kernel refuse an existing target in the same step as the rename,
  // where a separate test beforehand would leave a gap.
  unsigned flags = overwrite ? 0 : RENAME_NOREPLACE;
  if (from.ok() && to.ok() && ::renameat2(from.dir(), from.name(), to.dir(), to.name(), flags) == 0) return;
  // Kept in a variable because the fstatat below may overwrite errno, while the error thrown at
  // the end must tell why the rename failed.
  int err = errno;
  if (err == EXDEV) {
    struct stat st {};
    // Only regular files take the copying route; a folder or a link that would cross file systems
    // ends in the EXDEV error below.
    if (::fstatat(from.dir(), from.name(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      basq::copyFile(a, b, overwrite);
      // Runs only after copyFile returned without throwing, so the source is not lost to a failed
      // copy.
      basq::deleteFile(a);
      return;
    }
  }
  if (err == EEXIST && !overwrite) detail::throwMoveOntoExisting(a.toString(), newURI.toString(true));
  throwFileError(err, "Cannot move", a.toString(), true, newURI.toString(true));
}

void CFileSystem::copyFile(const CURI& existing, const CURI& newURI, bool overwrite) {
  // One share is enough to need streams, and two shares are copied that way as well.
  if (isShare(existing) || isShare(newURI)) return copyThroughStreams(existing, newURI, overwrite);
  basq::copyFile(pathOf(existing), pathOf(newURI), overwrite);
}

int64_t CFileSystem::getFreeSpaceInFolder(const CURI& uri) {
  if (isShare(uri)) return m_shares->getFreeSpaceInFolder(uri);
  WPath p = pathOf(uri);
  struct statvfs sv {};
  if (hostStatVFS(hostOf(p), sv) != 0) throwFileError(errno, "Cannot query the free space of", p.toString());
  // f_bavail counts the blocks open to ordinary users, without those reserved for root, in units
  // of f_frsize: 1000 blocks of 4096 bytes give 4096000. Both are widened first so that the
  // product is made in 64 bits.
  return static_cast<int64_t>(sv.f_bavail) * static_cast<int64_t>(sv.f_frsize);
}

String CFileSystem::getAccountOrUserNameUsedForAccess(const CURI& uri) {
  if (isShare(uri)) return m_shares->getAccountOrUserNameUsedForAccess(uri);
  if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_name) return String(pw->pw_name);
  // A user id without an entry in the user database is given as its number, such as "1000".
  return toString(static_cast<int64_t>(::geteuid()));
}

P<IFileSystem::CNativeMetaData> CFileSystem::getNativeMetaData(const CURI& uri, bool followSymLinks, const String& name) {
  if (isShare(uri)) return m_shares->getNativeMetaData(uri, followSymLinks, name);
  WPath p = pathOf(uri);
  const CHostAt at(hostOf(p));
  struct stat st {};
  if (!at.ok() || ::fstatat(at.dir(), at.name(), &st, followSymLinks ? 0 : AT_SYMLINK_NOFOLLOW) != 0)
    throwFileError(errno, "Cannot read the information of", p.toString());
  P<CNativeMetaData> md = new CNativeMetaData();
  auto add = [&](const char* key, const String& value) {
    // An empty name asks for all values, another one only for its own; a name that matches none of
    // the keys yields an empty set and no error.
    if (name.isEmpty() || name == key) md->values.set(key, value);
  };
  // Written in decimal and with the bits of the file type: a regular file of mode 0644 has st_mode
  // 0100644 in octal, so the text is "33188".
  add("mode", toString(static_cast<int64_t>(st.st_mode)));
  add("uid", toString(static_cast<int64_t>(st.st_uid)));
  add("gid", toString(static_cast<int64_t>(st.st_gid)));
  return md;
}

// ---- meta modifier

CLocalFileMetaModifier::CLocalFileMetaModifier(const WPath& path, bool followSymLinks)
    : m_path(path), m_follow(followSymLinks) {}

// Keeps m_set and m_clear disjoint, so of several calls for one bit the last one counts.
void CLocalFileMetaModifier::setBit(uint32_t bit, bool on) {
  if (on) {
    m_set |= bit;
    m_clear &= ~bit;
  } else {
    m_clear |= bit;
    m_set &= ~bit;
  }
}

// Drops the single bits asked for before, as the whole value replaces them; bits set afterwards
// are applied on top of it.
void CLocalFileMetaModifier::setWindowsAttributes(uint64_t attributes) {
  m_replaceAttributes = true;
  m_attributes = static_cast<uint32_t>(attributes);
  m_set = m_clear = 0;
}

void CLocalFileMetaModifier::applyCachedChanges() {
  const CHostAt at(hostOf(m_path));
  if (!at.ok()) throwFileError(errno, "Cannot change the meta data of", m_path.toString(), true);
  applyAt(at.dir(), at.name(), at.path());
}

// Writes the gathered changes to an item named by folder and name, or to the open descriptor
// itself when name is null. xattrHost is a path to the same item, for the attribute calls that
// take no folder descriptor. The steps are not undone: if one throws, those before it remain in
// effect.
void CLocalFileMetaModifier::applyAt(int dir, const char* name, const std::string& xattrHost) {
  const String& shown = m_path.toString();
  // name null: dir is the open item itself.
  const bool open = name == nullptr;
  struct stat st {};
  // A link itself keeps no extended attributes and no mode on this host;
  // what a link points at is never changed through it.
  const bool isLink =
      !open && !m_follow && ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
  // On a link that is not followed this does nothing and reports nothing, so the rest of the
  // changes can still be applied.
  auto setX = [&](const char* attr, const std::string& value) {
    if (isLink) return;
    int rc = open ? ::fsetxattr(dir, attr, value.data(), value.size(), 0)
             : m_follow ? ::setxattr(xattrHost.c_str(), attr, value.data(), value.size(), 0)
                        : ::lsetxattr(xattrHost.c_str(), attr, value.data(), value.size(), 0);
    if (rc != 0) throwFileError(errno, "Cannot keep the Windows meta data of", shown, true);
  };
  if (m_replaceAttributes || m_set || m_clear) {
    // Replaced whole, they need nothing of what the item holds now.
    uint32_t attrs = m_attributes;
    if (!m_replaceAttributes) {
      // Single bits have to be merged with the attributes the item has now, so these are read
      // first, by the same route the new value will take.
      P<CFileInfoBase> now = open ? readHostFileInfoAt(dir, "", xattrHost, true, shown)
                                  : readHostFileInfoAt(dir, name, xattrHost, m_follow, shown);
      if (!now) throwFileError(ENOENT, "Cannot change the meta data of", shown);
      attrs = now->m_attributes;
    }
    // With 0x21 present, 0x2 to set and 0x1 to clear the result is 0x22.
    attrs = (attrs | m_set) & ~m_clear;
    // Whether an item is a folder or a link is a matter of the item itself, so these two bits are
    // not stored even if the caller passed them.
    attrs &= ~static_cast<uint32_t>(IFileInfoBase::attrDirectory | IFileInfoBase::attrReparsePoint);
    setX(windowsAttributesXattrName(), std::to_string(attrs));
  }
  // The host has no call to set a file's creation time, so it is kept as text, in microseconds, in
  // an attribute.
  if (m_created.isValid()) setX(creationTimeXattrName(), std::to_string(m_created.toMicros()));
  if (m_modified.isValid()) {
    struct timespec times[2];
    times[0].tv_sec = 0;
    // Leaves the access time as it is; the seconds beside it are then ignored.
    times[0].tv_nsec = UTIME_OMIT;
    int64_t us = m_modified.toMicros();
    // Rounds down for times before 1970 too, because tv_nsec must not be negative: -1500000
    // microseconds give sec -2 and 500000000 nanoseconds, where plain division would give -1 and a
    // negative rest.
    int64_t sec = us >= 0 ? us / 1000000 : -((-us + 999999) / 1000000);
    times[1].tv_sec = sec;
    times[1].tv_nsec = (us - sec * 1000000) * 1000;
    const int rc = open ? ::futimens(dir, times) : ::utimensat(dir, name, times, m_follow ? 0 : AT_SYMLINK_NOFOLLOW);
    if (rc != 0) throwFileError(errno, "Cannot set the times of", shown, true);
  }
  // A negative mode means none was asked for. It comes last, since a mode without write permission
  // could make the attribute steps above fail. fchmodat with flags 0 follows links, so a link must
  // be kept out here or its target would change.
  if (m_mode >= 0 && !isLink) {
    const int rc = open ? ::fchmod(dir, static_cast<mode_t>(m_mode)) : ::fchmodat(dir, name, static_cast<mode_t>(m_mode), 0);
    if (rc != 0) throwFileError(errno, "Cannot set the mode of", shown, true);
  }
}

namespace {

// The meta data of a file open for writing, set through its handle.
class COpenFileMetaModifier : public CLocalFileMetaModifier {
 public:
  COpenFileMetaModifier(P<CWindowsFileHandle> handle, const WPath& path)
      : CLocalFileMetaModifier(path, true), m_handle(std::move(handle)) {}
  void applyCachedChanges() override {
    // The stream may have been closed since this modifier was made; its descriptor number could by
    // now belong to another file.
    if (!m_handle->isOpen()) throwFileError(EBADF, "Cannot change the meta data of", m_handle->getPath().toString(), true);
    applyAt(m_handle->getFD(), nullptr, "/proc/self/fd/" + std::to_string(m_handle->getFD()));
  }

 private:
  // Shared with the stream, so the handle object outlives the stream if the modifier does.
  P<CWindowsFileHandle> m_handle;
};

}  // namespace

// Gives null for a null stream, a stream of another class or one already closed, so callers must
// test the result before using it.
P<IFileMetaModifier> createOpenFileMetaModifier(IIOStream* stream) {
  auto* file = dynamic_cast<CWindowsFileStream*>(stream);
  if (!file || !file->getHandle() || !file->getHandle()->isOpen()) return nullptr;
  return new COpenFileMetaModifier(file->getHandle(), file->getHandle()->getPath());
}

}  // namespace basq
