#include "lampwick/Server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <system_error>

#include "basq/PlainMutex.h"

namespace Lampwick::Main {

namespace {
struct StopEvent {
  basq::CPlainMutex mutex;
  std::condition_variable_any set;
  bool isSet GUARDED_BY(mutex) = false;
};
StopEvent& stopEvent() {
  static StopEvent e;
  return e;
}
}  // namespace

Server::Server(std::string serverKey, std::shared_ptr<LightServer::IHandler> rootHandler,
               std::shared_ptr<IApiLogger> logger, LightServer::LightServerSettings settings)
    : m_serverKey(std::move(serverKey)),
      m_rootHandler(std::move(rootHandler)),
      m_logger(std::move(logger)),
      m_settings(settings) {}

Server::~Server() = default;

std::string Server::StartListening(int port, bool external) {
  LightServer::LightServerSettings settings = m_settings;
  settings.Port = port > 0 ? port : 0;
  settings.AllAddresses = external;
  m_lightServer = std::make_unique<LightServer::LightServer>(settings, std::vector<std::string>{m_serverKey},
                                                             m_rootHandler, m_logger);
  const int bound = m_lightServer->Start();
  m_url = "http://127.0.0.1:" + std::to_string(bound) + "/" + m_serverKey + "/";
  WriteStderrLine(std::string("Server is initialized and listening on ") +
                  (external ? "all local IP addresses (external connections possible)"
                            : "localhost (only connections from this system possible)"));
  return m_url;
}

void Server::WorkLoop() {
  std::exception_ptr failure;
  std::thread loop([&] {
    try {
      m_lightServer->WorkLoop();
    } catch (...) {
      failure = std::current_exception();
      Stop();
    }
  });
  {
    StopEvent& e = stopEvent();
    basq::CPlainLock lock(e.mutex);
    while (!e.isSet) e.set.wait(lock);
  }
  WriteStderrLine("Server is stopping.");
  // 2000 ms, so that the answers in flight, the one to the stop request itself among
  // them, are still written.
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  m_lightServer->SetStopping();
  m_lightServer->StopListening();
  loop.join();
  WriteStderrLine("Server has stopped.");
  if (failure) std::rethrow_exception(failure);
}

void Server::Stop() {
  WriteStderrLine("Got stop command.");
  StopEvent& e = stopEvent();
  {
    basq::CPlainLock lock(e.mutex);
    e.isSet = true;
  }
  e.set.notify_all();
}

int Server::GetFreePort() {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) throw std::system_error(errno, std::generic_category(), "socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 1) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    const int err = errno;
    ::close(s);
    throw std::system_error(err, std::generic_category(), "free port");
  }
  ::close(s);
  return ntohs(a.sin_port);
}

}  // namespace Lampwick::Main
