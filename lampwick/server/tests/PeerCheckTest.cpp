// A server that serves only its launching user: a connection from a socket
// of another uid is closed unread, one of the right uid is served.

#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "lampwick/FuncHandler.h"
#include "lampwick/LightServer.h"
#include "lampwick/PeerCredentials.h"
#include "lampwick/RoutingHandler.h"
#include "strxtest/RunTool.h"

namespace {

using namespace Lampwick::LightServer;
using Lampwick::Handlers::Util::FuncHandler;
using Lampwick::Handlers::Util::RoutingHandler;

struct Lines : Lampwick::IApiLogger {
  void Log(Lampwick::LogLevel, const std::string& message) override {
    std::lock_guard lock(mutex);
    text += message + "\n";
  }
  std::mutex mutex;
  std::string text;
};

struct PeerServer {
  explicit PeerServer(std::optional<uid_t> onlyUid) {
    auto root = std::make_shared<RoutingHandler>();
    root->Route("hello", std::make_shared<FuncHandler>(FuncHandler::Funcs{
                             .Get = [](HandlerContext&) { return Response(200, "OK", std::string("\"hi\"")); }}));
    LightServerSettings settings;
    settings.OnlyPeerUid = onlyUid;
    server = std::make_unique<Lampwick::LightServer::LightServer>(settings, std::vector<std::string>{"key"}, root, logger);
    url = "http://127.0.0.1:" + std::to_string(server->Start()) + "/key/hello";
    loop = std::thread([this] { server->WorkLoop(); });
  }
  ~PeerServer() {
    server->SetStopping();
    server->StopListening();
    loop.join();
  }
  std::shared_ptr<Lines> logger = std::make_shared<Lines>();
  std::unique_ptr<Lampwick::LightServer::LightServer> server;
  std::string url;
  std::thread loop;
};

// curl's body, or its exit code when it got no answer.
std::string fetch(const std::string& prefix, const std::string& url) {
  const auto r = strxtest::runTool(prefix + "curl -s " + strxtest::shellQuote(url) + " || echo \"curl $?\"");
  return r.out;
}

TEST(PeerCheck, OnlyTheLaunchingUsersConnectionsAreServed) {
  {
    PeerServer open(std::nullopt);
    EXPECT_EQ(fetch("", open.url), "\"hi\"");
  }
  PeerServer mine(::getuid());
  EXPECT_EQ(fetch("", mine.url), "\"hi\"");
  if (::getuid() != 0) GTEST_SKIP() << "another uid needs setpriv as root";
  // curl 52: an empty reply, the connection closed unread.
  EXPECT_EQ(fetch("setpriv --reuid nobody --regid nogroup --clear-groups ", mine.url), "curl 52\n");
  EXPECT_NE(mine.logger->text.find("Refused a connection of the user with uid 65534"), std::string::npos)
      << mine.logger->text;
  EXPECT_EQ(Lampwick::LightServer::UidOfProcess(::getpid()), ::getuid());
}

}  // namespace
