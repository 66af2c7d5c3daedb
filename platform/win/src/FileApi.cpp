/*
 * Serves Windows file calls from Linux ones: a Windows path is mapped to a host path and opened,
 * and the descriptor is wrapped in a heap object whose address is the HANDLE. Later calls look
 * that address up in a mutex-guarded set before they dereference it. BackupWrite parses a record
 * stream that may be cut at any byte, keeping its place in a context the caller passes back and
 * finally frees with an abort call. File data goes into the file, security descriptors become
 * owner and mode, and other records become extended attributes. Failures leave a Windows code in a
 * per-thread variable.
 */
#include "win/FileApi.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "ProcessHandles.h"
#include "WinText.h"
#include "win/MachineRoot.h"
#include "win/ServiceControl.h"

namespace win {

namespace {

thread_local DWORD t_lastError = ERROR_SUCCESS;
std::atomic<PathMapper> g_mapper{nullptr};
std::atomic<int> g_contexts{0};
// Guards the hook and its cookie as a pair, so that a call never sees a new hook with an old
// cookie.
std::mutex g_hookMutex;
BackupWriteHook g_hook = nullptr;
void* g_hookCookie = nullptr;

// What a Windows extended attribute value may hold on Linux at most.
constexpr int64_t kMaxXattrValue = 65536;
// Counted in bytes, so a name may have up to 32768 UTF-16 units. It bounds what a header can make
// BackupWrite collect in memory.
constexpr uint32_t kMaxStreamNameBytes = 65536;

// What a file HANDLE points to. The object owns fd; access keeps the rights asked for at opening,
// which applySecurity checks later because the Linux descriptor does not carry them.
struct CHandle {
  int fd = -1;
  std::string hostPath;
  bool isFolder = false;
  DWORD access = 0;
};

std::mutex g_handlesMutex;
// The set of live file handles; hold g_handlesMutex while using it. Being a function-local static,
// it is built on first use and so does not depend on the order of static initialisation.
std::set<CHandle*>& handles() {
  static std::set<CHandle*> s;
  return s;
}

// Only compares the pointer value, so a stale or foreign HANDLE gives null and is not
// dereferenced. The lock ends on return: the result stays valid until CloseHandle deletes the
// object.
CHandle* lookup(HANDLE h) {
  std::lock_guard<std::mutex> lock(g_handlesMutex);
  auto* p = static_cast<CHandle*>(h);
  return handles().count(p) ? p : nullptr;
}

BOOL fail(DWORD error) {
  t_lastError = error;
  return 0;
}

// Turns a Windows path into a host path, or returns an empty string with *error set. With drive C
// on /mnt/c, "c:\dir\a.txt" becomes "/mnt/c/dir/a.txt".
std::string defaultMapper(const std::u16string& path, DWORD* error) {
  std::u16string p = path;
  if (p.rfind(u"\\\\?\\", 0) == 0) p = p.substr(4);
  // A path that starts with a slash counts as a host path already and passes through without drive
  // mapping.
  if (!p.empty() && p[0] == u'/') return utf16ToUTF8(p);
  if (p.size() >= 2 && p[1] == u':' && ((p[0] >= u'A' && p[0] <= u'Z') || (p[0] >= u'a' && p[0] <= u'z'))) {
    // Clearing bit 0x20 makes an ASCII letter upper case: 'c' (0x63) becomes 'C' (0x43). The range
    // check above keeps other characters out.
    char letter = static_cast<char>(p[0] & ~0x20);
    std::string folder = CDriveMap::current()->hostFolder(letter);
    if (folder.empty()) {
      *error = ERROR_PATH_NOT_FOUND;
      return std::string();
    }
    std::string rest = utf16ToUTF8(p.substr(2));
    for (char& c : rest)
      if (c == '\\') c = '/';
    while (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
    if (rest.empty()) return folder;
    // A drive mapped to the host root must not produce a double slash.
    return folder == "/" ? "/" + rest : folder + "/" + rest;
  }
  *error = ERROR_PATH_NOT_FOUND;
  return std::string();
}

// "/a/b" gives "/a", "/a" gives "/", and a name without a slash gives ".".
std::string parentOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The Windows read-only attribute as the base library keeps it on a file.
bool hasReadOnlyAttribute(const std::string& hostPath) {
  char value[32] = {};
  // One byte is held back so the zeroed buffer stays terminated for strtoul. A missing attribute,
  // an unreadable one or one longer than 31 bytes counts as not read-only.
  ssize_t n = ::lgetxattr(hostPath.c_str(), "user.basq.winattr", value, sizeof value - 1);
  if (n <= 0) return false;
  // The value is decimal text, and bit 0 is the flag: "33" is read-only, "32" is not.
  return (std::strtoul(value, nullptr, 10) & 0x1u) != 0;
}

// Linux reports ENOENT both for a missing file and for a missing folder on the way, while Windows
// tells them apart. If the parent can be reached the file is what is missing; otherwise the path
// is. Pass errno in by value, since stat may change it.
DWORD openError(int err, const std::string& hostPath) {
  if (err == ENOENT) {
    struct stat st {};
    if (::stat(parentOf(hostPath).c_str(), &st) != 0) return ERROR_PATH_NOT_FOUND;
  }
  return windowsErrorFromErrno(err);
}

// ---- security descriptors (self-relative form)

struct CSid {
  uint64_t authority = 0;
  std::vector<uint32_t> subs;
  bool operator==(const CSid& o) const { return authority == o.authority && subs == o.subs; }
};

// The top byte is widened to unsigned before the shift, because a value of 0x80 or more would
// overflow a signed int.
uint32_t le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Reads a SID at byte offset off: revision, count of sub-authorities, six bytes of authority, then
// four bytes for each sub-authority. Both length checks come before the bytes they cover are read.
// With 15 sub-authorities at most, a SID takes no more than 68 bytes.
bool parseSid(const std::string& sd, size_t off, CSid& sid) {
  if (off + 8 > sd.size()) return false;
  auto* p = reinterpret_cast<const uint8_t*>(sd.data()) + off;
  if (p[0] != 1 || p[1] > 15) return false;
  if (off + 8 + 4u * p[1] > sd.size()) return false;
  sid.authority = 0;
  // The authority is big-endian, unlike the sub-authorities after it: the bytes 0 0 0 0 0 5 give
  // 5.
  for (int i = 2; i < 8; ++i) sid.authority = (sid.authority << 8) | p[i];
  sid.subs.clear();
  for (int i = 0; i < p[1]; ++i) sid.subs.push_back(le32(p + 8 + 4 * i));
  return true;
}

// -1 when the SID names no account of this machine.
int64_t uidOfSid(const CSid& s) {
  // S-1-22-1-1000 gives uid 1000. The 64-bit result leaves room for -1 beside the whole 32-bit
  // range.
  if (s.authority == 22 && s.subs.size() == 2 && s.subs[0] == 1) return s.subs[1];
  // S-1-5-32-544 and, below, S-1-5-18 both stand for the superuser here.
  if (s.authority == 5 && s.subs.size() == 2 && s.subs[0] == 32 && s.subs[1] == 544) return 0;
  if (s.authority == 5 && s.subs.size() == 1 && s.subs[0] == 18) return 0;
  return -1;
}

// The group counterpart of uidOfSid: S-1-22-2-100 gives gid 100, and -1 means no local group.
// S-1-5-18 has no mapping here.
int64_t gidOfSid(const CSid& s) {
  if (s.authority == 22 && s.subs.size() == 2 && s.subs[0] == 2) return s.subs[1];
  if (s.authority == 5 && s.subs.size() == 2 && s.subs[0] == 32 && s.subs[1] == 544) return 0;
  return -1;
}

bool isEveryone(const CSid& s) { return s.authority == 1 && s.subs.size() == 1 && s.subs[0] == 0; }

// Reduces an access mask to one rwx digit. For example 0x1200A9 has bits 0x1 and 0x20 but not 0x2,
// so it gives 5 (r-x); the generic-all bit alone gives 7.
unsigned rwxOfMask(uint32_t mask) {
  constexpr uint32_t kGenericAll = 0x10000000u, kGenericExecute = 0x20000000u;
  unsigned bits = 0;
  if (mask & (0x1u | GENERIC_READ | kGenericAll)) bits |= 4;
  if (mask & (0x2u | GENERIC_WRITE | kGenericAll)) bits |= 2;
  if (mask & (0x20u | kGenericExecute | kGenericAll)) bits |= 1;
  return bits;
}

// Applies a self-relative descriptor to the open file. It parses and checks the parts it uses
// before it changes anything, so a malformed descriptor leaves the file as it was. An offset of 0
// means that the owner or group is absent.
DWORD applySecurity(const CHandle& h, const std::string& sd) {
  constexpr uint16_t kDaclPresent = 0x0004, kSelfRelative = 0x8000;
  if (sd.size() < 20) return ERROR_INVALID_SECURITY_DESCR;
  auto* p = reinterpret_cast<const uint8_t*>(sd.data());
  uint16_t control = le16(p + 2);
  if (p[0] != 1 || !(control & kSelfRelative)) return ERROR_INVALID_SECURITY_DESCR;
  // Offsets are the stream's: as size_t, so an offset near 4 GiB cannot wrap past the checks.
  const size_t offOwner = le32(p + 4), offGroup = le32(p + 8), offDacl = le32(p + 16);
  // The fixed header is 20 bytes, and the offsets in it count from the start of the descriptor.
  CSid owner, group;
  bool hasOwner = offOwner != 0, hasGroup = offGroup != 0;
  if (hasOwner && !parseSid(sd, offOwner, owner)) return ERROR_INVALID_SECURITY_DESCR;
  if (hasGroup && !parseSid(sd, offGroup, group)) return ERROR_INVALID_SECURITY_DESCR;
  bool hasDacl = (control & kDaclPresent) != 0;
  unsigned mode = 0;
  if (hasDacl && offDacl == 0) {
    mode = 0777;  // a null DACL grants everyone everything
  } else if (hasDacl) {
    if (offDacl + 8 > sd.size()) return ERROR_INVALID_SECURITY_DESCR;
    uint16_t aclSize = le16(p + offDacl + 2), count = le16(p + offDacl + 4);
    if (offDacl + aclSize > sd.size()) return ERROR_INVALID_SECURITY_DESCR;
    size_t at = offDacl + 8, end = offDacl + aclSize;
    // Each entry is a type byte, a flags byte, a 16-bit size, a 32-bit mask and then, for type 0,
    // a SID. Entries of another type add nothing to the mode and are stepped over by their size.
    for (uint16_t i = 0; i < count; ++i) {
      if (at + 8 > end) return ERROR_INVALID_SECURITY_DESCR;
      uint8_t type = p[at];
      uint16_t size = le16(p + at + 2);
      // At least 8 bytes are needed to hold the entry's header and mask, and a size above zero
      // keeps the walk moving forward.
      if (size < 8 || at + size > end) return ERROR_INVALID_SECURITY_DESCR;
      if (type == 0) {  // access allowed
        CSid who;
        // The copy is cut at the end of this entry, so its SID cannot run on into the next one. It
        // still starts at byte 0, which keeps the offset valid.
        if (!parseSid(std::string(sd.data(), at + size), at + 8, who)) return ERROR_INVALID_SECURITY_DESCR;
        unsigned bits = rwxOfMask(le32(p + at + 4));
        // Owner, group and everyone fill the three octal digits. Owner with 7, group with 5 and
        // everyone with 4 gives 0754. A SID that is both owner and group counts for the owner
        // digit only.
        if (hasOwner && who == owner) mode |= bits << 6;
        else if (hasGroup && who == group) mode |= bits << 3;
        else if (isEveryone(who)) mode |= bits;
      }
      at += size;
    }
  }
  // The rights come from the handle's opening, not from the Linux user. The descriptor was parsed
  // first, so a malformed one is reported as such even on a handle without these rights.
  if ((hasOwner || hasGroup) && !(h.access & WRITE_OWNER)) return ERROR_ACCESS_DENIED;
  if (hasDacl && !(h.access & WRITE_DAC)) return ERROR_ACCESS_DENIED;
  int64_t uid = hasOwner ? uidOfSid(owner) : -1, gid = hasGroup ? gidOfSid(group) : -1;
  // An id of -1 tells fchown to leave that side alone. A SID with no local account is therefore
  // passed over without an error, and with neither side known the call is skipped.
  if ((uid >= 0 || gid >= 0) &&
      ::fchown(h.fd, uid >= 0 ? static_cast<uid_t>(uid) : static_cast<uid_t>(-1),
               gid >= 0 ? static_cast<gid_t>(gid) : static_cast<gid_t>(-1)) != 0)
    return windowsErrorFromErrno(errno);
  // The mode comes after the ownership change because fchown may clear the set-id bits; fstat then
  // reads what is left. Those bits and the sticky bit are kept: 02644 with a computed 0750 becomes
  // 02750.
  if (hasDacl) {
    struct stat st {};
    if (::fstat(h.fd, &st) != 0) return windowsErrorFromErrno(errno);
    if (::fchmod(h.fd, (st.st_mode & 07000) | mode) != 0) return windowsErrorFromErrno(errno);
  }
  return ERROR_SUCCESS;
}

// ---- BackupWrite

struct CBackupContext {
  enum Phase { header, name, data };
  Phase phase = header;
  uint8_t head[20] = {};
  size_t fill = 0;
  uint32_t id = 0, nameSize = 0;
  int64_t size = 0, remaining = 0;
  std::string nameBytes;
  std::string buffered;  // the data of records kept whole
  std::string xattrName;
  int64_t fileOffset = 0;  // of the file data records
  // Stays -1 until the 8-byte offset that begins a sparse block has arrived in full.
  int64_t sparseOffset = -1;

  CBackupContext() { ++g_contexts; }
  ~CBackupContext() { --g_contexts; }
  // Makes ready for the next header. fileOffset is left alone, so a further BACKUP_DATA record
  // goes on where the last one stopped; id and the sizes are overwritten by the next header.
  void reset() {
    phase = header;
    fill = 0;
    nameBytes.clear();
    buffered.clear();
    xattrName.clear();
    sparseOffset = -1;
  }
};

// Takes the stream name out of its Windows form: ":notes:$DATA" gives "notes", and "::$DATA" gives
// an empty string, which beginRecord refuses. The bytes are copied rather than cast because string
// data need not be aligned for UTF-16.
std::string streamNameOf(const std::string& nameBytes) {
  std::u16string name(nameBytes.size() / 2, u'\0');
  std::memcpy(name.data(), nameBytes.data(), name.size() * 2);
  if (!name.empty() && name[0] == u':') name.erase(0, 1);
  const std::u16string suffix = u":$DATA";
  if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
    name.erase(name.size() - suffix.size());
  return utf16ToUTF8(name);
}

DWORD setXattr(const CHandle& h, const std::string& name, const std::string& value) {
  if (static_cast<int64_t>(value.size()) > kMaxXattrValue) return ERROR_EAS_NOT_SUPPORTED;
  // The true flag picks the attribute reading of errno, so that a file system without room or
  // support gives ERROR_EAS_NOT_SUPPORTED.
  if (::fsetxattr(h.fd, name.c_str(), value.data(), value.size(), 0) != 0) return windowsErrorFromErrno(errno, true);
  return ERROR_SUCCESS;
}

// The header and name are complete.
DWORD beginRecord(CBackupContext& c, const CHandle& h) {
  if (c.id == BACKUP_ALTERNATE_DATA) {
    std::string name = streamNameOf(c.nameBytes);
    if (name.empty()) return ERROR_INVALID_NAME;
    c.xattrName = "user.winstrm." + name;
    if (c.size > kMaxXattrValue) return ERROR_EAS_NOT_SUPPORTED;
    // Writes an empty value before the data arrives, so a file system that cannot store the stream
    // fails here. endRecord later replaces it with the full content.
    return setXattr(h, c.xattrName, std::string());
  }
  if (c.id == BACKUP_DATA || c.id == BACKUP_SPARSE_BLOCK) {
    if (h.isFolder) return ERROR_ACCESS_DENIED;
    return ERROR_SUCCESS;
  }
  // Other record kinds are kept whole under their number, so id 7 goes to "user.winmeta.7". A
  // later record with the same id replaces the earlier one.
  if (c.id != BACKUP_SECURITY_DATA) {
    c.xattrName = "user.winmeta." + std::to_string(c.id);
    if (c.size > kMaxXattrValue) return ERROR_EAS_NOT_SUPPORTED;
  }
  // Only an oversized security descriptor gets this far, since the other buffered kinds have
  // returned their own error for the same limit.
  if (c.size > kMaxXattrValue) return ERROR_INVALID_DATA;
  return ERROR_SUCCESS;
}

// Finishes a record once its last byte is in. File data has already been written by feedData; the
// buffered kinds take effect here. The processSecurity value that counts is that of the call which
// completes the record.
DWORD endRecord(CBackupContext& c, const CHandle& h, bool processSecurity) {
  if (c.id == BACKUP_DATA || c.id == BACKUP_SPARSE_BLOCK) return ERROR_SUCCESS;
  if (c.id == BACKUP_SECURITY_DATA) return processSecurity ? applySecurity(h, c.buffered) : ERROR_SUCCESS;
  return setXattr(h, c.xattrName, c.buffered);
}

// Repeats until all bytes are out, since pwrite may write fewer than asked or be interrupted. It
// takes an explicit offset and leaves the descriptor's own position unmoved.
DWORD writeFileBytes(const CHandle& h, const uint8_t* p, size_t n, int64_t offset) {
  while (n > 0) {
    ssize_t w = ::pwrite(h.fd, p, n, offset);
    if (w < 0) {
      if (errno == EINTR) continue;
      return windowsErrorFromErrno(errno);
    }
    p += w;
    n -= static_cast<size_t>(w);
    offset += w;
  }
  return ERROR_SUCCESS;
}

DWORD feedData(CBackupContext& c, const CHandle& h, const uint8_t* p, size_t n) {
  if (c.id == BACKUP_DATA) {
    DWORD e = writeFileBytes(h, p, n, c.fileOffset);
    c.fileOffset += static_cast<int64_t>(n);
    return e;
  }
  if (c.id == BACKUP_SPARSE_BLOCK) {
    // The first 8 bytes of a sparse block are its file offset and may arrive in pieces, so they
    // are gathered one by one. A block of 4104 bytes thus holds 4096 bytes of content.
    while (n > 0 && c.sparseOffset < 0) {
      c.buffered += static_cast<char>(*p++);
      --n;
      if (c.buffered.size() == 8) {
        int64_t off = 0;
        std::memcpy(&off, c.buffered.data(), 8);
        if (off < 0) return ERROR_INVALID_DATA;
        c.sparseOffset = off;
        c.buffered.clear();
      }
    }
    if (n == 0) return ERROR_SUCCESS;
    DWORD e = writeFileBytes(h, p, n, c.sparseOffset);
    c.sparseOffset += static_cast<int64_t>(n);
    return e;
  }
  c.buffered.append(reinterpret_cast<const char*>(p), n);
  return ERROR_SUCCESS;
}

}  // namespace

// A null mapper brings back the default drive mapping.
void setPathMapper(PathMapper mapper) { g_mapper.store(mapper); }

DWORD GetLastError() { return t_lastError; }
void SetLastError(DWORD error) { t_lastError = error; }

// Opens a file or folder and returns a HANDLE, or INVALID_HANDLE_VALUE with the reason in
// GetLastError. What Linux would not refuse by itself is checked before open(), so a refusal there
// neither creates nor truncates the file.
HANDLE CreateFileW(const char16_t* fileName, DWORD desiredAccess, DWORD shareMode, void* securityAttributes,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile) {
  (void)shareMode;
  (void)securityAttributes;
  (void)templateFile;
  if (!fileName) {
    fail(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  DWORD error = ERROR_SUCCESS;
  PathMapper mapper = g_mapper.load();
  std::string host = (mapper ? mapper : &defaultMapper)(std::u16string(fileName), &error);
  if (host.empty()) {
    fail(error ? error : ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  constexpr DWORD kGenericAll = 0x10000000u;
  bool read = desiredAccess & (GENERIC_READ | kGenericAll);
  bool write = desiredAccess & (GENERIC_WRITE | kGenericAll);
  bool noFollow = flagsAndAttributes & FILE_FLAG_OPEN_REPARSE_POINT;
  bool backup = flagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS;

  struct stat st {};
  // With the no-follow flag the link itself is examined, otherwise its target. A failed stat only
  // means "not seen"; open() then gives the actual error.
  bool exists = (noFollow ? ::lstat(host.c_str(), &st) : ::stat(host.c_str(), &st)) == 0;
  if (noFollow && exists && S_ISLNK(st.st_mode)) {
    fail(ERROR_STOPPED_ON_SYMLINK);
    return INVALID_HANDLE_VALUE;
  }
  bool folder = exists && S_ISDIR(st.st_mode);
  // A folder opens only with backup semantics and a disposition that neither creates nor empties
  // it.
  if (folder && (!backup || creationDisposition == CREATE_ALWAYS || creationDisposition == CREATE_NEW ||
                 creationDisposition == TRUNCATE_EXISTING)) {
    fail(creationDisposition == CREATE_NEW ? ERROR_FILE_EXISTS : ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  // The kernel does not know this attribute and would let the write through.
  if (exists && !folder && write && hasReadOnlyAttribute(host)) {
    fail(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  int flags = O_CLOEXEC | (noFollow ? O_NOFOLLOW : 0);
  // Linux refuses to open a folder for writing, so it is opened read-only whatever was asked. The
  // requested rights are still kept in the handle.
  if (folder) {
    flags |= O_RDONLY | O_DIRECTORY;
  } else {
    flags |= read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
    switch (creationDisposition) {
      case CREATE_NEW: flags |= O_CREAT | O_EXCL; break;
      case CREATE_ALWAYS: flags |= O_CREAT | O_TRUNC; break;
      case OPEN_ALWAYS: flags |= O_CREAT; break;
      case TRUNCATE_EXISTING: flags |= O_TRUNC; break;
      case OPEN_EXISTING: break;
      default: fail(ERROR_INVALID_PARAMETER); return INVALID_HANDLE_VALUE;
    }
    // Creating or truncating needs write access here; CREATE_ALWAYS with only GENERIC_READ is
    // refused. This also avoids O_TRUNC on a read-only open, whose effect is unspecified.
    if ((flags & (O_CREAT | O_TRUNC)) && !write) {
      fail(ERROR_ACCESS_DENIED);
      return INVALID_HANDLE_VALUE;
    }
    // Asking for no access at all needs only a reference to the file, and O_PATH gives one without
    // read permission on it.
    if (desiredAccess == 0) flags = O_CLOEXEC | O_PATH | (noFollow ? O_NOFOLLOW : 0);
  }
  int fd = ::open(host.c_str(), flags, 0666);
  if (fd < 0) {
    // A link may have taken the file's place since the lstat; O_NOFOLLOW then makes open() fail
    // with ELOOP.
    fail(errno == ELOOP && noFollow ? ERROR_STOPPED_ON_SYMLINK : openError(errno, host));
    return INVALID_HANDLE_VALUE;
  }
  HANDLE h = adoptFileDescriptor(fd, host, folder, desiredAccess);
  // Success also sets the last error: these two dispositions tell the caller that way that the
  // file was there before.
  bool reports = exists && (creationDisposition == CREATE_ALWAYS || creationDisposition == OPEN_ALWAYS);
  t_lastError = reports ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS;
  return h;
}

// Removing the pointer from the set under the lock decides who closes it: of two calls racing on
// one handle, only one finds it. A value that is not a file handle is offered to the process
// handles.
BOOL CloseHandle(HANDLE handle) {
  CHandle* h = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_handlesMutex);
    auto* p = static_cast<CHandle*>(handle);
    if (handles().erase(p)) h = p;
  }
  if (!h) return closeProcessHandle(handle) ? 1 : fail(ERROR_INVALID_HANDLE);
  int rc = ::close(h->fd);
  // Saved first, because delete may change errno. The handle is gone even when close() reports an
  // error.
  int err = errno;
  delete h;
  if (rc != 0) return fail(windowsErrorFromErrno(err));
  return 1;
}

// The handle takes over fd, and CloseHandle closes it. desiredAccess must hold WRITE_OWNER or
// WRITE_DAC if BackupWrite is to apply security through this handle.
HANDLE adoptFileDescriptor(int fd, const std::string& hostPath, bool isFolder, DWORD desiredAccess) {
  auto* h = new CHandle;
  h->fd = fd;
  h->hostPath = hostPath;
  h->isFolder = isFolder;
  h->access = desiredAccess;
  std::lock_guard<std::mutex> lock(g_handlesMutex);
  handles().insert(h);
  return h;
}

// The descriptor stays the handle's property, so the caller must not close it. An unknown handle
// gives -1.
int getHandleFD(HANDLE handle) {
  CHandle* h = lookup(handle);
  return h ? h->fd : -1;
}

int getOpenBackupContextCount() { return g_contexts.load(); }

void setBackupWriteHook(BackupWriteHook hook, void* cookie) {
  std::lock_guard<std::mutex> lock(g_hookMutex);
  g_hook = hook;
  g_hookCookie = cookie;
}

BOOL BackupWrite(HANDLE file, const uint8_t* buffer, DWORD bytesToWrite, DWORD* bytesWritten, BOOL abort,
                 BOOL processSecurity, LPVOID* context) {
  if (bytesWritten) *bytesWritten = 0;
  if (!context) return fail(ERROR_INVALID_PARAMETER);
  // Aborting comes before the handle lookup, so a context can be freed even after its file was
  // closed. A null context is accepted.
  if (abort) {
    delete static_cast<CBackupContext*>(*context);
    *context = nullptr;
    t_lastError = ERROR_SUCCESS;
    return 1;
  }
  CHandle* h = lookup(file);
  if (!h) return fail(ERROR_INVALID_HANDLE);
  if (!buffer && bytesToWrite > 0) return fail(ERROR_INVALID_PARAMETER);
  {
    // The hook runs with the mutex held. It must not call setBackupWriteHook or write through
    // BackupWrite itself, as either would lock the same mutex again. A nonzero result fails the
    // call before a byte is parsed.
    std::lock_guard<std::mutex> lock(g_hookMutex);
    if (g_hook)
      if (DWORD e = g_hook(buffer, bytesToWrite, g_hookCookie)) return fail(e);
  }
  // Made on the first writing call. It outlives successful and failed calls alike until the caller
  // passes abort.
  if (!*context) *context = new CBackupContext;
  auto& c = *static_cast<CBackupContext*>(*context);
  size_t at = 0;
  // Reports the bytes consumed before the failing step and drops the record, so the next call's
  // bytes are read as a new header.
  auto failRecord = [&](DWORD e) {
    c.reset();
    if (bytesWritten) *bytesWritten = static_cast<DWORD>(at);
    return fail(e);
  };
  while (at < bytesToWrite) {
    size_t left = bytesToWrite - at;
    if (c.phase == CBackupContext::header) {
      // The 20 header bytes may come in pieces: after a call with 12 of them, the next call
      // supplies the other 8. The id is at 0, the data size at 8 and the name size at 16.
      size_t n = std::min(left, sizeof c.head - c.fill);
      std::memcpy(c.head + c.fill, buffer + at, n);
      c.fill += n;
      at += n;
      if (c.fill < sizeof c.head) break;
      c.id = le32(c.head);
      std::memcpy(&c.size, c.head + 8, 8);
      c.nameSize = le32(c.head + 16);
      // An odd byte count cannot be UTF-16, and a negative size would break the countdown in
      // remaining.
      if (c.size < 0 || c.nameSize % 2 != 0 || c.nameSize > kMaxStreamNameBytes) return failRecord(ERROR_INVALID_DATA);
      c.remaining = c.size;
      c.phase = CBackupContext::name;
    } else if (c.phase == CBackupContext::name) {
      size_t n = std::min<size_t>(left, c.nameSize - c.nameBytes.size());
      c.nameBytes.append(reinterpret_cast<const char*>(buffer + at), n);
      at += n;
    } else {
      size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(left), c.remaining));
      if (DWORD e = feedData(c, *h, buffer + at, n)) return failRecord(e);
      at += n;
      c.remaining -= static_cast<int64_t>(n);
    }
    // These two checks follow each step instead of waiting for more input. A record with no name
    // and no data therefore completes as soon as its header does, even if the buffer ends there.
    if (c.phase == CBackupContext::name && c.nameBytes.size() == c.nameSize) {
      if (DWORD e = beginRecord(c, *h)) return failRecord(e);
      c.phase = CBackupContext::data;
    }
    if (c.phase == CBackupContext::data && c.remaining == 0) {
      if (DWORD e = endRecord(c, *h, processSecurity != 0)) return failRecord(e);
      c.reset();
    }
  }
  if (bytesWritten) *bytesWritten = bytesToWrite;
  t_lastError = ERROR_SUCCESS;
  return 1;
}

// For attribute writes several errors mean that the value cannot be stored there: ENOSPC gives
// ERROR_EAS_NOT_SUPPORTED instead of ERROR_DISK_FULL.
DWORD windowsErrorFromErrno(int err, bool writingXattr) {
  if (writingXattr && (err == ENOTSUP || err == EOPNOTSUPP || err == E2BIG || err == ENOSPC || err == ERANGE ||
                       err == EPERM))
    return ERROR_EAS_NOT_SUPPORTED;
  switch (err) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES: case EPERM: case EISDIR: return ERROR_ACCESS_DENIED;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EROFS: return ERROR_WRITE_PROTECT;
    case EBUSY: case ETXTBSY: return ERROR_SHARING_VIOLATION;
    case EEXIST: return ERROR_FILE_EXISTS;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENOSPC: case EDQUOT: case EFBIG: return ERROR_DISK_FULL;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ELOOP: return ERROR_STOPPED_ON_SYMLINK;
    // On Linux EOPNOTSUPP has the same value, so a second case label for it would not compile.
    case ENOTSUP: return ERROR_INVALID_FUNCTION;
    default: return ERROR_GEN_FAILURE;
  }
}

// Not an exact inverse of windowsErrorFromErrno: ENOTDIR becomes ERROR_PATH_NOT_FOUND, which comes
// back as ENOENT.
int errnoFromWindowsError(DWORD error) {
  switch (error) {
    case ERROR_SUCCESS: return 0;
    case ERROR_INVALID_FUNCTION: return ENOTSUP;
    case ERROR_FILE_NOT_FOUND: case ERROR_PATH_NOT_FOUND: return ENOENT;
    case ERROR_ACCESS_DENIED: return EACCES;
    case ERROR_INVALID_HANDLE: return EBADF;
    case ERROR_NOT_ENOUGH_MEMORY: return ENOMEM;
    case ERROR_INVALID_DATA: case ERROR_INVALID_PARAMETER: case ERROR_INVALID_NAME: return EINVAL;
    case ERROR_WRITE_PROTECT: return EROFS;
    case ERROR_GEN_FAILURE: return EIO;
    case ERROR_SHARING_VIOLATION: return EBUSY;
    case ERROR_FILE_EXISTS: case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_DISK_FULL: return ENOSPC;
    case ERROR_DIR_NOT_EMPTY: return ENOTEMPTY;
    case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
    case ERROR_STOPPED_ON_SYMLINK: return ELOOP;
    // A code without a counterpart is returned unchanged, so the result may be a Windows number
    // rather than an errno.
    default: return static_cast<int>(error);
  }
}

}  // namespace win

namespace win {

// Uses the same mapper choice as CreateFileW. The error code is dropped, and an empty result is
// the only sign of failure.
std::string hostPathOfWindowsPath(const std::string& path) {
  DWORD error = 0;
  const PathMapper mapper = g_mapper.load();
  return (mapper ? mapper : &defaultMapper)(utf8ToUTF16(path), &error);
}

}  // namespace win
