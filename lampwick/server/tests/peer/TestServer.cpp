// A light server with test routes, for the tests that talk to a running
// server with curl and Chromium. Prints its URL as its first line, serves
// until GET <key>/stop. Arguments: KEY [MAX_BODY_BYTES [DEADLINE_MS [MAX_CONNECTIONS]]]; the
// deadline stands for both the head's and the idle connection's.
//
// Streams are driven by the test, never by time: a slow task sends its
// first record, then waits until <key>/control/release; a status stream
// sends a status each time <key>/control/status is asked.

#include <condition_variable>
#include <iostream>
#include <mutex>
#include <thread>

#include "lampwick/EventUtil.h"
#include "lampwick/FuncHandler.h"
#include "lampwick/LightServer.h"
#include "lampwick/RoutingHandler.h"
#include "lampwick/Util.h"

using namespace Lampwick;
using namespace Lampwick::Handlers::Util;
using Lampwick::LightServer::ResponseException;

namespace {

// Counted signals the control routes give the streams.
class Signals {
 public:
  void Give() {
    {
      std::lock_guard lock(m_mutex);
      ++m_count;
    }
    m_changed.notify_all();
  }
  // Takes one signal if one comes within the wait.
  bool Take(std::chrono::milliseconds wait) {
    std::unique_lock lock(m_mutex);
    if (!m_changed.wait_for(lock, wait, [&] { return m_count > 0; })) return false;
    --m_count;
    return true;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  int m_count = 0;
};

Signals g_release, g_status;

std::string progressJson(double progress, bool finished) {
  nlohmann::ordered_json j;
  j["progress"] = progress;
  j["action"] = finished ? "done" : "working";
  j["userConfirmation"] = nullptr;
  j["finished"] = finished;
  if (finished)
    j["result"] = {{"status", 200}, {"reason", "OK"}, {"bodyJson", "{}"}};
  else
    j["result"] = nullptr;
  return j.dump();
}

// Records 0.5, then (after a release) 1.0 finished; an early dispose says
// so on stderr, as an aborted long task would be.
class SlowTask : public IProgressSequence {
 public:
  explicit SlowTask(int records) : m_records(records) {}
  Step Next(const CancellationToken&, std::chrono::milliseconds wait, std::string& json) override {
    if (m_sent == m_records) return Step::End;
    if (m_sent > 0 && !g_release.Take(wait)) return Step::Pending;
    ++m_sent;
    json = progressJson(m_sent == m_records ? 1.0 : 0.5, m_sent == m_records);
    return Step::Item;
  }
  void Dispose() override {
    if (m_sent < m_records) WriteStderrLine("test task aborted after " + std::to_string(m_sent) + " records");
  }

 private:
  const int m_records;
  int m_sent = 0;
};

// Three records at once, for the browser.
class QuickTask : public IProgressSequence {
 public:
  Step Next(const CancellationToken&, std::chrono::milliseconds, std::string& json) override {
    if (m_sent == 3) return Step::End;
    ++m_sent;
    json = progressJson(m_sent / 3.0, m_sent == 3);
    return Step::Item;
  }
  void Dispose() override {}

 private:
  int m_sent = 0;
};

class FailingTask : public IProgressSequence {
 public:
  Step Next(const CancellationToken&, std::chrono::milliseconds, std::string&) override {
    throw std::runtime_error("the test task failed");
  }
  void Dispose() override {}
};

class TestStatusMonitor : public IStatusMonitor {
 public:
  std::optional<std::string> GetNextChangedStatus(const CancellationToken&, std::chrono::milliseconds wait) override {
    if (!g_status.Take(wait)) return std::nullopt;
    return nlohmann::json{{"status", ++m_count}}.dump();
  }
  void Dispose() override { WriteStderrLine("test status monitor disposed"); }

 private:
  int m_count = 0;
};

// One status at once, then nothing, no ping either, until the stream is
// cancelled: a stream whose end only its client's going can bring.
class QuietStatusMonitor : public IStatusMonitor {
 public:
  std::optional<std::string> GetNextChangedStatus(const CancellationToken& token, std::chrono::milliseconds) override {
    if (!m_sent) {
      m_sent = true;
      return nlohmann::json{{"status", "quiet"}}.dump();
    }
    while (!token.WaitFor(std::chrono::hours(1))) {
    }
    throw OperationCanceledError();
  }
  void Dispose() override { WriteStderrLine("quiet status monitor disposed"); }

