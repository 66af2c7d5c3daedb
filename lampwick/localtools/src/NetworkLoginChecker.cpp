#include "lampwick/NetworkLoginChecker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "basq/NetworkAutoMounter.h"
#include "basq/SMBFileSystem.h"
#include "basq/String.h"
#include "hgwy/UtilForCS.h"

// A few of its declarations sit outside the header's own C linkage block.
extern "C" {
#include <libsmbclient.h>
}

namespace LampwickLib::Util {

using Lampwick::LogLevel;

namespace {

struct NtStatusName {
  unsigned status;
  const char* name;
};

constexpr NtStatusName kNtStatusNames[] = {
    {0xC000006Du, "STATUS_LOGON_FAILURE"},       {0xC0000022u, "STATUS_ACCESS_DENIED"},
    {0xC00000B5u, "STATUS_IO_TIMEOUT"},          {0xC0000236u, "STATUS_CONNECTION_REFUSED"},
    {0xC000020Du, "STATUS_CONNECTION_RESET"},    {0xC000023Cu, "STATUS_NETWORK_UNREACHABLE"},
    {0xC000023Du, "STATUS_HOST_UNREACHABLE"},    {0xC00000CCu, "STATUS_BAD_NETWORK_NAME"},
    {0xC0000034u, "STATUS_OBJECT_NAME_NOT_FOUND"}, {0xC00000BBu, "STATUS_NOT_SUPPORTED"},
    {0xC0000017u, "STATUS_NO_MEMORY"},           {0xC000000Du, "STATUS_INVALID_PARAMETER"},
    {0xC0000001u, "STATUS_UNSUCCESSFUL"},
};

std::string hex32(unsigned v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", v);
  return buf;
}

std::string lower(const std::string& s) { return basq::String::fromUTF8(s).toLower().toUTF8(); }

// The server's addresses, IPv4 first, in the resolver's order otherwise.
std::vector<sockaddr_storage> resolve(const std::string& server, int port, std::vector<socklen_t>& lengths) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::vector<sockaddr_storage> v4, v6;
  std::vector<socklen_t> l4, l6;
  if (::getaddrinfo(server.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return {};
  for (addrinfo* a = found; a; a = a->ai_next) {
    sockaddr_storage s{};
    std::memcpy(&s, a->ai_addr, a->ai_addrlen);
    (a->ai_family == AF_INET ? v4 : v6).push_back(s);
    (a->ai_family == AF_INET ? l4 : l6).push_back(a->ai_addrlen);
  }
  ::freeaddrinfo(found);
  v4.insert(v4.end(), v6.begin(), v6.end());
  l4.insert(l4.end(), l6.begin(), l6.end());
  lengths = l4;
  return v4;
}

bool connectWithin(const sockaddr_storage& address, socklen_t length, int timeoutMs) {
  const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0;
  if (!ok && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int rc;
    do rc = ::poll(&p, 1, timeoutMs);
    while (rc < 0 && errno == EINTR);
    int err = 0;
    socklen_t len = sizeof err;
    ok = rc == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
  }
  ::close(fd);
  return ok;
}

std::string numericHost(const sockaddr_storage& address) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (address.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, buf, sizeof buf);
    return buf;
  }
  ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, buf, sizeof buf);
  return "[" + std::string(buf) + "]";
}

// One SMB 2 client session: its context, connection and login live and go
// together. The library is not thread-safe, also across contexts: the
// session holds its lock, shared with the share file system, throughout.
class SmbClient {
 public:
  SmbClient(int timeoutMs, int port, const std::string& domain, const std::string& user, const std::string& password)
      : m_library(basq::CSMBFileSystem::clientLibraryMutex()), m_domain(domain), m_user(user), m_password(password) {
    m_ctx = smbc_new_context();
    if (!m_ctx) throw std::runtime_error("Cannot set up the SMB client");
    smbc_setDebug(m_ctx, 0);
    smbc_setTimeout(m_ctx, timeoutMs);
    // Direct TCP only: no NetBIOS session port.
    smbc_setPort(m_ctx, static_cast<uint16_t>(port));
    smbc_setOptionProtocols(m_ctx, "SMB2_02", "SMB3");
    // NTLMv2 with the given login, never Kerberos, a cached ticket or a guest.
    smbc_setOptionUseKerberos(m_ctx, false);
    smbc_setOptionFallbackAfterKerberos(m_ctx, true);
    smbc_setOptionUseCCache(m_ctx, false);
    smbc_setOptionNoAutoAnonymousLogin(m_ctx, true);
    smbc_setOptionUserData(m_ctx, this);
    smbc_setFunctionAuthDataWithContext(m_ctx, &SmbClient::supplyLogin);
    if (!smbc_init_context(m_ctx)) {
      const int err = errno;
      smbc_free_context(m_ctx, 1);
      m_ctx = nullptr;
      throw std::runtime_error("Cannot set up the SMB client: " + std::string(std::strerror(err ? err : EIO)));
    }
  }
  // Logs off and disconnects.
  ~SmbClient() {
    if (m_dir) smbc_getFunctionClosedir(m_ctx)(m_ctx, m_dir);
    smbc_free_context(m_ctx, 1);
    std::fill(m_password.begin(), m_password.end(), '\0');
  }
  SmbClient(const SmbClient&) = delete;
  SmbClient& operator=(const SmbClient&) = delete;

