// The helper client: one helper for concurrent callers, a declined launch
// asked again, and the helper's answers (its API errors with their codes)
// over a real server on a free port.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "lampwick/AdminExecutor.h"
#include "lampwick/ApiException.h"
#include "lampwick/FuncHandler.h"
#include "lampwick/LightServer.h"
#include "lampwick/RoutingHandler.h"

namespace {

using namespace Lampwick::LightServer;
using Lampwick::Handlers::Util::FuncHandler;
using Lampwick::Handlers::Util::RoutingHandler;
using LampwickLib::Api::AdminHelperClient;
using LampwickLib::Api::ApiException;
using LampwickLib::Model::ErrorCode;

// The server and the client share one instance, so Log can be entered from the server's side and
// from the thread under test; the mutex keeps two pushes from meeting in the vector.
class RecordingLogger : public Lampwick::IApiLogger {
 public:
  void Log(Lampwick::LogLevel, const std::string& message) override {
    std::lock_guard lock(m_mutex);
    Lines.push_back(message);
  }
  std::vector<std::string> Lines;

 private:
  std::mutex m_mutex;
};

class FakeLauncher : public Lampwick::Main::IAdminHelperLauncher {
 public:
  explicit FakeLauncher(std::string url) : m_url(std::move(url)) {}
  std::string LaunchAdminHelper() override {
    // Counted before Decline is looked at, so a refused launch counts as well: two refusals and
    // one success make the 3 checked after the concurrent calls.
    ++Launches;
    if (Decline) throw Lampwick::Main::ElevationDeclinedError();
    return m_url;
  }
  std::atomic<int> Launches{0};
  std::atomic<bool> Decline{false};

 private:
  std::string m_url;
};

// A real server on the loopback address stands in for the helper process. FakeLauncher hands out
// that server's address, so EnsureReady and the posts go through the client's own code without
// starting a process.
class AdminHelperClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto root = std::make_shared<RoutingHandler>();
    root->Route("planUtil/registerPlanWithService", std::make_shared<FuncHandler>(FuncHandler::Funcs{
        .Post = [this](HandlerContext& c) {
          // The handler runs on the server's side while the test body reads the same members, so
          // both take m_mutex.
          std::lock_guard lock(m_mutex);
          m_body = c.Context.Request.Body();
          m_contentType = c.Context.Request.ContentType().value_or("");
          return Response(200, "OK", std::string("{}"));
        }}));
    root->Route("planUtil/deregisterPlanFromService", std::make_shared<FuncHandler>(FuncHandler::Funcs{
        .Post = [](HandlerContext&) {
          return Response::Error(404, "planNotFound", "planNotFound", "Plan not found");
        }}));
    root->Route("broken", std::make_shared<FuncHandler>(FuncHandler::Funcs{
        .Post = [](HandlerContext&) { return Response(500, "Oops", std::string("not json")); }}));
    m_server = std::make_unique<LightServer>(LightServerSettings{}, std::vector<std::string>{"key"}, root, m_logger);
    // The port is known from here on, and the launcher's URL is built from it, so the server has
    // to be started before the launcher and the client exist.
    const int port = m_server->Start();
    m_loop = std::thread([this] { m_server->WorkLoop(); });
    m_launcher = std::make_shared<FakeLauncher>("http://127.0.0.1:" + std::to_string(port) + "/key/");
    m_client = std::make_unique<AdminHelperClient>(m_logger, m_launcher);
  }
  void TearDown() override {
    // The loop is told to stop and the listener closed before the join, which waits until WorkLoop
    // has returned. Without the join, destroying the still joinable std::thread would end the
    // process.
    m_server->SetStopping();
    m_server->StopListening();
    m_loop.join();
  }

  std::shared_ptr<RecordingLogger> m_logger = std::make_shared<RecordingLogger>();
  std::shared_ptr<FakeLauncher> m_launcher;
  std::unique_ptr<LightServer> m_server;
  std::thread m_loop;
  std::unique_ptr<AdminHelperClient> m_client;
  std::mutex m_mutex;
  std::string m_body, m_contentType;
};

TEST_F(AdminHelperClientTest, ConcurrentCallersStartOneHelperAndADeclinedStartIsAskedAgain) {
  m_launcher->Decline = true;
  EXPECT_THROW(m_client->EnsureReady(), Lampwick::Main::ElevationDeclinedError);
  EXPECT_THROW(m_client->EnsureReady(), Lampwick::Main::ElevationDeclinedError);
  EXPECT_EQ(m_launcher->Launches, 2);

  m_launcher->Decline = false;
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) callers.emplace_back([this] { m_client->EnsureReady(); });
  for (auto& t : callers) t.join();
  // Eight callers add one launch to the two refused ones. A launch for each caller would give 10.
  EXPECT_EQ(m_launcher->Launches, 3);
  EXPECT_EQ(m_client->GetAdminHelperUrl().back(), '/');
}

TEST_F(AdminHelperClientTest, PostsTheRecordAndRaisesTheHelpersErrors) {
  LampwickLib::Model::RegisterPlanWithServiceRequest request;
  request.StorageUrl = "file:///b";
  request.ControlFolder = "/c";
  m_client->RegisterPlanWithService(request);
  {
    std::lock_guard lock(m_mutex);
    EXPECT_EQ(m_contentType, "application/json");
    EXPECT_NE(m_body.find("\"storageUrl\":\"file:///b\""), std::string::npos) << m_body;
  }

  LampwickLib::Model::DeregisterPlanFromServiceRequest gone;
  gone.PlanId = "p";
  gone.ControlFolder = "/c";
  try {
    m_client->DeregisterPlanFromService(gone);
    FAIL() << "no error";
  } catch (const ApiException& e) {
    EXPECT_EQ(e.Code(), ErrorCode::PlanNotFound);
    EXPECT_EQ(e.HttpStatus(), 404);
    EXPECT_EQ(e.ResponseMessage(), "Plan not found");
  }

  // A class derived from std::runtime_error would pass here too; the second post below is what
  // rules out ApiException.
  EXPECT_THROW(m_client->Post("broken", "{}"), std::runtime_error);
  int parseErrors = 0;
  // Each bool adds 0 or 1. The count is taken after one post to the broken route and before the
  // second, so 1 also shows that the readable 404 answer logged no such line.
  for (const auto& line : m_logger->Lines) parseErrors += line.starts_with("Error parsing error response from admin helper: ");
  EXPECT_EQ(parseErrors, 1);
  try {
    m_client->Post("broken", "{}");
  } catch (const ApiException&) {
    FAIL() << "an unreadable error answer is no API error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(ApiException::FromCoreException(std::current_exception(), ApiException::Context::Default).Code(),
              ErrorCode::UnknownError);
  }
}

}  // namespace
