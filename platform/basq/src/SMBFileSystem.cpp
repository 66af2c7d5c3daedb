/*
 * Reaches files and folders on Windows network shares through libsmbclient, loaded at first use.
 * An operation turns its URI into a Target with resolve, which finds or makes the CSMBConnection
 * for that host, port, share and login; it then calls the library with that connection's context
 * while holding the process-wide library mutex. Streams, meta data modifiers and held files keep a
 * reference to their connection, so they go on working after it has left the cache. Since resolve
 * takes m_mutex and may take the library mutex inside it, call it before locking the library
 * mutex, or two threads could block each other.
 */
#include "basq/SMBFileSystem.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "FileErrors.h"

// A few of its declarations sit outside the header's own C linkage block.
extern "C" {
#include <libsmbclient.h>
}

namespace basq {

using detail::throwFileError;
using WPath = TPathImpl<CWindowsPathTraits>;

namespace {

// libsmbclient brings about eighty libraries of its own, whose relocations
// cost every program start some 50 ms: it is loaded at the first share a
// program reaches, not with basq.
#define BASQ_SMBCLIENT_FUNCTIONS    \
  X(free_context)                   \
  X(getFunctionClose)               \
  X(getFunctionClosedir)            \
  X(getFunctionFstat)               \
  X(getFunctionFtruncate)           \
  X(getFunctionLseek)               \
  X(getFunctionMkdir)               \
  X(getFunctionOpen)                \
  X(getFunctionOpendir)             \
  X(getFunctionRead)                \
  X(getFunctionReaddirPlus2)        \
  X(getFunctionRename)              \
  X(getFunctionRmdir)               \
  X(getFunctionStat)                \
  X(getFunctionStatVFS)             \
  X(getFunctionUnlink)              \
  X(getFunctionUtimes)              \
  X(getFunctionWrite)               \
  X(getOptionUserData)              \
  X(init_context)                   \
  X(new_context)                    \
  X(setDebug)                       \
  X(setFunctionAuthDataWithContext) \
  X(setOptionFallbackAfterKerberos) \
  X(setOptionNoAutoAnonymousLogin)  \
  X(setOptionOpenShareMode)         \
  X(setOptionUseCCache)             \
  X(setOptionUseKerberos)           \
  X(setOptionUserData)              \
  X(setPort)                        \
  X(setTimeout)

// The list above becomes one pointer per function: X(setPort) gives a field setPort with the type
// of smbc_setPort. decltype does not evaluate its operand, so the header supplies the types
// without the program having to link against the library. A function needed later goes into the
// list, and the loader below fetches it too.
struct CSMBClientLibrary {
#define X(name) decltype(&::smbc_##name) name = nullptr;
  BASQ_SMBCLIENT_FUNCTIONS
#undef X
};

const CSMBClientLibrary& smb() {
  // The initialiser runs on the first call, and threads that arrive meanwhile wait for it. If it
  // throws, the variable stays uninitialised, so a later call looks for the library anew.
  static const CSMBClientLibrary library = [] {
    void* handle = dlopen("libsmbclient.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!handle) throw CError(String("Cannot reach network shares: ") + String(dlerror()));
    CSMBClientLibrary l;
// A missing symbol refuses the whole library here, so code that uses smb() can call the pointers
// without testing them for null.
#define X(name)                                                                      \
  l.name = reinterpret_cast<decltype(&::smbc_##name)>(dlsym(handle, "smbc_" #name)); \
  if (!l.name) throw CError(String("Cannot reach network shares: libsmbclient lacks smbc_" #name));
    BASQ_SMBCLIENT_FUNCTIONS
#undef X
    return l;
  }();
  return library;
}

}  // namespace

// Static because the state it guards belongs to the process, not to one file system object.
// Recursive because calls nest: Target::fail locks it again to query the share's root while the
// operation that failed still holds it, where a plain mutex would deadlock.
std::recursive_mutex& CSMBFileSystem::clientLibraryMutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

namespace detail {

// One libsmbclient context for one share and login. The library keeps
// per-process state (its talloc stack frames) that two threads must not use
// at once, whatever their contexts: every call holds the library's mutex.
class CSMBConnection : public CBase {
 public:
  // exclusiveOpens: every file it opens is denied to every other opener
  // (the share mode deny-all) while it is open.
  CSMBConnection(const std::string& domain, const std::string& user, const std::string& password, int port,
                 int timeoutMs, const std::string& loginDigest, bool exclusiveOpens = false)
      : m_digest(loginDigest), m_user(user), m_domain(domain), m_password(password) {
    std::lock_guard<std::recursive_mutex> lock(CSMBFileSystem::clientLibraryMutex());
    // The options and the login callback are set between new_context and init_context, so that
    // they are in place when the context is initialised.
    m_ctx = smb().new_context();
    if (!m_ctx) throw CError("Cannot set up the network share client");
    smb().setDebug(m_ctx, 0);
    // The share mode is a setting of the context, not of a single open, so it covers whatever this
    // connection opens. For that reason connect makes such a connection afresh and keeps it out of
    // the cache.
    if (exclusiveOpens) smb().setOptionOpenShareMode(m_ctx, SMBC_SHAREMODE_DENY_ALL);
    smb().setTimeout(m_ctx, timeoutMs);
    // With port 0 the library picks the port itself. The port has to be set here because the URLs
    // built by Target::url do not carry one.
    if (port > 0) smb().setPort(m_ctx, static_cast<uint16_t>(port));
    smb().setOptionUseKerberos(m_ctx, false);
    smb().setOptionFallbackAfterKerberos(m_ctx, true);
    smb().setOptionUseCCache(m_ctx, false);
    // A refused login must fail, not quietly continue as a guest.
    smb().setOptionNoAutoAnonymousLogin(m_ctx, !user.empty());
    // The context holds a bare pointer to this object, which supplyLogin reads back. The object
    // must therefore outlive the context, which the destructor ensures by freeing the context
    // before the members go.
    smb().setOptionUserData(m_ctx, this);
    smb().setFunctionAuthDataWithContext(m_ctx, &CSMBConnection::supplyLogin);
    if (!smb().init_context(m_ctx)) {
      // errno is saved first because free_context may overwrite it. The context is freed here
      // since the destructor does not run for an object whose constructor throws. An errno of 0
      // becomes EIO, so that the failure carries an error number.
      int err = errno;
      smb().free_context(m_ctx, 1);
      m_ctx = nullptr;
      throwFileError(err ? err : EIO, "Cannot set up the network share client", String());
    }
  }
  // Freeing the context is a library call like the others and needs the mutex. The 1 asks the
  // library to shut the context down even if files are still open on it. OPENSSL_cleanse is used
  // for the password because a plain memset just before the memory is released may be optimised
  // away.
  ~CSMBConnection() override {
    if (m_ctx) {
      std::lock_guard<std::recursive_mutex> lock(CSMBFileSystem::clientLibraryMutex());
      smb().free_context(m_ctx, 1);
    }
    OPENSSL_cleanse(m_password.data(), m_password.size());
  }

  SMBCCTX* ctx() { return m_ctx; }
  std::recursive_mutex& mutex() { return CSMBFileSystem::clientLibraryMutex(); }
  const std::string& digest() const { return m_digest; }
  const std::string& user() const { return m_user; }
  const std::string& domain() const { return m_domain; }

 private:
  // libsmbclient asks whenever it opens a session; the buffers are its own.
  static void supplyLogin(SMBCCTX* c, const char*, const char*, char* workgroup, int workgroupLength, char* user,
                          int userLength, char* password, int passwordLength) {
    auto* self = static_cast<CSMBConnection*>(smb().getOptionUserData(c));
    // Copies what fits and ends it with a NUL: with a capacity of 4, "abcdef" arrives as "abc". A
    // capacity of zero or less writes nothing, not even the NUL.
    auto put = [](char* dst, int capacity, const std::string& value) {
      if (capacity <= 0) return;
      size_t n = std::min(value.size(), static_cast<size_t>(capacity - 1));
      std::memcpy(dst, value.data(), n);
      dst[n] = '\0';
    };
    // Without a domain the workgroup stays as the library filled it in. User and password are
    // written even when empty, which is how a guest login is asked for.
    if (!self->m_domain.empty()) put(workgroup, workgroupLength, self->m_domain);
    put(user, userLength, self->m_user);
    put(password, passwordLength, self->m_password);
  }

  SMBCCTX* m_ctx = nullptr;
  // The digest lets connect see that the login has changed without comparing passwords. The
  // password itself must stay for the life of the connection, because the library can ask for it
  // again when it opens another session.
  std::string m_digest, m_user, m_domain, m_password;
};

}  // namespace detail

using detail::CSMBConnection;

namespace {

// The unreserved characters of a URL stay; the rest is percent-encoded, as
// libsmbclient decodes every component of its URLs.
std::string encodeComponent(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Works on the UTF-8 bytes, so one character can give several escapes: "a b" becomes "a%20b" and
  // "é" becomes "%C3%A9". The bytes are taken as unsigned because a negative value shifted by 4
  // would index outside hex. A percent sign in a name turns into "%25" and so survives the
  // library's decoding.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Empty parts are dropped, so leading, doubled and trailing backslashes do not matter:
// "\\srv\data\" gives "srv" and "data". An empty text gives no parts. The loop ends because start
// moves past the end after the last part.
std::vector<std::string> splitBackslashes(const std::string& s) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find('\\', start);
    if (end == std::string::npos) end = s.size();
    if (end > start) parts.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::string sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  // Two digits per byte, so the 32 bytes of SHA-256 give 64 characters.
  for (unsigned i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

CTime timeOf(const struct timespec& ts) {
  // Nanoseconds are cut to whole microseconds: 5 s and 1999 ns give 5000001. Times before 1970
  // come out right as well, since tv_nsec counts forward from tv_sec: -1 s and 500000000 ns give
  // -500000.
  return CTime::fromMicros(static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000);
}

// libsmbclient presents the DOS attributes in the mode bits: no owner write
// bit for read-only; for files, the execute bits of owner, group and others
// for archive, system and hidden.
P<CFileInfoBase> infoFromStat(const struct stat& st, const CURI& uri) {
  P<CFileInfoBase> info = new CFileInfoBase();
  bool folder = S_ISDIR(st.st_mode);
  info->m_type = folder ? IFileInfoBase::typeFolder : S_ISREG(st.st_mode) ? IFileInfoBase::typeFile
                                                                           : IFileInfoBase::typeOther;
  info->m_size = folder ? 0 : static_cast<int64_t>(st.st_size);
  info->m_dataModified = timeOf(st.st_mtim);
  info->m_accessed = timeOf(st.st_atim);
  info->m_metaModified = timeOf(st.st_ctim);
  // An inode number of 0 is turned into -1, and a link count of 0 below into 1, so that zeros from
  // the server do not pass for real values.
  info->m_id = st.st_ino ? static_cast<int64_t>(st.st_ino) : -1;
  info->m_linkCount = st.st_nlink > 0 ? static_cast<int64_t>(st.st_nlink) : 1;
  // A file with mode bits 0544 has no owner write bit and the execute bit of the owner alone,
  // which gives read-only and archive. The execute bits of a folder are skipped, as they do not
  // carry these attributes there.
  uint32_t attrs = 0;
  if (folder) attrs |= IFileInfoBase::attrDirectory;
  if (!(st.st_mode & S_IWUSR)) attrs |= IFileInfoBase::attrReadOnly;
  if (!folder) {
    if (st.st_mode & S_IXUSR) attrs |= IFileInfoBase::attrArchive;
    if (st.st_mode & S_IXGRP) attrs |= IFileInfoBase::attrSystem;
    if (st.st_mode & S_IXOTH) attrs |= IFileInfoBase::attrHidden;
  }
  info->m_attributes = attrs;
  info->m_hasWindowsInfo = true;
  info->m_unixMode = st.st_mode;
  info->m_uri = uri;
  return info;
}

// Walks a list that getFolderContents has filled completely beforehand, so changes on the share
// during the walk, such as deletions by unlinkFolder, do not disturb it. The flag started makes
// the first nextItem land on entry 0 instead of passing it: with two entries the calls return
// true, true, false.
class CShareContents : public CBase, public virtual IFolderContentsIterator {
 public:
  std::vector<std::pair<String, P<IFileInfoBase>>> entries;
  size_t pos = 0;
  bool started = false;
  bool nextItem() override {
    if (started) ++pos;
    started = true;
    return pos < entries.size();
  }
  String getItemName() override { return at().first; }
  P<IFileInfoBase> getItemInfo() override { return at().second; }

 private:
  const std::pair<String, P<IFileInfoBase>>& at() {
    // Reached when an entry is asked for before the first nextItem or after nextItem has returned
    // false; without the test, entries would be indexed out of range or give an entry nobody had
    // moved to.
    if (!started || pos >= entries.size()) throw CError("The folder iterator is not on an entry");
    return entries[pos];
  }
};

// libsmbclient reports a connection the network dropped as ECONNABORTED and
// a server name it cannot resolve as EINVAL; both mean the host is out of
// reach.
int shareErrno(int err, const std::string& host) {
  // Folding these into ECONNRESET lets throwShareError treat them with the one case it has for a
  // lost connection.
  if (err == ECONNABORTED || err == ENOTCONN || err == EPIPE) return ECONNRESET;
  // EINVAL can also be a real complaint about an argument, so the name is looked up to tell the
  // two apart: if it resolves, EINVAL stays. The lookup may block on the network and is made for
  // this error alone. Callers that pass an empty host, such as an open stream, skip it.
  if (err == EINVAL && !host.empty()) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (found) ::freeaddrinfo(found);
    if (rc != 0) return EHOSTUNREACH;
  }
  return err;
}

// A server that does not answer (stopped, out of reach, the connection
// gone) is a service out of reach, as a drive that was pulled, not a
// server that refused too many requests: its storage is lost, and the user
// is told to connect it, not to wait for a limit.
[[noreturn]] void throwShareError(int err, const String& action, const String& shown, bool writing, const CURI& uri,
                                  const std::string& host) {
  // Translated first, so that the problem, the switch and the errno given in the exception agree.
  // ECONNABORTED, for instance, becomes ECONNRESET here and then deviceLost below.
  err = shareErrno(err, host);
  CFileSystemError::Problem problem = CFileSystemError::problemFromErrno(err, writing);
  switch (err) {
    case ECONNREFUSED: case ECONNRESET: case ETIMEDOUT: case EHOSTUNREACH: case EHOSTDOWN: case ENETUNREACH:
    case ENETDOWN:
      problem = CFileSystemError::deviceLost;
      break;
    default: break;
  }
  throwFileError(problem, err, action, shown, uri.toString(true));
}

}  // namespace

// What one URI names on a share.
struct CSMBFileSystem::Target {
  CURI uri;
  String shown;            // Windows path text, for messages
  std::string host, share; // UTF-8
  std::string rest;        // UTF-8, '\\'-separated, may be empty
  int port = 0;
  std::string key;         // host:port/share
  // Counted reference: the connection lives at least as long as the Target, even if another thread
  // drops it from the cache meanwhile.
  P<CSMBConnection> conn;
  std::string url(const std::string& restPath) const {
    // Appended piece by piece: g++ 12 at -O3 sees a false overlap in
    // "literal" + temporary.
    std::string u = "smb://";
    u += encodeComponent(host);
    u += '/';
    u += encodeComponent(share);
    for (const auto& part : splitBackslashes(restPath)) {
      u += '/';
      u += encodeComponent(part);
    }
    return u;
  }
  std::string url() const { return url(rest); }
  // Takes the error number by value, because the query of the share's root made here for EACCES
  // and EPERM overwrites errno. If the root refuses access too, the login is reported as the
  // cause, else the one file or folder.
  [[noreturn]] void fail(int err, const String& action, bool writing = false) const {
    if ((err == EACCES || err == EPERM) && shareRefusesLogin()) throwLoginRefused(err);
    throwShareError(err, action, shown, writing, uri, host);
  }

 private:
  // Access denied on the share's root too: the server refused the login
  // (a wrong password or user, or a user the share does not take), not
  // the access to one file.
  bool shareRefusesLogin() const {
    // Without a usable connection there is nothing to ask, and the caller falls back to the plain
    // error. A root that answers, or that fails for another reason than denied access, also counts
    // as not refusing the login.
    if (!conn || !conn->ctx()) return false;
    std::lock_guard<std::recursive_mutex> lock(conn->mutex());
    struct stat st {};
    const std::string root = url(std::string());
    if (smb().getFunctionStat(conn->ctx())(conn->ctx(), root.c_str(), &st) == 0) return false;
    return errno == EACCES || errno == EPERM;
  }
  [[noreturn]] void throwLoginRefused(int err) const {
    const std::string shareText = "\\\\" + host + "\\" + share;
    // An empty user name means a guest login. Otherwise the domain goes in front if there is one,
    // as in 'CORP\ann'.
    const std::string who = conn->user().empty() ? std::string("as a guest")
                            : "as the user '" + (conn->domain().empty() ? conn->user()
                                                                         : conn->domain() + "\\" + conn->user()) +
                                  "'";
    CProps props{{"path", shown}, {"uri", uri.toString(true)}, {"errno", toString(err)}};
    props.set("share", String(shareText));
    props.set("user", String(conn->user()));
    throw CFileSystemError(CFileSystemError::accessDenied,
                           String("The share '" + shareText + "' refused the login " + who +
                                  " (a wrong password or user name, or a user the share does not admit)"),
                           props);
  }
};

// ---- stream

namespace {

// An open file on a share. The stream keeps its own position, m_pos, and moves the library's
// handle lazily: m_at is where the handle is known to stand, or -1 when that is unknown, and
// position() seeks if the two differ. Calls to the library go through guard(), which refuses a
// closed stream and then locks the library mutex; close() locks for itself, since it has to be
// repeatable. A file opened with a delete URL is deleted after its handle is closed.
class CSMBFileStream : public CBase, public virtual IIOStream, public virtual IAlignedStreamBase {
 public:
  CSMBFileStream(P<CSMBConnection> conn, SMBCFILE* file, const CURI& uri, const String& shown, bool canRead,
                 bool canWrite, std::string deleteURL)
      : m_conn(std::move(conn)), m_file(file), m_uri(uri), m_shown(shown), m_canRead(canRead),
        m_canWrite(canWrite), m_deleteURL(std::move(deleteURL)) {}
  ~CSMBFileStream() override {
    // close can throw, and an exception leaving a destructor would end the program. Code that must
    // learn whether its data arrived has to call close itself, since a failure here does not reach
    // it.
    try {
      close();
    } catch (...) {
      onExceptionInDestructorIgnored("CSMBFileStream::~CSMBFileStream");
    }
  }

  int64_t getLength() override {
    auto lock = guard();
    struct stat st {};
    if (smb().getFunctionFstat(ctx())(ctx(), m_file, &st) != 0) fail(errno, "Cannot query the size of", false);
    return static_cast<int64_t>(st.st_size);
  }
  int64_t getPosition() override { return m_pos; }
  CURI getURI() override { return m_uri; }
  void seek(int64_t position) override {
    checkOpen();
    if (position < 0) CStreamHelper::throwError(CIOError::badSeek, m_uri, "Negative stream position");
    // Only the number changes here; the next read or write moves the handle. Several seeks in a
    // row thus cost no library call, and a position past the end is accepted.
    m_pos = position;
  }
  P<IStreamLock> lockRange(int64_t, int64_t, LockType) override {
    CStreamHelper::throwError(CIOError::notSupported, m_uri, "Ranges of files on a network share cannot be locked");
  }
  void close() override {
    if (m_closed) return;
    // Set before the library is called, so that a close that fails is not tried again by the
    // destructor with a handle that is already gone.
    m_closed = true;
    std::lock_guard<std::recursive_mutex> lock(m_conn->mutex());
    int rc = smb().getFunctionClose(ctx())(ctx(), m_file);
    // Saved before the unlink below, which may change errno. The file is deleted after its handle
    // has been closed, and a failing close does not prevent the deletion.
    int err = errno;
    m_file = nullptr;
    if (!m_deleteURL.empty()) smb().getFunctionUnlink(ctx())(ctx(), m_deleteURL.c_str());
    // A failed close can mean written data did not reach the server.
    if (rc != 0 && m_canWrite) fail(err, "Cannot close", true);
  }

  // All or nothing for the caller: if fewer bytes arrive than asked for, the position returns to
  // where it was before the exception. The handle has moved on by then, so m_at differs from m_pos
  // and the next access seeks back.
  void read(void* buffer, int64_t count) override {
    int64_t start = m_pos;
    int64_t got = readLax(buffer, count);
    if (got < count) {
      m_pos = start;
      CStreamHelper::throwError(CIOError::unexpectedEndOfData, m_uri, "Read past the end of the file",
                                CProps{{"position", toString(start)}, {"bytesToRead", toString(count)}});
    }
  }
  // Reads until count bytes are there or the file ends, as the library may return less than asked
  // at a time. From position 4 of a 10-byte file, a request for 16 returns 6 and leaves the
  // position at 10; another one returns 0.
  int64_t readLax(void* buffer, int64_t count) override {
    auto lock = guard();
    if (count < 0) CStreamHelper::throwError(CIOError::invalidArgument, m_uri, "Negative count");
    if (!m_canRead) CStreamHelper::throwError(CIOError::accessDenied, m_uri, "The stream is not readable");
    position();
    int64_t done = 0;
    auto* p = static_cast<unsigned char*>(buffer);
    while (done < count) {
      ssize_t n = smb().getFunctionRead(ctx())(ctx(), m_file, p + done, static_cast<size_t>(count - done));
      if (n < 0) {
        // After a failed read the place of the handle is unknown, so the next access must seek.
        // m_pos has not moved yet, and a retry starts from the same position.
        m_at = -1;
        fail(errno, "Cannot read", false);
      }
      if (n == 0) break;
      done += n;
    }
    m_pos += done;
    m_at = m_pos;
    return done;
  }
  int64_t readAvailable(void* buffer, int64_t count) override { return readLax(buffer, count); }
  bool waitReadable(CTimeSpan) override { return true; }
  // Asks for the length anew each time, so a file that has grown since is no longer at its end.
  bool isEndOfStream() override { return m_pos >= getLength(); }
  bool isEndOfStream_NonBlocking() override { return isEndOfStream(); }

  // Loops because the library may take fewer bytes than offered. m_pos advances once all are
  // written, so after a failure it still shows the start, although a part of the data may already
  // be in the file.
  void write(const void* data, int64_t count, IWriteBarrier* = nullptr) override {
    auto lock = guard();
    if (!m_canWrite) CStreamHelper::throwError(CIOError::accessDenied, m_uri, "The stream is not writable");
    position();
    int64_t done = 0;
    const auto* p = static_cast<const unsigned char*>(data);
    while (done < count) {
      ssize_t n = smb().getFunctionWrite(ctx())(ctx(), m_file, p + done, static_cast<size_t>(count - done));
      if (n < 0) {
        m_at = -1;
        fail(errno, "Cannot write", true);
      }
      // A write that takes nothing without an error would keep the loop running for good; it is
      // reported as a full disk instead.
      if (n == 0) fail(ENOSPC, "Cannot write", true);
      done += n;
    }
    m_pos += done;
    m_at = m_pos;
  }
  void writeKeepBuffer(const TConstBufferSlice<unsigned char>& slice, IWriteBarrier* barrier = nullptr) override {
    write(slice.getData(), static_cast<int64_t>(slice.getLength()), barrier);
  }
  P<IWriteBarrier> createWriteBarrier(IWriteBarrier* = nullptr) override { return new CDummyWriteBarrier(); }
  // Each write has been answered by the server.
  void flush() override { checkOpen(); }
  void setLength(int64_t length) override {
    auto lock = guard();
    if (!m_canWrite) CStreamHelper::throwError(CIOError::accessDenied, m_uri, "The stream is not writable");
    if (smb().getFunctionFtruncate(ctx())(ctx(), m_file, length) != 0) fail(errno, "Cannot set the length of", true);
    // Shortening a file pulls the position back to the new end: at position 100, a length of 40
    // leaves it at 40. Lengthening does not move it. Marking the handle's place as unknown makes
    // the next access seek.
    if (m_pos > length) m_pos = length;
    m_at = -1;
  }
  CAlignInfo getAlignInfo() override { return CAlignInfo(); }

 private:
  SMBCCTX* ctx() { return m_conn->ctx(); }
  std::unique_lock<std::recursive_mutex> guard() {
    checkOpen();
    return std::unique_lock<std::recursive_mutex>(m_conn->mutex());
  }
  void checkOpen() {
    if (m_closed) CStreamHelper::throwError(CIOError::closed, m_uri, "The stream is closed");
  }
  // Moves the handle to the stream's position when it is elsewhere.
  void position() {
    // Sequential access ends here, without a seek. On failure the place is set to unknown, so that
    // the next access does not rely on it.
    if (m_at == m_pos) return;
    if (smb().getFunctionLseek(ctx())(ctx(), m_file, m_pos, SEEK_SET) < 0) {
      m_at = -1;
      fail(errno, "Cannot seek in", false);
    }
    m_at = m_pos;
  }
  [[noreturn]] void fail(int err, const char* action, bool writing) {
    // The empty host keeps shareErrno from looking up a name: the file was opened, so the server's
    // name has already been resolved.
    throwShareError(err, action, m_shown, writing, m_uri, std::string());
  }

  P<CSMBConnection> m_conn;
  SMBCFILE* m_file;
  CURI m_uri;
  String m_shown;
  bool m_canRead, m_canWrite;
  std::string m_deleteURL;
  int64_t m_pos = 0, m_at = 0;
  bool m_closed = false;
};

// Times only: the other Windows meta data is kept by the server.
class CSMBMetaModifier : public CBase, public virtual IFileMetaModifier {
 public:
  CSMBMetaModifier(P<CSMBConnection> conn, std::string url, CURI uri, String shown)
      : m_conn(std::move(conn)), m_url(std::move(url)), m_uri(std::move(uri)), m_shown(std::move(shown)) {}
  void applyCachedChanges() override {
    // Tested before anything is sent, so a request that mixes a new modification time with an
    // unsupported change fails as a whole and leaves the file's times alone.
    if (m_other) CSMBFileSystem::throwNotSupported(m_uri, "Changing attributes or the creation time");
    if (!m_modified.isValid()) return;
    std::lock_guard<std::recursive_mutex> lock(m_conn->mutex());
    SMBCCTX* c = m_conn->ctx();
    // utimes sets the access and the modification time together. The current access time is read
    // first and handed back, cut to microseconds, so that just the modification time changes.
    struct stat st {};
    if (smb().getFunctionStat(c)(c, m_url.c_str(), &st) != 0)
      throwShareError(errno, "Cannot change the meta data of", m_shown, false, m_uri, std::string());
    struct timeval tv[2];
    tv[0].tv_sec = st.st_atim.tv_sec;
    tv[0].tv_usec = st.st_atim.tv_nsec / 1000;
    int64_t us = m_modified.toMicros();
    // Rounds down, also before 1970, because tv_usec must lie between 0 and 999999. For us =
    // -1500000, sec is -2 and tv_usec is 500000; a plain division would give -1 and -500000.
    int64_t sec = us >= 0 ? us / 1000000 : -((-us + 999999) / 1000000);
    tv[1].tv_sec = sec;
    tv[1].tv_usec = us - sec * 1000000;
    if (smb().getFunctionUtimes(c)(c, m_url.c_str(), tv) != 0)
      throwShareError(errno, "Cannot set the times of", m_shown, true, m_uri, std::string());
  }
  // Setters for unsupported data do not throw; they leave a mark that makes applyCachedChanges
  // refuse.
  void setCreatedTime(CTime) override { m_other = true; }
  void setDataModifiedTime(CTime t) override { m_modified = t; }
  void setIndexable(bool) override { m_other = true; }
  void setHidden(bool) override { m_other = true; }
  void setReadOnly(bool) override { m_other = true; }
  void setWindowsAttributes(uint64_t) override { m_other = true; }
  void setUnixMode(uint64_t) override { m_other = true; }

 private:
  P<CSMBConnection> m_conn;
  std::string m_url;
  CURI m_uri;
  String m_shown;
  CTime m_modified;
  bool m_other = false;
};

}  // namespace

// ---- file system

CSMBFileSystem::CSMBFileSystem() = default;
CSMBFileSystem::~CSMBFileSystem() = default;

bool CSMBFileSystem::isShareURI(const CURI& uri) { return uri.isNetworkFileURI(); }

void CSMBFileSystem::setLoginManager(IFileSystemLoginManager* manager) {
  std::lock_guard<CMutex> lock(m_mutex);
  // The cached connections can stay: connect asks the manager each time and compares the digest of
  // the login, so a different login leads to a new connection.
  m_loginManager = manager;
}

void CSMBFileSystem::setDefaultPort(int port) {
  std::lock_guard<CMutex> lock(m_mutex);
  m_defaultPort = port;
  // The connections are dropped from the cache so that later operations get one with the new
  // setting. Streams already open hold their own reference and continue on the old one.
  m_connections.clear();
}

void CSMBFileSystem::setTimeout(CTimeSpan timeout) {
  std::lock_guard<CMutex> lock(m_mutex);
  // Kept between 1 ms and one hour, which also makes the value fit an int: a span of 0 becomes 1,
  // and one of two hours becomes 3600000. As with the port, connections must be made anew to take
  // it over.
  m_timeoutMs = static_cast<int>(std::clamp<int64_t>(timeout.toMillis(), 1, 3600000));
  m_connections.clear();
}

void CSMBFileSystem::throwNotSupported(const CURI& uri, const String& what) {
  throw CFileSystemError(CFileSystemError::notSupported, what + " is not possible on a network share",
                         CProps{{"uri", uri.toString(true)}});
}

CSMBFileSystem::Target CSMBFileSystem::resolve(const CURI& uri) {
  if (!isShareURI(uri))
    throw CFileSystemError(CFileSystemError::notSupported, "Not a network share", CProps{{"uri", uri.toString(true)}});
  Target t;
  t.uri = uri;
  WPath path = uri.toFilePath();
  t.shown = path.toString();
  std::string text = t.shown.toUTF8();
  // The long form "\\?\UNC\srv\data" has an 8-character prefix in place of the two backslashes.
  // Without cutting it off, "?" would be taken for the host and "UNC" for the share.
  if (text.rfind("\\\\?\\UNC\\", 0) == 0) text = text.substr(8);
  std::vector<std::string> parts = splitBackslashes(text);
  if (parts.size() < 2)
    throw CFileSystemError(CFileSystemError::notFound, "The path names a server but no share on it",
                           CProps{{"path", t.shown}, {"uri", uri.toString(true)}});
  t.host = parts[0];
  t.share = parts[1];
  // For "\\srv\data\a\b" the host is "srv", the share "data" and the rest "a\b". For the share
  // itself the rest stays empty, and url() then names its root.
  for (size_t i = 2; i < parts.size(); ++i) t.rest += (i > 2 ? "\\" : "") + parts[i];
  t.conn = connect(t, false);
  return t;
}

// Returns the connection for the target's host, port, share and login, from the cache when the
// login is unchanged. With exclusiveOpens it is made anew and left out of the cache, so that
// closing the caller's file and dropping its reference ends it, and other files are not opened in
// its deny-all mode.
P<CSMBConnection> CSMBFileSystem::connect(const Target& t, bool exclusiveOpens) {
  CURI root(WPath(String("\\\\" + t.host + "\\" + t.share), true), true);
  CProps login;
  P<IFileSystemLoginManager> manager;
  int port = 0, timeoutMs = 0;
  {
    // The settings are copied under the lock, and the login manager is asked after it is released:
    // its code is not ours and may take long or call back into this file system.
    std::lock_guard<CMutex> lock(m_mutex);
    manager = m_loginManager;
    port = m_defaultPort;
    timeoutMs = m_timeoutMs;
  }
  if (manager) manager->getLoginInfo(root, login);
  if (login.has("port")) port = parseInt(login.get("port"));
  // The port of the URI wins over the one from the login manager, which wins over the default.
  if (t.uri.getPort() > 0) port = t.uri.getPort();
  std::string user = login.get("user").toUTF8(), domain = login.get("domain").toUTF8();
  // A user given as "CORP\ann" is split into domain "CORP" and user "ann"; this domain replaces
  // one supplied separately.
  if (size_t slash = user.find('\\'); slash != std::string::npos) {
    domain = user.substr(0, slash);
    user = user.substr(slash + 1);
  }
  std::string password = login.get("password").toUTF8();
  // The NUL bytes keep the fields apart. Without them, domain "ab" with user "c" would give the
  // same digest as domain "a" with user "bc".
  std::string digest = sha256Hex(domain + '\0' + user + '\0' + password);
  std::string key = t.host + ":" + std::to_string(port) + "/" + t.share;
  // Held from the search to the insertion, so that two threads asking for the same share do not
  // both make a connection for the cache. The constructor takes the library mutex inside this
  // lock, which fixes the order of the two.
  std::lock_guard<CMutex> lock(m_mutex);
  auto it = m_connections.find(key);
  // A cached connection with another login is not used; the new one takes its place under the same
  // key. The old one lives on for as long as a stream or another holder refers to it.
  if (!exclusiveOpens && it != m_connections.end() && it->second->digest() == digest) {
    OPENSSL_cleanse(password.data(), password.size());
    return it->second;
  }
  P<CSMBConnection> conn;
  try {
    conn = new CSMBConnection(domain, user, password, port, timeoutMs, digest, exclusiveOpens);
  } catch (...) {
    OPENSSL_cleanse(password.data(), password.size());
    throw;
  }
  OPENSSL_cleanse(password.data(), password.size());
  if (!exclusiveOpens) m_connections[key] = conn;
  return conn;
}

namespace {

// A file held open on a connection of its own; closing it, or the end of
// that connection (the process killed), lets the server give it to another.
class CSMBHeldFile : public CBase {
 public:
  CSMBHeldFile(P<CSMBConnection> conn, SMBCFILE* file, std::string url)
      : m_conn(std::move(conn)), m_file(file), m_url(std::move(url)) {}
  // The file must be closed before it can be deleted, since the connection denies sharing to
  // others while it is open. The connection is released after this body, when the members are
  // destroyed and the lock is gone.
  ~CSMBHeldFile() override {
    std::lock_guard<std::recursive_mutex> lock(m_conn->mutex());
    SMBCCTX* c = m_conn->ctx();
    smb().getFunctionClose(c)(c, m_file);
    // Refused while a newcomer holds it already: then it stays, held.
    smb().getFunctionUnlink(c)(c, m_url.c_str());
  }

 private:
  P<CSMBConnection> m_conn;
  SMBCFILE* m_file;
  std::string m_url;
};

}  // namespace

// Gives an object whose lifetime is the hold: the file is opened, and created if missing, on a
// connection in deny-all mode, and stays open until the last reference goes. Other errors than
// EBUSY end the attempt at once; EBUSY after the last try becomes a CLockFileError.
P<CBase> CSMBFileSystem::holdExclusively(const CURI& uri) {
  Target t = resolve(uri);
  P<CSMBConnection> conn = connect(t, true);
  const std::string url = t.url();
  // The server lets a killed holder's file go once it sees its connection
  // end, a moment after the process: a refusal is asked again for a while.
  constexpr int kTries = 30;
  constexpr int kPauseMs = 100;
  // Thirty tries have 29 pauses of 100 ms between them, so a file that stays held is reported
  // after about 2.9 seconds plus the time of the opens themselves.
  for (int tries = 1;; ++tries) {
    int err = 0;
    {
      // Locked for the open alone. Held through the pause as well, it would stop the share access
      // of the whole process while waiting.
      std::lock_guard<std::recursive_mutex> lock(conn->mutex());
      SMBCCTX* c = conn->ctx();
      if (SMBCFILE* f = smb().getFunctionOpen(c)(c, url.c_str(), O_RDWR | O_CREAT, 0666))
        return new CSMBHeldFile(conn, f, url);
      err = errno;
    }
    if (err != EBUSY) t.fail(err, "Cannot open the lock file", true);
    if (tries == kTries)
      throw CLockFileError("The lock file is held by someone else",
                           CProps{{"path", t.shown}, {"uri", uri.toString(true)}});
    ::usleep(kPauseMs * 1000);
  }
}

P<IFileInfoBase> CSMBFileSystem::getFileInfo(const CURI& uri, bool) {
  Target t = resolve(uri);
  std::lock_guard<std::recursive_mutex> lock(t.conn->mutex());
  SMBCCTX* c = t.conn->ctx();
  struct stat st {};
  if (smb().getFunctionStat(c)(c, t.url().c_str(), &st) != 0) t.fail(errno, "Cannot read the information of");
  return infoFromStat(st, uri).get();
}

P<IFileMetaModifier> CSMBFileSystem::createMetaModifier(const CURI& uri, bool) {
  Target t = resolve(uri);
  return new CSMBMetaModifier(t.conn, t.url(), uri, t.shown);
}

int32_t CSMBFileSystem::getFileSectorSize(const CURI& uri) {
  // The size reported is fixed; this call is made for its exception, so that a missing or
  // unreachable file fails instead of getting an answer.
  getFileInfo(uri, true);
  return 512;
}

// Reads the whole folder in one go, with the information of the entries coming from the listing
// itself, so no further query per entry is needed. The result is sorted by the bytes of the UTF-8
// names, which puts "B" before "a".
P<IFolderContentsIterator> CSMBFileSystem::getFolderContents(const CURI& uri) {
  Target t = resolve(uri);
  std::lock_guard<std::recursive_mutex> lock(t.conn->mutex());
  SMBCCTX* c = t.conn->ctx();
  SMBCFILE* dir = smb().getFunctionOpendir(c)(c, t.url().c_str());
  if (!dir) t.fail(errno, "Cannot list");
  std::vector<std::pair<std::string, struct stat>> found;
  for (;;) {
    struct stat st {};
    // A null entry means either the end or an error, and errno alone tells which. It has to be
    // cleared before the call, or a leftover value would turn the end of the folder into a
    // failure.
    errno = 0;
    const libsmb_file_info* fi = smb().getFunctionReaddirPlus2(c)(c, dir, &st);
    if (!fi) {
      // Saved before the folder is closed, which may change errno. The folder is closed in both
      // cases, before an exception can leave the function.
      int err = errno;
      smb().getFunctionClosedir(c)(c, dir);
      if (err != 0) t.fail(err, "Cannot list");
      break;
    }
    if (!fi->name || std::strcmp(fi->name, ".") == 0 || std::strcmp(fi->name, "..") == 0) continue;
    // The name is copied, as the entry belongs to the library and need not outlast the next call.
    found.emplace_back(fi->name, st);
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  P<CShareContents> list = new CShareContents();
  for (const auto& [name, st] : found) {
    String n = String::fromUTF8(name);
    list->entries.emplace_back(n, infoFromStat(st, uri << n).get());
  }
  return list.get();
}

P<IIOStream> CSMBFileSystem::createStream(const CURI& uri, IIOStream::Access access, TFlags<IIOStream::Flags> flags) {
  Target t = resolve(uri);
  bool canRead = (access & IIOStream::accessRead) != 0, canWrite = (access & IIOStream::accessWrite) != 0;
  int oflags = 0;
  // The first match decides: a file that must not exist is created with O_EXCL, so the server
  // settles who was first; truncation counts only with write access; plain write access creates a
  // missing file and keeps the content of an existing one.
  if (flags.has(IIOStream::flagMustNotExist)) oflags |= O_CREAT | O_EXCL;
  else if (canWrite && flags.has(IIOStream::flagTruncate)) oflags |= O_CREAT | O_TRUNC;
  else if (canWrite || flags.has(IIOStream::flagCreate)) oflags |= O_CREAT;
  // Creating a file needs a handle that can write, even if the caller just wants to read. Reading
  // with flagCreate thus opens with O_RDWR | O_CREAT, while the stream still refuses writes
  // because canWrite stays false.
  bool writeHandle = canWrite || (oflags & O_CREAT);
  oflags |= canRead && writeHandle ? O_RDWR : writeHandle ? O_WRONLY : O_RDONLY;
  std::lock_guard<std::recursive_mutex> lock(t.conn->mutex());
  SMBCCTX* c = t.conn->ctx();
  std::string url = t.url();
  SMBCFILE* f = smb().getFunctionOpen(c)(c, url.c_str(), oflags, 0666);
  if (!f) t.fail(errno, "Cannot open", canWrite);
  return new CSMBFileStream(t.conn, f, uri, t.shown, canRead, canWrite,
                            flags.has(IIOStream::flagDeleteOnClose) ? url : std::string());
}

void CSMBFileSystem::createFolder(const CURI& uri, int32_t mode) {
  Target t = resolve(uri);
  std::lock_guard<std::recursive_mutex> lock(t.conn->mutex());
  SMBCCTX* c = t.conn->ctx();
  if (smb().getFunctionMkdir(c)(c, t.url().c_str(), static_cast<mode_t>(mode)) != 0)
    t.fail(errno, "Cannot create the folder", true);
}

bool CSMBFileSystem::ensureFolderExists(const CURI& uri, int32_t mode) {
  Target t = resolve(uri);
  std::lock_guard<std::recursive_mutex> lock(t.conn->mutex());
  SMBCCTX* c = t.conn->ctx();
  std::string sofar;
  bool created = false;
  for (const auto& part : splitBackslashes(t.rest)) {
    // Grows by one part per round: for "a\b\c" the paths looked at are "a", "a\b" and "a\b\c", so
    // parents are made before their children. A path that is the share itself has no parts, and
    // nothing is created.
    sofar += (sofar.empty() ? "" : "\\") + part;
    std::string url = t.url(sofar);
    struct stat st {};
    if (smb().getFunctionStat(c)(c, url.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) t.fail(ENOTDIR, "Cannot create the folder", true);
      created = false;
      continue;
    }
    // Only a missing folder is created; another error, such as denied access, would come back from
    // mkdir in a less telling form. EEXIST from mkdir is accepted, since another client may have
    // made the folder after the query.
    if (errno != ENOENT) t.fail(errno, "Cannot create the folder", true);
    if (smb().getFunctionMkdir(c)(c, url.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST)
      t.fail(errno, "Cannot create the folder", true);
    created = true;
  }
  return created;
}

void CSMBFileSystem::ensureFileExists(const CURI& uri) {
  // flagCreate without truncation leaves the content of an existing file as it is.
  P<IIOStream> s = createStream(uri, IIOStream::accessWrite, TFlags<IIOStream::Flags>(IIOStream::flagCreate));
  s->close();
}

bool CSMBFileSystem::pathExists(const CURI& uri) {
  Target t = resolve(uri);
  std::lock_guard<std::recursive_mutex> lock(t.conn->mutex());
  SMBCCTX* c = t.conn->ctx();
  struct stat st {};
  if (smb().getFunctionStat(c)(c, t.url().c_str(), &st) == 0) return true;
  // A missing name and a path that leads through a file both mean that nothing is there. Other
  // errors are thrown, so that an unreachable server is not taken for a missing file.
  if (errno == ENOENT || errno == ENOTDIR) return false;
  t.fail(errno, "Cannot look for");
}

bool CSMBFileSystem::fileExists(const CURI& uri) {
  // Asked first because getFileInfo throws for a missing path, where the answer here has to be
  // false.
  if (!pathExists(uri)) return false;
  return getFileInfo(uri, true)->getType() == IFileInfoBase::typeFile;
}

bool CSMBFileSystem::folderExists(const CURI& uri) {
  if (!pathExists(uri)) return false;
  return getFileInfo(uri, true)->getType() == IFileInfoBase::typeFolder;
}

bool CSMBFileSystem::quickCheckFolderAccessible(const CURI& uri) {
  // Lists the folder completely, so the time it takes grows with the number of entries. An
  // unreachable server, a refused login and a missing folder all give false.
  try {
    getFolderContents(uri);
    return true;
  } catch (const CError&) {
    return false;
  }
}

bool CSMBFileSystem::isFolderEmpty(const CURI& uri) {
  P<IFolderContentsIterator> it = getFolderContents(uri);
  // The listing leaves out "." and "..", so a first entry is a real one.
  return !it->nextItem();
}

void CSMBFileSystem::deleteFile(const CURI& uri, bool ignoreNotFound) {
  Target t = resolve(uri);
  std::lock_guard<std::recursive_mutex> lock(t.conn->mutex());
  SMBCCTX* c = t.conn->ctx();
  if (smb().getFunctionUnlink(c)(c, t.url().c_str()) == 0) return;
  if (ignoreNotFound && errno == ENOENT) return;
  t.fail(errno, "Cannot delete", true);
}

void CSMBFileSystem::deleteEmptyFolder(const CURI& uri, bool ignoreNotFound) {
  Target t = resolve(uri);
  std::lock_guard<std::recursive_mutex> lock(t.conn->mutex());
  SMBCCTX* c = t.conn->ctx();
  if (smb().getFunctionRmdir(c)(c, t.url().c_str()) == 0) return;
  if (ignoreNotFound && errno == ENOENT) return;
  t.fail(errno, "Cannot delete the folder", true);
}

// Deletes the contents depth first, as the server removes empty folders only. Entries that vanish
// meanwhile are ignored, but a folder missing at the start makes the listing throw. The library
// mutex is not held throughout, so something added during the walk can make the final deletion
// fail.
void CSMBFileSystem::unlinkFolder(const CURI& uri) {
  P<IFolderContentsIterator> it = getFolderContents(uri);
  while (it->nextItem()) {
    CURI child = uri << it->getItemName();
    if (it->getItemInfo()->getType() == IFileInfoBase::typeFolder) unlinkFolder(child);
    else deleteFile(child, true);
  }
  deleteEmptyFolder(uri, true);
}

CURI CSMBFileSystem::getVolumeRootPath(const CURI& uri) {
  Target t = resolve(uri);
  CURI root(WPath(String("\\\\" + t.host + "\\" + t.share), true), true);
  // The port is carried over, since it is part of the key under which connect caches connections;
  // without it, access through the root could go to another port.
  if (uri.getPort() > 0) root.setPort(uri.getPort());
  return root;
}

namespace {
std::string randomSuffix() {
  // Six random bytes give twelve hexadecimal digits, that is 2^48 possible names.
  unsigned char b[6];
  if (RAND_bytes(b, sizeof b) != 1) throw CError("The system's random generator failed");
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s += hex[c >> 4];
    s += hex[c & 15];
  }
  return s;
}
}  // namespace

CURI CSMBFileSystem::createUniqueFilename(const CURI& folder, const String& prefix) {
  // The name is claimed by creating an empty file that must not exist yet, so two callers cannot
  // get the same one. A taken name leads to a new suffix, up to 21 attempts in all; other errors
  // are thrown at once.
  for (int attempt = 0;; ++attempt) {
    CURI candidate = folder << (prefix + String(randomSuffix()));
    try {
      createStream(candidate, IIOStream::accessWrite, TFlags<IIOStream::Flags>(IIOStream::flagMustNotExist))->close();
      return candidate;
    } catch (const CFileSystemError& e) {
      if (e.getProblem() != CFileSystemError::alreadyExists || attempt >= 20) throw;
    }
  }
}

CURI CSMBFileSystem::createUniqueFolderName(const CURI& folder, const String& prefix) {
  for (int attempt = 0;; ++attempt) {
    CURI candidate = folder << (prefix + String(randomSuffix()));
    try {
      // createFolder fails if the name exists, which makes it the claim, as the exclusive open
      // does for files.
      createFolder(candidate, 0777);
      return candidate;
    } catch (const CFileSystemError& e) {
      if (e.getProblem() != CFileSystemError::alreadyExists || attempt >= 20) throw;
    }
  }
}

void CSMBFileSystem::moveFileOrFolder(const CURI& oldURI, const CURI& newURI, bool overwrite) {
  Target a = resolve(oldURI), b = resolve(newURI);
  // Connections belong to one share, so different ones mean that the server cannot simply rename.
  // A file is then copied and its original deleted; a folder is refused before anything is
  // changed.
  if (a.conn.get() != b.conn.get()) {
    if (getFileInfo(oldURI, false)->getType() != IFileInfoBase::typeFile)
      throwNotSupported(oldURI, "Moving a folder to another share");
    P<IIOStream> in = createStream(oldURI, IIOStream::accessRead, TFlags<IIOStream::Flags>());
    P<IIOStream> out = createStream(newURI, IIOStream::accessWrite,
                                    TFlags<IIOStream::Flags>(overwrite ? IIOStream::flagTruncate
                                                                       : IIOStream::flagMustNotExist));
    std::vector<unsigned char> buf(1 << 16);
    for (int64_t n; (n = in->readLax(buf.data(), static_cast<int64_t>(buf.size()))) > 0;) out->write(buf.data(), n);
    // Must come before the original is deleted: close throws if written data may not have reached
    // the server, and the original then stays in place.
    out->close();
    in->close();
    deleteFile(oldURI, false);
    return;
  }
  std::lock_guard<std::recursive_mutex> lock(a.conn->mutex());
  SMBCCTX* c = a.conn->ctx();
  // The server replaces an existing target; asked not to, we look first.
  struct stat st {};
  if (!overwrite && smb().getFunctionStat(c)(c, b.url().c_str(), &st) == 0) b.fail(EEXIST, "Cannot move onto", true);
  // The function takes one context for each of the two names; here both are on the same
  // connection.
  if (smb().getFunctionRename(c)(c, a.url().c_str(), c, b.url().c_str()) != 0) a.fail(errno, "Cannot move", true);
}

int64_t CSMBFileSystem::getFreeSpaceInFolder(const CURI& uri) {
  Target t = resolve(uri);
  std::lock_guard<std::recursive_mutex> lock(t.conn->mutex());
  SMBCCTX* c = t.conn->ctx();
  struct statvfs sv {};
  std::string url = t.url();
  if (smb().getFunctionStatVFS(c)(c, url.data(), &sv) != 0) {
    // -1 tells the caller that the free space is unknown because the query is not supported there;
    // other errors are thrown.
    if (errno == ENOSYS || errno == ENOTSUP || errno == EINVAL) return -1;
    t.fail(errno, "Cannot query the free space of");
  }
  // libsmbclient gives the sector size in f_bsize and the sectors of an
  // allocation unit in f_frsize; f_bavail counts allocation units.
  const uint64_t unit = uint64_t(sv.f_bsize) * (sv.f_frsize ? sv.f_frsize : 1);
  // With sectors of 512 bytes, 8 of them per unit and 1000 free units, the result is 1000 * 4096 =
  // 4096000 bytes. An f_frsize of 0 counts as one sector per unit, so that the result does not
  // drop to 0.
  return static_cast<int64_t>(sv.f_bavail * unit);
}

String CSMBFileSystem::getAccountOrUserNameUsedForAccess(const CURI& uri) {
  Target t = resolve(uri);
  // An empty text stands for guest access.
  if (t.conn->user().empty()) return String();
  return String(t.conn->domain().empty() ? t.conn->user() : t.conn->domain() + "\\" + t.conn->user());
}

P<IFileSystem::CNativeMetaData> CSMBFileSystem::getNativeMetaData(const CURI& uri, bool followSymLinks,
                                                                  const String& name) {
  P<IFileInfoBase> info = getFileInfo(uri, followSymLinks);
  P<IFileSystem::CNativeMetaData> md = new IFileSystem::CNativeMetaData();
  // An empty name asks for both values, another one for the value with exactly that key; an
  // unknown name gives an empty set, not an error.
  auto add = [&](const char* key, const String& value) {
    if (name.isEmpty() || name == key) md->values.set(key, value);
  };
  add("mode", toString(static_cast<int64_t>(info->getUnixMode())));
  add("attributes", toString(static_cast<int64_t>(info->getWindowsAttributes())));
  return md;
}

}  // namespace basq