  // Logs in and opens the server's share list: 0, or the errno of the
  // refusal.
  int LogIn(const std::string& host) {
    errno = 0;
    m_dir = smbc_getFunctionOpendir(m_ctx)(m_ctx, ("smb://" + host + "/").c_str());
    return m_dir ? 0 : (errno ? errno : EIO);
  }

  std::vector<std::string> ShareNames() {
    std::vector<std::string> names;
    while (true) {
      errno = 0;
      const smbc_dirent* entry = smbc_getFunctionReaddir(m_ctx)(m_ctx, m_dir);
      if (!entry) {
        if (errno != 0)
          throw std::runtime_error("The server did not list its shares: " + std::string(std::strerror(errno)));
        return names;
      }
      if (entry->smbc_type == SMBC_FILE_SHARE || entry->smbc_type == SMBC_PRINTER_SHARE ||
          entry->smbc_type == SMBC_COMMS_SHARE || entry->smbc_type == SMBC_IPC_SHARE)
        names.emplace_back(entry->name);
    }
  }

 private:
  // libsmbclient asks whenever it opens a session; the buffers are its own.
  static void supplyLogin(SMBCCTX* c, const char*, const char*, char* workgroup, int workgroupLength, char* user,
                          int userLength, char* password, int passwordLength) {
    auto* self = static_cast<SmbClient*>(smbc_getOptionUserData(c));
    auto put = [](char* dst, int capacity, const std::string& value) {
      if (capacity <= 0) return;
      const size_t n = std::min(value.size(), static_cast<size_t>(capacity - 1));
      std::memcpy(dst, value.data(), n);
      dst[n] = '\0';
    };
    put(workgroup, workgroupLength, self->m_domain);
    put(user, userLength, self->m_user);
    put(password, passwordLength, self->m_password);
  }

  std::lock_guard<std::recursive_mutex> m_library;
  SMBCCTX* m_ctx = nullptr;
  SMBCFILE* m_dir = nullptr;
  std::string m_domain, m_user, m_password;
};

const std::string* findPair(const std::vector<Model::NameValuePair>& pairs, const char* name) {
  for (const auto& p : pairs)
    if (p.Name && *p.Name == name) return p.AssociatedValue ? &*p.AssociatedValue : nullptr;
  return nullptr;
}

Model::VerifyLoginResponse answer(bool ok, const std::string& user) {
  Model::VerifyLoginResponse r;
  r.LoginOk = ok;
  r.UserIfKnown = user;
  return r;
}

}  // namespace

NetworkLoginChecker::NetworkLoginChecker(std::shared_ptr<Lampwick::IApiLogger> logger, int port, int timeoutMs)
    : m_logger(std::move(logger)), m_port(port), m_timeoutMs(timeoutMs) {
  if (m_port <= 0) m_port = basq::CNetworkAutoMounter::get().defaultPort();
  if (m_port <= 0) m_port = kSmbPort;
}

unsigned NetworkLoginChecker::NtStatusFromErrno(int err) {
  switch (err) {
    case EACCES: return kStatusLogonFailure;
    case EPERM: return 0xC0000022u;
    case ETIMEDOUT: return 0xC00000B5u;
    case ECONNREFUSED: return 0xC0000236u;
    case ECONNRESET: return 0xC000020Du;
    case ENETUNREACH: return 0xC000023Cu;
    case EHOSTUNREACH: return 0xC000023Du;
    case ENOENT: return 0xC0000034u;
    case ENOTSUP: return 0xC00000BBu;
    case ENOMEM: return 0xC0000017u;
    case EINVAL: return 0xC000000Du;
    default: return 0xC0000001u;
  }
}

