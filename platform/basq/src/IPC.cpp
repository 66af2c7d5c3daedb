#include "basq/IPC.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "FDWatchThread.h"
#include "MachineRoot.h"
#include "basq/AccessControl.h"
#include "basq/Log.h"
#include "basq/Thread.h"

namespace basq {
namespace {

constexpr unsigned char kAdmitted = 1;
constexpr unsigned char kRefused = 0;
constexpr int kHandshakeMillis = 10000;

void checkComponent(const String& s, const char* what) {
  if (s.isEmpty() || s == "." || s == ".." || s.contains(u'/') || s.contains(u'\0'))
    throw CInvalidArgError("CIPCAddress", String("IPC address ") + what + " must be a plain name: '" + s + "'");
}

// An endpoint folder must be ours (or root's) and closed to other writers,
// or another user could put a socket of theirs in our place.
void checkFolder(const String& folder, bool privateToUser) {
  struct stat st {};
  if (::lstat(folder.toUTF8().c_str(), &st) != 0) throwSysError("stat IPC folder " + folder);
  bool owner = st.st_uid == ::geteuid() || st.st_uid == 0;
  bool closed = privateToUser ? (st.st_mode & 077) == 0 : (st.st_mode & 022) == 0;
  if (!S_ISDIR(st.st_mode) || !owner || !closed)
    throw CIPCError(CIPCError::addressInUse, "Unsafe IPC folder (wrong owner or mode): " + folder,
                    CProps{{"path", folder}});
}

bool ownedByUsOrRoot(const struct stat& st) { return st.st_uid == ::geteuid() || st.st_uid == 0; }

// What a client checks before it sends anything: the endpoint folder and
// its parent must be beyond other users' reach (a sticky folder of root's
// keeps others from replacing what is ours in it). False when the folder
// does not exist (no server there).
bool checkClientFolder(const String& folder, const CIPCAddress& address) {
  struct stat st {};
  if (::lstat(folder.toUTF8().c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    throwSysError("stat IPC folder " + folder);
  }
  auto unsafe = [&](const String& what, const struct stat& s) {
    return CIPCError(CIPCError::unsafeEndpoint,
                     "IPC " + what + " is not safe from other users (owner " + toString(int64_t(s.st_uid)) +
                         ", mode " + toString(int64_t(s.st_mode & 07777)) + "): " + address.toString(),
                     CProps{{"path", folder}, {"address", address.toString()}});
  };
  if (!S_ISDIR(st.st_mode) || !ownedByUsOrRoot(st) || (st.st_mode & 022) != 0) throw unsafe("folder", st);
  const String parent = folder.beforeLast(u'/');
  struct stat up {};
  if (!parent.isEmpty() && ::stat(parent.toUTF8().c_str(), &up) == 0) {
    const bool stickyRoot = (up.st_mode & S_ISVTX) && up.st_uid == 0;
    if (!ownedByUsOrRoot(up) || ((up.st_mode & 022) != 0 && !stickyRoot)) throw unsafe("parent folder", up);
  }
  return true;
}

sockaddr_un makeAddr(const String& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::string p = path.toUTF8();
  if (p.size() >= sizeof a.sun_path)
    throw CInvalidArgError("CIPCAddress", "IPC socket path too long: " + path);
  std::memcpy(a.sun_path, p.c_str(), p.size() + 1);
  return a;
}

bool waitFD(int fd, short events, int millis) {
  pollfd p{fd, events, 0};
  for (;;) {
    int n = ::poll(&p, 1, millis);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throwSysError("poll");
    return n > 0;
  }
}

void peerCredentials(int fd, int64_t& uid, int64_t& pid) {
  ucred c{};
  socklen_t len = sizeof c;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &c, &len) == 0) {
    uid = c.uid;
    pid = c.pid;
  }
}

}  // namespace

CIPCError::CIPCError(Code code, const String& message, const CProps& props)
    : CError(message, errorCodeDomain(), code, props) {}

CIPCAddress::CIPCAddress(const String& appID, const String& name, bool global)
    : m_appID(appID), m_name(name), m_global(global) {}

String CIPCAddress::toString() const { return m_appID + "/" + m_name + (m_global ? " (global)" : " (user)"); }

