/*
 * Changes owner, permissions and Windows attribute bits of an existing file. Access lists are
 * reduced to what a Unix mode can hold: the granted SIDs are folded into one owner, one group and
 * permission bits, then applied with chown and chmod. Compression and sparseness are only
 * recorded, as bits in the extended attribute that also holds the other Windows attributes; the
 * file's data stays as it is.
 */
#include "basq/FileRef.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include <fcntl.h>

#include "FileErrors.h"
#include "HostAt.h"
#include "basq/FileSystem.h"

namespace basq {

using detail::CHostAt;
using detail::throwFileError;

namespace {

// Splits a SID into prefix and number: "S-1-22-1-1000" with the prefix "S-1-22-1-" gives 1000. A
// bare prefix is refused.
bool sidNumber(const String& sid, const char* prefix, int64_t& out) {
  String p(prefix);
  if (!sid.startsWith(p)) return false;
  out = parseInt64(sid.substr(p.length()), true);
  return sid.length() > p.length();
}

void setAttributeBit(int fd, const String& path, uint32_t bit, bool on) {
  if (fd < 0) throw CInvalidArgError("CFileRef", "No open file");
  char buf[32] = {};
  ssize_t n = ::fgetxattr(fd, windowsAttributesXattrName(), buf, sizeof buf - 1);
  // A file without stored attributes starts from the archive bit, the same default that reading
  // its information gives a regular file, so setting one bit does not lose it.
  uint32_t attrs = n > 0 ? static_cast<uint32_t>(std::strtoul(buf, nullptr, 10)) : IFileInfoBase::attrArchive;
  attrs = on ? (attrs | bit) : (attrs & ~bit);
  std::string v = std::to_string(attrs);
  if (::fsetxattr(fd, windowsAttributesXattrName(), v.data(), v.size(), 0) != 0)
    throwFileError(errno, "Cannot set the attributes of", path, true);
}

void setAttributeBit(CWindowsFileHandle* file, uint32_t bit, bool on) {
  if (!file || !file->isOpen()) throw CInvalidArgError("CFileRef", "No open file");
  setAttributeBit(file->getFD(), file->getPath().toString(), bit, on);
}

}  // namespace

// Fails at once when nothing is there. A link is accepted as itself, even if its target is
// missing.
CFileRef::CFileRef(const TPathImpl<CWindowsPathTraits>& path) : m_path(path), m_host(toHostPath(path)) {
  struct stat st {};
  const CHostAt at(m_host);
  if (!at.ok() || ::fstatat(at.dir(), at.name(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    throwFileError(errno, "Cannot open", path.toString());
}

void CFileRef::setAccessControl(const CAccessControl& control) {
  struct stat st {};
  const CHostAt at(m_host);
  if (!at.ok() || ::fstatat(at.dir(), at.name(), &st, 0) != 0)
    throwFileError(errno, "Cannot read the access of", m_path.toString());
  int64_t owner = -1, group = -1;
  mode_t mode = 0;
  for (const auto& sid : control.getGrantedSIDs()) {
    int64_t n = -1;
    // The first user named becomes the owner, since a mode has room for only one. Further users
    // add no bits.
    if (sidNumber(sid, "S-1-22-1-", n)) {
      if (owner < 0) owner = n;
      if (n == owner) mode |= S_IRWXU;
    } else if (sidNumber(sid, "S-1-22-2-", n)) {
      if (group < 0) group = n;
      mode |= S_IRWXG;
    } else if (sid == CAccessControl::everyoneSID()) {
      mode |= S_IRWXU | S_IRWXG | S_IRWXO;
    } else if (sid == CAccessControl::adminGroupSID()) {
      // Administrators are root here: the owner bits serve a root owner.
      if (owner < 0) owner = 0;
      if (owner == 0) mode |= S_IRWXU;
    }
  }
  // On anything but a folder, execute bits survive only where the file already had them. Granting
  // a user and a group gives 0770; a file that was 0644 ends as 0660, one that was 0755 as 0770.
  if (!S_ISDIR(st.st_mode)) mode &= ~static_cast<mode_t>(S_IXUSR | S_IXGRP | S_IXOTH) | (st.st_mode & 0111);
  // The owner is changed only when it really differs, because chown usually needs privileges that
  // chmod on one's own file does not. A side given as -1 is left alone.
  if ((owner >= 0 && static_cast<uid_t>(owner) != st.st_uid) || (group >= 0 && static_cast<gid_t>(group) != st.st_gid)) {
    if (::fchownat(at.dir(), at.name(), owner >= 0 ? static_cast<uid_t>(owner) : static_cast<uid_t>(-1),
                   group >= 0 ? static_cast<gid_t>(group) : static_cast<gid_t>(-1), AT_SYMLINK_NOFOLLOW) != 0)
      throwFileError(errno, "Cannot set the owner of", m_path.toString(), true);
  }
  if (::fchmodat(at.dir(), at.name(), mode, 0) != 0) throwFileError(errno, "Cannot set the access of", m_path.toString(), true);
}

void CFileRef::forceSetAccessControl(const CAccessControl& control) {
  try {
    setAccessControl(control);
  } catch (const CError&) {
    // The second attempt comes after taking ownership, as only the owner or a privileged process
    // may change a mode. Its errors reach the caller.
    setWindowsOwner(CAccessControl::userSID(::geteuid()));
    setAccessControl(control);
  }
}

void CFileRef::setWindowsOwner(const String& sid) {
  int64_t uid = -1;
  if (!sidNumber(sid, "S-1-22-1-", uid))
    throw CInvalidArgError("CFileRef::setWindowsOwner", "Not a user of this machine", CProps{{"sid", sid}});
  const CHostAt at(m_host);
  if (!at.ok() || ::fchownat(at.dir(), at.name(), static_cast<uid_t>(uid), static_cast<gid_t>(-1), AT_SYMLINK_NOFOLLOW) != 0)
    throwFileError(errno, "Cannot set the owner of", m_path.toString(), true);
}

void CFileRef::winSetFileCompressed(CWindowsFileHandle* file, bool on) {
  setAttributeBit(file, IFileInfoBase::attrCompressed, on);
}

void CFileRef::winSetFileSparse(CWindowsFileHandle* file, bool on) { setAttributeBit(file, IFileInfoBase::attrSparse, on); }

void CFileRef::winSetFileCompressed(win::HANDLE file, bool on) {
  // A bare handle carries no path, so an error from here names an empty one.
  setAttributeBit(win::getHandleFD(file), String(), IFileInfoBase::attrCompressed, on);
}

void CFileRef::winSetFileSparse(win::HANDLE file, bool on) {
  setAttributeBit(win::getHandleFD(file), String(), IFileInfoBase::attrSparse, on);
}

}  // namespace basq
