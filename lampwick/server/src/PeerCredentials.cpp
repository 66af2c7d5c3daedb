#include "lampwick/PeerCredentials.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

namespace Lampwick::LightServer {

namespace {

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The connection's two ends as the peer's socket sees them: its source is
// our remote end, its destination our local end.
bool fillPeerSocketId(int fd, inet_diag_req_v2& req) {
  sockaddr_storage local{}, remote{};
  socklen_t localLen = sizeof local, remoteLen = sizeof remote;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remoteLen) != 0 || local.ss_family != remote.ss_family)
    return false;
  req.sdiag_family = static_cast<__u8>(local.ss_family);
  if (local.ss_family == AF_INET) {
    const auto& l = reinterpret_cast<const sockaddr_in&>(local);
    const auto& r = reinterpret_cast<const sockaddr_in&>(remote);
    req.id.idiag_sport = r.sin_port;
    req.id.idiag_dport = l.sin_port;
    std::memcpy(req.id.idiag_src, &r.sin_addr, sizeof r.sin_addr);
    std::memcpy(req.id.idiag_dst, &l.sin_addr, sizeof l.sin_addr);
    return true;
  }
  if (local.ss_family == AF_INET6) {
    const auto& l = reinterpret_cast<const sockaddr_in6&>(local);
    const auto& r = reinterpret_cast<const sockaddr_in6&>(remote);
    req.id.idiag_sport = r.sin6_port;
    req.id.idiag_dport = l.sin6_port;
    std::memcpy(req.id.idiag_src, &r.sin6_addr, sizeof r.sin6_addr);
    std::memcpy(req.id.idiag_dst, &l.sin6_addr, sizeof l.sin6_addr);
    return true;
  }
  return false;
}

}  // namespace

std::optional<uid_t> LocalPeerUidOfTcpConnection(int fd) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  if (!fillPeerSocketId(fd, request.body)) return std::nullopt;
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0u;
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  const Fd diag{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
  if (diag.fd < 0) return std::nullopt;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag.fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof request))
    return std::nullopt;
  // Chosen: room for the one socket's answer of the kernel's socket table, with many times its size to spare.
  alignas(nlmsghdr) char answer[8192];
  int n = static_cast<int>(::recv(diag.fd, answer, sizeof answer, 0));
  if (n <= 0) return std::nullopt;
  for (auto* h = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(h, n); h = NLMSG_NEXT(h, n)) {
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) break;
    const auto* message = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    return static_cast<uid_t>(message->idiag_uid);
  }
  return std::nullopt;
}

std::optional<uid_t> UidOfProcess(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Uid:", 0) == 0) return static_cast<uid_t>(std::stoul(line.substr(4)));
  return std::nullopt;
}

}  // namespace Lampwick::LightServer