std::string NetworkLoginChecker::NtStatusText(unsigned status) {
  for (const auto& n : kNtStatusNames)
    if (n.status == status) return n.name;
  return hex32(status);
}

std::optional<Model::VerifyLoginResponse> NetworkLoginChecker::VerifyLogin(
    const std::string& uri, const std::vector<Model::NameValuePair>& loginInfo) {
  const std::string path = hgwy::UtilForCS::tryConvertUriToFilePath(basq::String::fromUTF8(uri));
  if (path.size() < 2 || path.compare(0, 2, "\\\\") != 0) return std::nullopt;
  m_logger->Log(LogLevel::Info,
                "API: Verifying network login with libsmbclient (uri: " + uri + ", path: " + path + ")");

  std::vector<std::string> parts;
  for (size_t start = 2;;) {
    const size_t end = path.find('\\', start);
    parts.push_back(path.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (parts.size() < 2 || parts[0].empty() || parts[1].empty()) {
    m_logger->Log(LogLevel::Error, "API: unexpected path format (treating as inconclusive): " + path);
    return std::nullopt;
  }
  const std::string& server = parts[0];
  const std::string& share = parts[1];

  const std::string* userValue = findPair(loginInfo, "user");
  const std::string* password = findPair(loginInfo, "password");
  if (!userValue || !password) {
    m_logger->Log(LogLevel::Error, "API: Invalid loginInfo: did not find user and password fields.");
    return answer(false, "");
  }
  const size_t slash = userValue->find('\\');
  const std::string domain = slash == std::string::npos ? std::string() : userValue->substr(0, slash);
  const std::string userName = slash == std::string::npos ? *userValue : userValue->substr(slash + 1);
  m_logger->Log(LogLevel::Error, "API: Connecting to '" + server + "' to verify login for '" + *userValue +
                                     "' of domain '" + domain + "'. Password is " +
                                     (password->empty() ? "empty" : "not empty"));

  // A login may name the server's port, as the service's share file system
  // takes it.
  int port = m_port;
  if (const std::string* given = findPair(loginInfo, "port")) {
    char* end = nullptr;
    const long value = std::strtol(given->c_str(), &end, 10);
    if (end && !*end && value > 0 && value <= 65535) port = static_cast<int>(value);
  }
  std::vector<socklen_t> lengths;
  const std::vector<sockaddr_storage> addresses = resolve(server, port, lengths);
  std::string host;
  for (size_t i = 0; i < addresses.size() && host.empty(); ++i)
    if (connectWithin(addresses[i], lengths[i], m_timeoutMs)) host = numericHost(addresses[i]);
  if (host.empty()) {
    m_logger->Log(LogLevel::Error, "API: Unable to verify login for " + path +
                                       " because we could not connect to server: " + server +
                                       ". Treating as inconclusive.");
    return std::nullopt;
  }

  SmbClient client(m_timeoutMs, port, domain, userName, *password);
  if (const int err = client.LogIn(host)) {
    const unsigned status = NtStatusFromErrno(err);
    m_logger->Log(LogLevel::Info, "API: Login to server failed with NTStatus " + NtStatusText(status) + ".");
    if (status == kStatusLogonFailure) {
      m_logger->Log(LogLevel::Info, "API: Login is wrong");
      return answer(false, "");
    }
    m_logger->Log(LogLevel::Error, "API: Status code is unknown. Treating as inconclusive.");
    return std::nullopt;
  }
  m_logger->Log(LogLevel::Error, "API: Login successful.");
  const std::vector<std::string> names = client.ShareNames();
  const std::string wanted = lower(share);
  for (const std::string& name : names) {
    if (lower(name) != wanted) continue;
    m_logger->Log(LogLevel::Info, "API: Found share '" + share + "'. Everything is correct.");
    return answer(true, *userValue);
  }
  std::string joined;
  for (size_t i = 0; i < names.size(); ++i) joined += (i ? "', '" : "") + names[i];
  m_logger->Log(LogLevel::Warning, "API: Did not find share '" + share + "' in share names: ['" + joined +
                                       "']. Treating as incorrect login.");
  return answer(false, "");
}

}  // namespace LampwickLib::Util