 private:
  bool m_sent = false;
};

std::shared_ptr<FuncHandler> get(FuncHandler::Func f) { return std::make_shared<FuncHandler>(FuncHandler::Funcs{.Get = f}); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: lampwick_test_server KEY [MAX_BODY_BYTES [DEADLINE_MS [MAX_CONNECTIONS]]]\n";
    return 2;
  }
  auto logger = std::make_shared<ConsoleApiLogger>();
  LightServer::LightServerSettings settings;
  if (argc > 2) settings.MaxRequestBodyBytes = std::stoull(argv[2]);
  if (argc > 3) settings.HeadDeadline = settings.IdleDeadline = std::chrono::milliseconds(std::stoll(argv[3]));
  if (argc > 4) settings.MaxConnections = std::stoull(argv[4]);
  auto root = std::make_shared<RoutingHandler>();
  LightServer::LightServer* server = nullptr;

  root->Route("", get([](HandlerContext& c) {
                return Response(200, "OK", nlohmann::ordered_json{{"root", true}, {"pathLeft", c.Path.size()}});
              }));
  root->Route("echo", std::make_shared<FuncHandler>(FuncHandler::Funcs{.Post =
                          [](HandlerContext& c) {
                            return Response(200, "OK", Lampwick::Util::ParseBody<nlohmann::ordered_json>(
                                                           c.Context.Request));
                          }}));
  root->Route("noContent", get([](HandlerContext&) { return Response::NoContent(); }));
  root->Route("text", get([](HandlerContext&) { return Response(200, "OK", std::string("{\"raw\": [1,2]}")); }));
  root->Route("absent", get([](HandlerContext&) { return Response(200, "OK"); }));
  root->Route("badRequest", get([](HandlerContext&) -> Response {
                throw ResponseException(Response::BadRequest("the test says no"));
              }));
  root->Route("throw", get([](HandlerContext&) -> Response { throw std::logic_error("a handler fault"); }));
  root->Route("badUtf8", get([](HandlerContext&) {
                return Response(200, "OK", nlohmann::ordered_json{{"text", std::string("\xff\xfe")}});
              }));
  root->Route("params/{a}/x/{b}", get([](HandlerContext& c) {
                return Response(200, "OK", nlohmann::ordered_json{{"a", c.PathParams["a"]}, {"b", c.PathParams["b"]}});
              }));
  root->Route("tail/**", get([](HandlerContext& c) { return Response(200, "OK", nlohmann::ordered_json(c.Path)); }));
  root->Route("slowTask", get([&](HandlerContext& c) {
                SlowTask task(2);
                return EventUtil::HandleProgressEventStreamRequest(*logger, c, task);
              }));
  root->Route("quickTask", get([&](HandlerContext& c) {
                QuickTask task;
                return EventUtil::HandleProgressEventStreamRequest(*logger, c, task);
              }));
  root->Route("failingTask", get([&](HandlerContext& c) {
                FailingTask task;
                return EventUtil::HandleProgressEventStreamRequest(*logger, c, task);
              }));
  root->Route("instantError", get([&](HandlerContext& c) {
                try {
                  throw std::runtime_error("the body could not be read");
                } catch (const std::exception& e) {
                  return EventUtil::HandleLongTaskInstantError(*logger, c, e);
                }
              }));
  root->Route("status", get([](HandlerContext& c) {
                StatusEventStreamer streamer(std::make_shared<TestStatusMonitor>());
                streamer.StreamServerSentEvents(c.CancellationToken, c.Context.Response);
                return Response::AlreadySent();
              }));
  root->Route("quietStatus", get([](HandlerContext& c) {
                StatusEventStreamer streamer(std::make_shared<QuietStatusMonitor>());
                streamer.StreamServerSentEvents(c.CancellationToken, c.Context.Response);
                return Response::AlreadySent();
              }));
  root->Route("control/release", get([](HandlerContext&) {
                g_release.Give();
                return Response::NoContent();
              }));
  root->Route("control/status", get([](HandlerContext&) {
                g_status.Give();
                return Response::NoContent();
              }));
  root->Route("stop", get([&](HandlerContext&) {
                server->StopListening();
                return Response(200, "OK", nlohmann::ordered_json{{"result", "ok"}});
              }));

  LightServer::LightServer light(settings, {argv[1]}, root, logger);
  server = &light;
  const int port = light.Start();
  std::cout << "http://127.0.0.1:" << port << "/" << argv[1] << "/" << std::endl;
  light.WorkLoop();
  WriteStderrLine("test server stopped");
  return 0;
}