namespace {

// The folder an endpoint belongs in by its address; its socket's path may
// be too long for a socket name when the machine root or the runtime
// folder lies deep.
String naturalFolder(const CIPCAddress& a) {
  if (a.isGlobal()) return detail::getMachineRootFolder() + "/run/" + a.getAppID();
  if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt && *rt) return String(rt) + "/" + a.getAppID();
  return "/tmp/" + a.getAppID() + "-" + toString(static_cast<int64_t>(::geteuid()));
}

bool fitsSocketName(const String& path) { return path.toUTF8().size() < sizeof(sockaddr_un{}.sun_path); }

// 128 bits of SHA-256 in hex: enough that two long paths never meet.
String digestOf(const String& text) {
  const std::string bytes = text.toUTF8();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), md, &length, EVP_sha256(), nullptr) != 1)
    throw CError(u"SHA-256 of an IPC path failed");
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < 16; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return String(out);
}

// Where an endpoint's socket lives: in its natural folder when the path
// fits a socket name, else in a short folder named by the digest of that
// path, which server and client compute alike. The short folder's parent
// is shared by all such endpoints of one scope.
struct EndpointPlace {
  String folder, path;
  String shortParent;  // empty in the natural folder
};

EndpointPlace placeOf(const CIPCAddress& a) {
  const String folder = naturalFolder(a);
  const String natural = folder + "/" + a.getName();
  if (fitsSocketName(natural)) return {folder, natural, String()};
  String parent;
  if (a.isGlobal()) {
    parent = "/run/strx";
  } else {
    const char* rt = std::getenv("XDG_RUNTIME_DIR");
    if (rt && *rt) parent = String(rt) + "/strx";
    // 33 = the digest's folder and its slash, 2 = a socket name of one byte
    if (parent.isEmpty() || !fitsSocketName(parent + "/" + String(std::string(33, 'x')) + "/x"))
      parent = "/tmp/strx-" + toString(static_cast<int64_t>(::geteuid()));
  }
  const String shortFolder = parent + "/" + digestOf(natural);
  const String named = shortFolder + "/" + a.getName();
  // A name that alone passes the limit: the folder is the endpoint's own.
  return {shortFolder, fitsSocketName(named) ? named : shortFolder + "/socket", parent};
}

}  // namespace

String CIPCAddress::getSocketPath() const {
  checkComponent(m_appID, "application ID");
  checkComponent(m_name, "name");
  const String path = placeOf(*this).path;
  makeAddr(path);  // checks the length
  return path;
}

String CIPCAddress::ensureEndpointFolder() const {
  const String path = getSocketPath();
  const EndpointPlace place = placeOf(*this);
  const String& folder = place.folder;
  const String parent = folder.beforeLast(u'/');
  const mode_t mode = m_global ? 0755 : 0700;
  detail::makeFolders(parent, mode);
  if (::mkdir(folder.toUTF8().c_str(), mode) == 0) {
    // The umask must not close a global folder to the users who connect.
    if (m_global) {
      ::chmod(folder.toUTF8().c_str(), 0755);
      ::chmod(parent.toUTF8().c_str(), 0755);
    }
  } else if (errno != EEXIST) {
    throwSysError("create IPC folder " + folder);
  }
  // The shared parent of short folders must be as closed as each of them,
  // or another user could swap a folder of ours for one of theirs.
  if (!place.shortParent.isEmpty()) checkFolder(place.shortParent, !m_global);
  checkFolder(folder, !m_global);
  return path;
}

// --- CSocketStream

CSocketStream::CSocketStream(int fd, const String& description) : m_fd(fd), m_description(description) {}

CSocketStream::~CSocketStream() {
  if (m_fd >= 0) ::close(m_fd);
}

int64_t CSocketStream::getLength() {
  CStreamHelper::throwError(CIOError::notSupported, getURI(), "A connection has no length");
}
int64_t CSocketStream::getPosition() { return m_read; }
void CSocketStream::seek(int64_t) { CStreamHelper::throwError(CIOError::badSeek, getURI(), "A connection cannot seek"); }
P<IStreamLock> CSocketStream::lockRange(int64_t, int64_t, LockType) {
  CStreamHelper::throwError(CIOError::lockNotSupported, getURI(), "lockRange not supported");
}
void CSocketStream::setLength(int64_t) {
  CStreamHelper::throwError(CIOError::notSupported, getURI(), "A connection has no length");
}

