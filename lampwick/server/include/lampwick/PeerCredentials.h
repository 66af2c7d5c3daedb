#pragma once
// Who is at the other end of a local TCP connection: the owner of the
// peer's socket, as the kernel's socket table (sock_diag) tells it. Only a
// connection whose both ends are on this machine has an answer.

#include <sys/types.h>

#include <optional>

namespace Lampwick::LightServer {

// The uid that owns the other end of the connected TCP socket fd; none when
// the kernel knows no such local socket (a remote peer) or cannot be asked.
std::optional<uid_t> LocalPeerUidOfTcpConnection(int fd);

// The real uid of a running process; none when it is gone.
std::optional<uid_t> UidOfProcess(int pid);

}  // namespace Lampwick::LightServer
