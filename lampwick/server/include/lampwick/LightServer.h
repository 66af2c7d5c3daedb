#pragma once
// The API program's small HTTP/1.1 server. It listens on 127.0.0.1 (all
// addresses only when external connections are asked for), serves each
// connection on a thread of its own, hands every request whose path begins
// with the path prefix (the server key) to the root handler and writes the
// handler's answer as JSON. Request bodies are bounded; a larger one is
// answered 413 before it is read.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lampwick/ApiLogger.h"
#include "lampwick/Cancellation.h"
#include "lampwick/Handler.h"

namespace Lampwick::LightServer {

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
};

class LightServer {
 public:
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
  // Accepts until StopListening, then cancels the request token and waits
  // for every request in flight. Rethrows what ended the accepting, if
  // anything but the stop did.
  void WorkLoop();
  // Any thread: no more connections; WorkLoop then ends.
  void StopListening();
  // Set just before the listener stops: failures of the accept loop are
  // then expected and not logged.
  void SetStopping() { m_stopping = true; }

  // "http://127.0.0.1:<port>/" or "http://+:<port>/" for all addresses.
  std::string ListenerPrefix() const;
  int Port() const { return m_port; }

  // Handles one request on the calling thread; never throws.
  void ProcessRequest(const CancellationToken& token, ListenerContext context);

  struct Connection;

 private:
  void ServeConnection(const std::shared_ptr<Connection>& connection);
  void ReapFinishedConnections();

  const LightServerSettings m_settings;
  const std::vector<std::string> m_pathPrefix;
  const std::shared_ptr<IHandler> m_rootHandler;
  const std::shared_ptr<IApiLogger> m_logger;
  std::atomic<bool> m_stopping{false};
  int m_port = 0;
  struct Listener;
  std::unique_ptr<Listener> m_listener;
  CancellationSource m_requestCancellation;
  std::mutex m_connectionsMutex;
  std::list<std::shared_ptr<Connection>> m_connections;  // guarded by m_connectionsMutex; touched by the accept loop
                                                         // and, for shutdown, by WorkLoop's end
};

}  // namespace Lampwick::LightServer