void CSocketStream::close() {
  // The descriptor itself stays until destruction, so a thread blocked in
  // a read on it wakes up with end of stream instead of reading a reused
  // descriptor.
  ::shutdown(m_fd, SHUT_RDWR);
}

void CSocketStream::shutdownWrite() { ::shutdown(m_fd, SHUT_WR); }

int64_t CSocketStream::readSome(void* buffer, int64_t count, bool wait) {
  if (count <= 0) return 0;
  for (;;) {
    ssize_t n = ::recv(m_fd, buffer, static_cast<size_t>(count), wait ? 0 : MSG_DONTWAIT);
    if (n > 0) {
      m_read += n;
      return n;
    }
    if (n == 0) {
      m_eof = true;
      return 0;
    }
    if (errno == EINTR) continue;
    if (!wait && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    if (errno == ECONNRESET || errno == ENOTCONN) {
      m_eof = true;
      return 0;
    }
    throwSysError("read from " + m_description);
  }
}

void CSocketStream::read(void* buffer, int64_t count) {
  if (readLax(buffer, count) != count)
    CStreamHelper::throwError(CIOError::unexpectedEndOfData, getURI(), "Connection closed by the peer");
}

int64_t CSocketStream::readLax(void* buffer, int64_t count) {
  int64_t done = 0;
  auto* p = static_cast<unsigned char*>(buffer);
  while (done < count) {
    int64_t n = readSome(p + done, count - done, true);
    if (n == 0) break;
    done += n;
  }
  return done;
}

int64_t CSocketStream::readAvailable(void* buffer, int64_t count) {
  int64_t done = 0;
  auto* p = static_cast<unsigned char*>(buffer);
  while (done < count) {
    int64_t n = readSome(p + done, count - done, false);
    if (n == 0) break;
    done += n;
  }
  return done;
}

bool CSocketStream::waitReadable(CTimeSpan timeout) {
  int ms = timeout.isValid() && timeout.toMicros() >= 0 ? static_cast<int>(std::min<int64_t>(timeout.toMillis(), INT32_MAX)) : -1;
  return waitFD(m_fd, POLLIN, ms);
}

bool CSocketStream::isEndOfStream() {
  if (m_eof) return true;
  waitFD(m_fd, POLLIN, -1);
  return isEndOfStream_NonBlocking();
}

bool CSocketStream::isEndOfStream_NonBlocking() {
  if (m_eof) return true;
  char c;
  ssize_t n = ::recv(m_fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0 || (n < 0 && (errno == ECONNRESET || errno == ENOTCONN))) m_eof = true;
  return m_eof;
}

void CSocketStream::write(const void* data, int64_t count, IWriteBarrier*) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (count > 0) {
    ssize_t n = ::send(m_fd, p, static_cast<size_t>(count), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      throwSysError("write to " + m_description);
    }
    p += n;
    count -= n;
  }
}

void CSocketStream::writeKeepBuffer(const TConstBufferSlice<unsigned char>& slice, IWriteBarrier* barrier) {
  write(slice.getData(), static_cast<int64_t>(slice.getLength()), barrier);
}

P<IWriteBarrier> CSocketStream::createWriteBarrier(IWriteBarrier*) { return new CDummyWriteBarrier; }

// --- connections

CSocketConnection::CSocketConnection(int fd, const String& description) : m_stream(new CSocketStream(fd, description)) {
  peerCredentials(fd, m_uid, m_pid);
}

CSocketConnection::~CSocketConnection() = default;

