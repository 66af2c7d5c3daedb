/*
 * Builds file information from what statx reports and from two extended attributes that hold a
 * Windows creation time and Windows attribute bits. Both ways in, by path or by open folder and
 * name, end in readHostFileInfoAt; a missing entry comes back as null or as the unknown type,
 * while other failures throw. COnDemandFileInfo puts that read off until it is first needed and
 * then keeps the answer. CFileSystemIterator walks a folder, or a whole tree, with a stack of
 * sorted listings.
 */
#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "FileErrors.h"
#include "HostAt.h"
#include "basq/FileSystem.h"
#include "basq/LocalFileSystem.h"

namespace basq {

using detail::CHostAt;
using detail::throwFileError;

namespace {

bool readXattr(const std::string& host, const char* name, bool follow, std::string& out) {
  char buf[64];
  ssize_t n = follow ? ::getxattr(host.c_str(), name, buf, sizeof buf - 1)
                     : ::lgetxattr(host.c_str(), name, buf, sizeof buf - 1);
  // An empty value counts as absent, and so does one longer than 63 bytes, for which the call
  // fails instead of cutting it short.
  if (n <= 0) return false;
  out.assign(buf, static_cast<size_t>(n));
  return true;
}

// Both default to true, meaning "ask": a listing that fails must not hide an attribute that is
// there.
struct XattrsHeld {
  bool created = true, attributes = true;
};

// Most entries carry neither of our attributes: one listing of names costs a
// path lookup where asking for each costs one apiece.
XattrsHeld xattrsHeld(const std::string& host, bool follow) {
  char names[1024];
  const ssize_t n = follow ? ::listxattr(host.c_str(), names, sizeof names)
                           : ::llistxattr(host.c_str(), names, sizeof names);
  if (n < 0) return XattrsHeld{};  // too many to list here, or no answer: ask for each
  XattrsHeld held{false, false};
  // The names lie back to back, each with its own terminating zero, so the step is the length plus
  // one. An empty listing skips the loop and leaves both false.
  for (const char* p = names; p < names + n; p += std::strlen(p) + 1) {
    if (std::strcmp(p, creationTimeXattrName()) == 0) held.created = true;
    if (std::strcmp(p, windowsAttributesXattrName()) == 0) held.attributes = true;
  }
  return held;
}

}  // namespace

String IFileInfoBase::getUnixUserName() {
  if (!hasUnixInfo() || getUnixUserID() < 0) return String();
  passwd pw {}, *found = nullptr;
  char buf[4096];
  // An ID without an account is no error to getpwuid_r: it returns 0 and leaves found null. Both
  // that and a real failure fall through to the number as text.
  if (::getpwuid_r(static_cast<uid_t>(getUnixUserID()), &pw, buf, sizeof buf, &found) == 0 && found)
    return String(found->pw_name);
  return toString(getUnixUserID());
}

String IFileInfoBase::getUnixGroupName() {
  if (!hasUnixInfo() || getUnixGroupID() < 0) return String();
  group gr {}, *found = nullptr;
  char buf[4096];
  if (::getgrgid_r(static_cast<gid_t>(getUnixGroupID()), &gr, buf, sizeof buf, &found) == 0 && found)
    return String(found->gr_name);
  return toString(getUnixGroupID());
}

namespace {

IFileInfoBase::Type typeOfMode(mode_t mode) {
  if (S_ISREG(mode)) return IFileInfoBase::typeFile;
  if (S_ISDIR(mode)) return IFileInfoBase::typeFolder;
  if (S_ISLNK(mode)) return IFileInfoBase::typeSymLink;
  return IFileInfoBase::typeOther;
}

}  // namespace

// Asks for the type alone and does not follow a link, so a link reports as a link. A missing
// entry, or a parent that is not a folder, gives typeUnknown instead of an error.
IFileInfoBase::Type readHostItemType(const std::string& hostPath, const String& displayPath) {
  struct statx sx {};
  const CHostAt at(hostPath);
  if (!at.ok() || ::statx(at.dir(), at.name(), AT_STATX_SYNC_AS_STAT | AT_SYMLINK_NOFOLLOW, STATX_TYPE, &sx) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return IFileInfoBase::typeUnknown;
    throwFileError(errno, "Cannot read the information of", displayPath);
  }
  return typeOfMode(sx.stx_mode);
}

// Null means that nothing is there; callers must test for it. Other failures throw with
// displayPath, the name the user knows, not the host path.
P<CFileInfoBase> readHostFileInfo(const std::string& hostPath, bool follow, const String& displayPath) {
  const CHostAt at(hostPath);
  if (!at.ok()) {
    if (errno == ENOENT || errno == ENOTDIR) return nullptr;
    throwFileError(errno, "Cannot read the information of", displayPath);
  }
  return readHostFileInfoAt(at.dir(), at.name(), at.path(), follow, displayPath);
}

// The entry is read through dir and name, but its extended attributes through xattrPath, so the
// two must name the same entry.
P<CFileInfoBase> readHostFileInfoAt(int dir, const char* name, const std::string& xattrPath, bool follow,
                                    const String& displayPath) {
  struct statx sx {};
  // An empty name: dir is the entry itself.
  int flags = AT_STATX_SYNC_AS_STAT | (follow ? 0 : AT_SYMLINK_NOFOLLOW) | (*name ? 0 : AT_EMPTY_PATH);
  if (::statx(dir, name, flags, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return nullptr;
    throwFileError(errno, "Cannot read the information of", displayPath);
  }
  P<CFileInfoBase> info = new CFileInfoBase();
  mode_t mode = sx.stx_mode;
  info->m_type = typeOfMode(mode);
  info->m_size = static_cast<int64_t>(sx.stx_size);
  auto ts = [](const struct statx_timestamp& t) {
    // Nanoseconds are cut down to whole microseconds: 1 s and 2500 ns become 1000002.
    return CTime::fromMicros(static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000);
  };
  info->m_dataModified = ts(sx.stx_mtime);
  info->m_metaModified = ts(sx.stx_ctime);
  info->m_accessed = ts(sx.stx_atime);
  // Not every file system records a birth time; the mask tells whether it was filled in. Without
  // it the modification time stands in.
  info->m_created = (sx.stx_mask & STATX_BTIME) ? ts(sx.stx_btime) : info->m_dataModified;
  info->m_id = static_cast<int64_t>(sx.stx_ino);
  // Major and minor share one number, the major in the upper half: major 8 and minor 1 give
  // 34359738369.
  info->m_volumeID = static_cast<int64_t>((static_cast<uint64_t>(sx.stx_dev_major) << 32) | sx.stx_dev_minor);
  info->m_linkCount = sx.stx_nlink;
  info->m_hasUnixInfo = true;
  info->m_unixMode = mode;
  info->m_owner = sx.stx_uid;
  info->m_group = sx.stx_gid;
  info->m_hasWindowsInfo = true;

  const std::string& host = xattrPath;
  const XattrsHeld held = xattrsHeld(host, follow);
  std::string v;
  // A stored creation time replaces the host's birth time, which cannot be set from outside.
  if (held.created && readXattr(host, creationTimeXattrName(), follow, v))
    info->m_created = CTime::fromMicros(std::strtoll(v.c_str(), nullptr, 10));
  uint32_t attrs = 0;
  if (held.attributes && readXattr(host, windowsAttributesXattrName(), follow, v)) {
    attrs = static_cast<uint32_t>(std::strtoul(v.c_str(), nullptr, 10));
  } else {
    // Without stored attributes they are derived: a leading dot means hidden and a regular file
    // gets the archive bit. The name may hold a path, so only its last part counts, and "." and
    // ".." are not hidden.
    const char* slash = std::strrchr(name, '/');
    const std::string base = slash ? std::string(slash + 1) : std::string(name);
    if (!base.empty() && base[0] == '.' && base != "." && base != "..") attrs |= IFileInfoBase::attrHidden;
    if (info->m_type == IFileInfoBase::typeFile) attrs |= IFileInfoBase::attrArchive;
  }
  // The folder and link bits follow the real type. Stored values for them are dropped first, so a
  // stale or copied attribute cannot contradict m_type.
  attrs &= ~static_cast<uint32_t>(IFileInfoBase::attrDirectory | IFileInfoBase::attrReparsePoint);
  if (info->m_type == IFileInfoBase::typeFolder) attrs |= IFileInfoBase::attrDirectory;
  if (info->m_type == IFileInfoBase::typeSymLink) attrs |= IFileInfoBase::attrReparsePoint;
  // stx_blocks counts units of 512 bytes whatever the block size of the file system. A file of
  // 1048576 bytes with 8 blocks occupies 4096 and so is marked sparse.
  if (info->m_type == IFileInfoBase::typeFile && sx.stx_blocks * 512 < sx.stx_size && sx.stx_size > 0)
    attrs |= IFileInfoBase::attrSparse;
  info->m_attributes = attrs;

  if (info->m_type == IFileInfoBase::typeSymLink) {
    std::vector<char> buf(4096);
    ssize_t n = ::readlinkat(dir, name, buf.data(), buf.size());
    // readlinkat writes no terminating zero, so the length has to come from n. A failed read
    // leaves the target empty.
    std::string target = n > 0 ? std::string(buf.data(), static_cast<size_t>(n)) : std::string();
    // An absolute target is mapped back to a Windows path, or kept as the host wrote it when it
    // has none. A relative one only has its slashes turned, so "../a/b" becomes "..\a\b".
    if (!target.empty() && target[0] == '/') {
      info->m_symLinkTarget = fromHostPath(target).toString();
      if (info->m_symLinkTarget.isEmpty()) info->m_symLinkTarget = String(target);
    } else {
      String t(target);
      for (auto& c : t.u16())
        if (c == u'/') c = u'\\';
      info->m_symLinkTarget = t;
    }
    struct stat st {};
    // This call follows the link to learn what it leads to; a dangling link fails here and stays
    // symLinkUnknown.
    if (::fstatat(dir, name, &st, 0) != 0) info->m_symLinkType = IFileInfoBase::symLinkUnknown;
    else info->m_symLinkType = S_ISDIR(st.st_mode) ? IFileInfoBase::symLinkFolder : IFileInfoBase::symLinkFile;
    info->m_symLinkFlavor = IFileInfoBase::flavorSymLink;
  }
  return info;
}

// Takes a snapshot through the interface. A source that cannot tell its size is recorded as -1,
// and the error comes up only if getSize is called on the copy.
CFileInfoBase::CFileInfoBase(IFileInfoBase* o) {
  m_type = o->getType();
  try {
    m_size = o->getSize();
  } catch (const CError&) {
    m_size = -1;
  }
  m_symLinkType = o->getSymLinkType();
  m_symLinkFlavor = o->getSymLinkFlavor();
  m_symLinkTarget = o->getSymLinkTargetPath();
  m_created = o->getCreatedTime();
  m_dataModified = o->getDataModifiedTime();
  m_metaModified = o->getMetaModifiedTime();
  m_accessed = o->getAccessedTime();
  m_id = o->tryGetID();
  m_volumeID = o->tryGetVolumeID();
  m_linkCount = o->getHardLinkCount();
  m_hasWindowsInfo = o->hasWindowsInfo();
  m_attributes = o->getWindowsAttributes();
  m_hasUnixInfo = o->hasUnixInfo();
  m_unixMode = o->getUnixMode();
  m_owner = o->getUnixOwner();
  m_group = o->getUnixGroup();
}

int64_t CFileInfoBase::getSize() {
  if (m_size < 0) throw CError("File size is unknown", String(), -1, CProps{{"uri", m_uri.toString(true)}});
  return m_size;
}

COnDemandFileInfo::COnDemandFileInfo(const TPathImpl<CWindowsPathTraits>& path, bool followSymLinks)
    : m_path(path), m_follow(followSymLinks) {}

COnDemandFileInfo::COnDemandFileInfo(const CURI& uri, bool followSymLinks)
    : m_path(CFileSystem::pathOf(uri)), m_follow(followSymLinks) {}

// The first call reads the disk and later calls return the same object, so changes made afterwards
// do not show. A missing entry is cached too, as an object of unknown type, which lets the getters
// work without a null test.
CFileInfoBase& COnDemandFileInfo::info() {
  if (!m_info) {
    m_info = readHostFileInfo(toHostPath(m_path), m_follow, m_path.toString());
    if (!m_info) m_info = new CFileInfoBase();  // type 0: nothing there
    m_info->m_uri = CURI(m_path, true);
  }
  return *m_info;
}

bool COnDemandFileInfo::exists() { return info().getType() != typeUnknown; }

// ---- iterator

CFileSystemIterator::CFileSystemIterator(IFileSystem* fileSystem, const CURI& folder, bool recursive)
    : m_fs(fileSystem), m_recursive(recursive) {
  push(folder);
}

CFileSystemIterator::CFileSystemIterator(const TPathImpl<CWindowsPathTraits>& folder, bool recursive)
    : m_fs(CFileSystem::getDefault().get()), m_recursive(recursive) {
  push(CURI(folder, false));
}

// Reads the whole folder before it returns, so changes made to the folder during the walk do not
// disturb this level. Entries are sorted by name to give a stable order.
void CFileSystemIterator::push(const CURI& folder) {
  Level level;
  level.folder = folder;
  P<IFolderContentsIterator> it = m_fs->getFolderContents(folder);
  while (it->nextItem()) level.entries.emplace_back(it->getItemName(), it->getItemInfo());
  std::sort(level.entries.begin(), level.entries.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  m_stack.push_back(std::move(level));
}

bool CFileSystemIterator::next() {
  // A folder is entered on the call after the one that returned it, which gives the caller the
  // chance to skip it in between. With a folder a holding x, and a file b, the order is a, a\x, b.
  // Links have their own type and are not entered. This must come before top is taken below, since
  // pushing can move the levels in memory.
  if (m_info && m_recursive && !m_skip && m_info->getType() == IFileInfoBase::typeFolder) push(m_uri);
  m_skip = false;
  while (!m_stack.empty()) {
    Level& top = m_stack.back();
    if (top.next < top.entries.size()) {
      auto& e = top.entries[top.next++];
      m_name = e.first;
      m_info = e.second;
      m_uri = top.folder << m_name;
      // Entries of the starting folder have depth 0.
      m_depth = static_cast<int>(m_stack.size()) - 1;
      return true;
    }
    m_stack.pop_back();
  }
  // With m_info cleared, further calls find an empty stack and return false again.
  m_info = nullptr;
  m_name.clear();
  m_uri = CURI();
  return false;
}

}  // namespace basq
