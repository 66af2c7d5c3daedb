#pragma once
// The API program's small HTTP/1.1 server. It listens on 127.0.0.1 (all
// addresses only when external connections are asked for). One I/O thread
// reads every connection's request head and body without a thread of its
// own, under deadlines; each request once read runs on a thread of its own,
// hands its path, when it begins with the path prefix (the server key), to
// the root handler and writes the handler's answer as JSON. What the
// listener refuses (an over-long target or head, a body past its bound, no
// HTTP, a Host or Origin not of this server) is answered before the
// connection closes.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lampwick/ApiLogger.h"
#include "lampwick/Cancellation.h"
#include "lampwick/Handler.h"

namespace Lampwick::LightServer {

// The API's targets are a few ids and a short query: 16 KiB holds any of
// them many times over. A longer one is answered 414.
inline constexpr size_t kMaxRequestTargetBytes = 16 * 1024;
// Request line and header fields together; a client's are a few hundred
// bytes. More is answered 431.
inline constexpr size_t kMaxRequestHeadBytes = 64 * 1024;
// A client of this machine sends its head at once: a connection without a
// whole head by then only holds a descriptor, and is closed.
inline constexpr std::chrono::milliseconds kHeadDeadline{5000};
// A kept-alive connection waits this long for its next request; clients
// open a new one when it is gone.
inline constexpr std::chrono::milliseconds kIdleDeadline{15000};

struct LightServerSettings {
  // Loopback only unless set: any other local user could otherwise reach
  // the key-guarded API from the network.
  bool AllAddresses = false;
  // 0: the system picks a free port when the listener starts.
  int Port = 0;
  // Room for the largest requests the API takes; more is answered 413.
  uint64_t MaxRequestBodyBytes = 16 * 1024 * 1024;
  // Set: a connection is served only when its other end is a socket of
  // this machine owned by that uid; any other is closed unread and logged.
  std::optional<uid_t> OnlyPeerUid;
  // From a connection's start (or from the first byte of its next request)
  // to the end of the head; also what a body has before its bytes earn more
  // (MinBodyBytesPerSecond). Never applies while a request is served: an
  // event stream stays open.
  std::chrono::milliseconds HeadDeadline = kHeadDeadline;
  // From the end of an answer to the first byte of the next request.
  std::chrono::milliseconds IdleDeadline = kIdleDeadline;
  // Connections served at once: from their first head with the key on. The
  // interface keeps a few dozen open (an event stream per plan, its
  // requests); 512, and 64 more that wait for a head or a refusal's end
  // (shared by the peers' users: a user's new connection past them ends a
  // waiting one of the user who holds the most, never one of a user who
  // holds fewer), leave about half of the usual 1,024 descriptors to files,
  // pipes and children. A keyed head beyond it ends the connection that has
  // been idle longest, or is answered 503 when every served one is being
  // answered.
  size_t MaxConnections = 512;
  // A body gets the head deadline plus one second for each this many bytes
  // that came: a client of this machine sends hundreds of MiB a second, a
  // slower one only holds memory.
  uint64_t MinBodyBytesPerSecond = 1024 * 1024;
  // Request bodies held at once, their declared lengths counted as they are
  // announced: four bodies of the largest size. More is answered 503.
  uint64_t MaxHeldBodyBytes = 64 * 1024 * 1024;
};

class LightServer {
 public:
  // Chosen: far above any plan or restore selection the API takes, so a body beyond it is refused
  // (413) before it is held in memory.
  static constexpr uint64_t kDefaultMaxRequestBodyBytes = 16 * 1024 * 1024;

  // Does not listen yet.
  LightServer(LightServerSettings settings, std::vector<std::string> pathPrefix, std::shared_ptr<IHandler> rootHandler,
              std::shared_ptr<IApiLogger> logger);
  ~LightServer();
  LightServer(const LightServer&) = delete;
  LightServer& operator=(const LightServer&) = delete;

  // Binds and listens; returns the port (the one the system picked for 0).
  // A port that cannot be opened throws the listener's error.
  int Start();
  // Runs the I/O thread on the caller's thread until StopListening, then
  // cancels the request token and waits for every request in flight.
  // Rethrows what ended the accepting, if anything but the stop did.
  void WorkLoop();
  // Any thread: no more connections; WorkLoop then ends.
  void StopListening();
  // Set just before the listener stops: failures of the accept loop are
  // then expected and not logged.
  void SetStopping() { m_stopping = true; }

  // "http://127.0.0.1:<port>/" or "http://+:<port>/" for all addresses.
  std::string ListenerPrefix() const;
  int Port() const { return m_port; }

  // Whether a request target's path begins with the path prefix.
  bool HasPathPrefix(const std::string& target) const;
  // Handles one request on the calling thread; never throws.
  void ProcessRequest(const CancellationToken& token, ListenerContext context);

  struct Listener;
  class Session;

 private:
  const LightServerSettings m_settings;
  const std::vector<std::string> m_pathPrefix;
  const std::shared_ptr<IHandler> m_rootHandler;
  const std::shared_ptr<IApiLogger> m_logger;
  std::atomic<bool> m_stopping{false};
  int m_port = 0;
  // The I/O context, the acceptor, the connections and the request threads.
  std::unique_ptr<Listener> m_listener;
};

}  // namespace Lampwick::LightServer