int CIPCClientConnection::connectSocket(const CIPCAddress& address, bool& noServer) {
  noServer = false;
  String path = address.getSocketPath();
  sockaddr_un a = makeAddr(path);
  if (!checkClientFolder(placeOf(address).folder, address)) {
    noServer = true;
    return -1;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throwSysError("socket");
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    int err = errno;
    ::close(fd);
    if (err == ENOENT || err == ECONNREFUSED || err == ENOTDIR) {
      noServer = true;
      return -1;
    }
    throwSysError(err, "connect to IPC address " + address.toString());
  }
  // Whoever listens must be us or root: a login sent to anyone else is lost.
  int64_t serverUID = -1, serverPID = -1;
  peerCredentials(fd, serverUID, serverPID);
  if (serverUID != int64_t(::geteuid()) && serverUID != 0) {
    ::close(fd);
    throw CIPCError(CIPCError::unsafeEndpoint,
                    "IPC server at " + address.toString() + " runs as another user (uid " + toString(serverUID) + ")",
                    CProps{{"address", address.toString()}, {"serverUID", toString(serverUID)}});
  }
  // The server's first byte says whether it admits us.
  unsigned char verdict = kRefused;
  if (!waitFD(fd, POLLIN, kHandshakeMillis)) {
    ::close(fd);
    throw CIPCError(CIPCError::brokenConnection, "IPC server did not take the connection in time: " + address.toString(),
                    CProps{{"address", address.toString()}});
  }
  if (::recv(fd, &verdict, 1, 0) != 1 || verdict != kAdmitted) {
    ::close(fd);
    throw CIPCError(CIPCError::refused, "IPC server refused the connection: " + address.toString(),
                    CProps{{"address", address.toString()}});
  }
  return fd;
}

CIPCClientConnection::CIPCClientConnection(int fd, const CIPCAddress& address, Adopt)
    : CSocketConnection(fd, "ipc:" + address.toString()), m_address(address) {}

CIPCClientConnection::CIPCClientConnection(const CIPCAddress& address)
    : CSocketConnection(
          [&] {
            bool noServer;
            int fd = connectSocket(address, noServer);
            if (noServer)
              throw CIPCError(CIPCError::noServer, "No IPC server listens at " + address.toString(),
                              CProps{{"address", address.toString()}});
            return fd;
          }(),
          "ipc:" + address.toString()),
      m_address(address) {}

P<CIPCClientConnection> CIPCClientConnection::connectIfServerAvailable(const CIPCAddress& address) {
  bool noServer;
  int fd = connectSocket(address, noServer);
  if (noServer) return nullptr;
  return new CIPCClientConnection(fd, address, Adopt{});
}

// --- server

