#pragma once
// The listening side of one serving process: the server key, the URL, the
// light server and the process-wide stop signal, which is never reset.

#include <memory>
#include <string>
#include <thread>

#include "lampwick/ApiLogger.h"
#include "lampwick/LightServer.h"

namespace Lampwick::Main {

class Server {
 public:
  Server(std::string serverKey, std::shared_ptr<LightServer::IHandler> rootHandler, std::shared_ptr<IApiLogger> logger,
         LightServer::LightServerSettings settings = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on 127.0.0.1 (every address when external); a port of 0 or
  // below lets the system pick one, read back from the listener, so nothing
  // can take it in between. Returns "http://127.0.0.1:<port>/<key>/".
  std::string StartListening(int port, bool external);
  // Until Stop; answers in flight get two seconds, then every request is
  // cancelled and awaited.
  void WorkLoop();
  // Any thread, any number of times.
  static void Stop();
  // A port nothing listened on when asked; another program may take it.
  static int GetFreePort();

  const std::string& Url() const { return m_url; }

 private:
  const std::string m_serverKey;
  const std::shared_ptr<LightServer::IHandler> m_rootHandler;
  const std::shared_ptr<IApiLogger> m_logger;
  const LightServer::LightServerSettings m_settings;
  std::string m_url;
  std::unique_ptr<LightServer::LightServer> m_lightServer;
};

}  // namespace Lampwick::Main