CIPCServer::CIPCServer(const CIPCAddress& address, IConnectHandler* handler, bool, const CAccessControl* accessControl)
    : m_address(address), m_handler(handler), m_access(const_cast<CAccessControl*>(accessControl)) {
  m_path = address.ensureEndpointFolder();
  sockaddr_un a = makeAddr(m_path);
  bool noServer = false;
  {
    // Refuse to steal a live endpoint; a stale socket file is replaced.
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) throwSysError("socket");
    if (::connect(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) noServer = true;
    ::close(probe);
  }
  if (!noServer)
    throw CIPCError(CIPCError::addressInUse, "Another IPC server already listens at " + address.toString(),
                    CProps{{"address", address.toString()}});
  struct stat st {};
  if (::lstat(m_path.toUTF8().c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(m_path.toUTF8().c_str());
  m_listenFD = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_listenFD < 0) throwSysError("socket");
  if (::bind(m_listenFD, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    int err = errno;
    ::close(m_listenFD);
    if (err == EADDRINUSE)
      throw CIPCError(CIPCError::addressInUse, "IPC address in use: " + address.toString(),
                      CProps{{"address", address.toString()}});
    throwSysError(err, "bind IPC address " + address.toString());
  }
  ::chmod(m_path.toUTF8().c_str(), address.isGlobal() ? 0666 : 0600);
  if (::lstat(m_path.toUTF8().c_str(), &st) == 0) m_inode = st.st_ino;
  if (::listen(m_listenFD, 64) != 0) {
    int err = errno;
    ::close(m_listenFD);
    throwSysError(err, "listen on IPC address " + address.toString());
  }
  // The server outlives its thread: it stops the thread first.
  m_thread = new detail::CFDWatchThread("basq.ipcServer." + address.getName(), m_listenFD, [this] {
    try {
      acceptOne();
    } catch (const std::exception& e) {
      logWarning(e, "IPC server: error accepting a client", m_address.toString());
    }
  });
  m_thread->start();
}

CIPCServer::~CIPCServer() { stop(); }

void CIPCServer::stop() {
  if (m_thread) {
    m_thread->stopWatching();
    m_thread = nullptr;
  }
  if (m_listenFD >= 0) {
    ::close(m_listenFD);
    m_listenFD = -1;
    // Remove the socket only if it is still ours, not a successor's.
    struct stat st {};
    if (::lstat(m_path.toUTF8().c_str(), &st) == 0 && st.st_ino == m_inode) {
      ::unlink(m_path.toUTF8().c_str());
      // A short folder serves this one endpoint; empty, it goes too.
      if (!placeOf(m_address).shortParent.isEmpty()) ::rmdir(m_path.beforeLast(u'/').toUTF8().c_str());
    }
  }
}

void CIPCServer::acceptOne() {
  int fd = ::accept4(m_listenFD, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) return;
    throwSysError("accept on IPC address " + m_address.toString());
  }
  P<CSocketConnection> conn(new CSocketConnection(fd, "ipc-peer:" + m_address.toString()));
  ucred c{};
  socklen_t len = sizeof c;
  int64_t gid = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &c, &len) == 0 ? static_cast<int64_t>(c.gid) : -1;
  bool admitted = !m_access || m_access->admits(conn->getPeerUID(), gid);
  // A refusal is logged before the client hears it: the log holds it even when the client is gone.
  if (!admitted)
    logWarning("IPC server " + m_address.toString() + " refused a client (uid " + toString(conn->getPeerUID()) +
               ", pid " + toString(conn->getPeerPID()) + ")");
  unsigned char verdict = admitted ? kAdmitted : kRefused;
  if (::send(fd, &verdict, 1, MSG_NOSIGNAL) != 1) return;  // the client is gone already
  if (admitted && m_handler) m_handler->onIPCConnect(conn);
}

// --- pressure switch

class CIPCPressureSwitch::CHandler : public CBase, public CIPCServer::IConnectHandler {
 public:
  explicit CHandler(CIPCPressureSwitch* owner) : m_owner(owner) {}
  void onIPCConnect(IConnection* c) override {
    std::lock_guard lock(m_owner->m_mutex);
    m_owner->m_connections.emplace_back(c);
  }
  CIPCPressureSwitch* m_owner;  // the switch stops its server before it goes
};

CIPCPressureSwitch::CIPCPressureSwitch(const CIPCAddress& address, bool flag, const CAccessControl* accessControl) {
  m_server = new CIPCServer(address, new CHandler(this), flag, accessControl);
}

CIPCPressureSwitch::~CIPCPressureSwitch() {
  if (m_server) m_server->stop();
}

bool CIPCPressureSwitch::isOn() {
  std::lock_guard lock(m_mutex);
  auto& v = m_connections;
  v.erase(std::remove_if(v.begin(), v.end(),
                         [](const P<IConnection>& c) { return c->getInStream()->isEndOfStream_NonBlocking(); }),
          v.end());
  return !v.empty();
}

// --- framing

void writeFramedMessage(IOutStream& out, const void* data, uint32_t length) {
  unsigned char head[4] = {static_cast<unsigned char>(length), static_cast<unsigned char>(length >> 8),
                           static_cast<unsigned char>(length >> 16), static_cast<unsigned char>(length >> 24)};
  out.write(head, 4);
  if (length) out.write(data, length);
  out.flush();
}

TBuffer<unsigned char> readFramedMessage(IInStream& in, uint32_t maxLength) {
  unsigned char head[4];
  in.read(head, 4);
  uint32_t length = head[0] | (head[1] << 8) | (head[2] << 16) | (static_cast<uint32_t>(head[3]) << 24);
  if (length > maxLength)
    throw CIPCError(CIPCError::badMessage, "IPC message too long: " + toString(static_cast<uint64_t>(length)) + " bytes");
  TBuffer<unsigned char> buf(length);
  if (length) in.read(buf.getData(), length);
  return buf;
}

}  // namespace basq
