// The light server as clients meet it: curl and headless Chromium against
// a running server of test routes (tests/peer/TestServer.cpp). Streams move
// on the test's signals (control routes), never on time.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/fsuid.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "RawHttp.h"
#include "strxtest/RunTool.h"
#include "strxtest/ServerProcess.h"
#include "strxtest/TempDir.h"
#include "strxtest/WaitFor.h"

namespace {

namespace fs = std::filesystem;
using strxtest::shellQuote;

const std::string kKey = "TestKey-3f2a";

struct HttpAnswer {
  int status = 0;
  std::string reason;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  std::string body;
};

// curl's -i output: the last status line (after any 100 Continue), the
// headers, the body.
HttpAnswer parseAnswer(const std::string& out) {
  HttpAnswer a;
  size_t pos = 0;
  for (;;) {
    const size_t end = out.find("\r\n\r\n", pos);
    if (end == std::string::npos) throw std::runtime_error("no HTTP answer: " + out);
    std::istringstream head(out.substr(pos, end - pos));
    std::string line;
    std::getline(head, line);
    if (line.back() == '\r') line.pop_back();
    a.status = std::stoi(line.substr(9, 3));
    a.reason = line.size() > 13 ? line.substr(13) : std::string();
    a.headers.clear();
    while (std::getline(head, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), ::tolower);
      a.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    pos = end + 4;
    if (a.status != 100) break;
  }
  a.body = out.substr(pos);
  return a;
}

class LightServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string bin = std::string(std::getenv("STRX_TEST_BINARY_DIR")) + "/lampwick_test_server";
    m_errFile = (m_dir.path() / "server.err").string();
    m_server = std::make_unique<strxtest::ServerProcess>(std::vector<std::string>{
        "/bin/sh", "-c", "exec " + shellQuote(bin) + " " + kKey + serverArguments() + " 2>" + m_errFile});
    m_url = m_server->firstLine();
    m_port = std::stoi(m_url.substr(m_url.rfind(':') + 1));
  }
  void TearDown() override {
    if (m_server) curl("stop");
  }
  // Behind the key: the body bound and the deadline.
  virtual std::string serverArguments() const { return std::string(); }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(m_port); }
  // A request to base + path, with curl's extra arguments.
  HttpAnswer raw(const std::string& path, const std::string& args = std::string()) {
    return parseAnswer(strxtest::mustRunTool("curl -s -i " + args + " " + shellQuote(base() + path)));
  }
  HttpAnswer curl(const std::string& route, const std::string& args = std::string()) {
    return raw("/" + kKey + "/" + route, args);
  }
  std::string serverLog() { return strxtest::readFile(m_errFile); }
  // Waits until the server's log holds the text.
  bool waitForLog(const std::string& text) {
    return strxtest::waitFor(
        "the server's log line \"" + text + "\"", [&] { return serverLog().find(text) != std::string::npos; },
        [&] { return serverLog(); });
  }

  strxtest::TempDir m_dir;
  std::string m_errFile, m_url;
  int m_port = 0;
  std::unique_ptr<strxtest::ServerProcess> m_server;
};

nlohmann::json errorOf(const HttpAnswer& a) { return nlohmann::json::parse(a.body).at("error"); }

TEST_F(LightServerTest, TheKeySegmentGuardsEveryPath) {
  EXPECT_EQ(m_url, "http://127.0.0.1:" + std::to_string(m_port) + "/" + kKey + "/");
  struct Case {
    std::string path;
    int status;
  } cases[] = {
      {"/" + kKey, 200},
      {"/" + kKey + "/", 200},
      {"//" + kKey + "//", 200},
      {"/" + kKey + "?x=1", 200},
      {"/testkey-3f2a/", 404},
      {"/TESTKEY-3F2A/", 404},
      {"/", 404},
      {"/other/" + kKey + "/", 404},
      {"/" + kKey + "x/", 404},
      {"/" + kKey + "/nothing", 404},
  };
  for (const Case& c : cases) {
    const HttpAnswer a = raw(c.path);
    EXPECT_EQ(a.status, c.status) << c.path;
    if (c.status == 200) {
      EXPECT_EQ(nlohmann::json::parse(a.body), (nlohmann::json{{"root", true}, {"pathLeft", 0}})) << c.path;
    } else {
      EXPECT_EQ(a.reason, "Not Found");
      EXPECT_EQ(errorOf(a), (nlohmann::json{{"message", "Invalid URL path"}, {"code", "invalidRequestData"},
                                            {"log", nlohmann::json::array()}}))
          << c.path;
    }
  }
  // Percent escapes reach handlers as sent; doubled slashes inside vanish.
  EXPECT_EQ(nlohmann::json::parse(curl("tail/a%2Fb//c%20d").body), (nlohmann::json{"a%2Fb", "c%20d"}));
}

TEST_F(LightServerTest, StatusesReasonsAndBodies) {
  const std::string json = "-H 'Content-Type: application/json' ";
  struct Case {
    std::string route, args;
    int status;
    std::string reason, message;  // message of the error body, if any
  } cases[] = {
      {"echo", "", 405, "Method Not Allowed", "Method not allowed"},
      {"echo", "-X get", 405, "Method Not Allowed", "Method not allowed"},
      {"echo", "-X PATCH", 405, "Method Not Allowed", "Method not allowed"},
      {"echo", "-d '{}' -H 'Content-Type: text/plain'", 415, "Unsupported Media Type", "Unsupported media type"},
      {"echo", "-d '{}' -H 'Content-Type: Application/JSON'", 415, "Unsupported Media Type", "Unsupported media type"},
      {"echo", "-d '{}' -H 'Content-Type:'", 415, "Unsupported Media Type", "Unsupported media type"},
      {"echo", "-d '{\"a\":' " + json, 400, "Bad Request", "Invalid request body: [json.exception.parse_error.101]"},
      {"badRequest", "", 400, "Bad Request", "the test says no"},
      {"throw", "", 500, "Internal Server Error", "Internal error"},
  };
  for (const Case& c : cases) {
    const HttpAnswer a = curl(c.route, c.args);
    EXPECT_EQ(a.status, c.status) << c.route << " " << c.args;
    EXPECT_EQ(a.reason, c.reason) << c.route << " " << c.args;
    EXPECT_EQ(a.header("content-type"), "application/json");
    EXPECT_EQ(errorOf(a)["message"].get<std::string>().rfind(c.message, 0), 0u) << a.body;
    EXPECT_EQ(errorOf(a)["code"], c.status == 500 ? "internalError" : "invalidRequestData");
  }
  EXPECT_NE(serverLog().find("HTTP Handler threw an exception: std::logic_error - a handler fault"), std::string::npos);

  const HttpAnswer echoed = curl("echo", "-d '{\"b\":1,\"a\":[true]}' -H 'Content-Type: application/json; charset=utf-8'");
  EXPECT_EQ(echoed.status, 200);
  EXPECT_EQ(nlohmann::json::parse(echoed.body), (nlohmann::json{{"a", {true}}, {"b", 1}}));
  // UTF-16 with its byte-order mark.
  strxtest::writeFile((m_dir.path() / "utf16.json").string(), std::string("\xFF\xFE{\0}\0", 6));
  EXPECT_EQ(curl("echo", "--data-binary @" + (m_dir.path() / "utf16.json").string() + " " + json).body, "{}");

  const HttpAnswer empty = curl("noContent");
  EXPECT_EQ(empty.status, 204);
  EXPECT_EQ(empty.reason, "No Content");
  EXPECT_EQ(empty.body, "");
  EXPECT_EQ(empty.header("content-type"), "application/json");
  EXPECT_EQ(curl("text").body, "{\"raw\": [1,2]}");
  EXPECT_EQ(curl("absent").body, "null");
  EXPECT_EQ(nlohmann::json::parse(curl("params/p%201/x/two").body), (nlohmann::json{{"a", "p%201"}, {"b", "two"}}));

  const HttpAnswer unwritable = curl("badUtf8");
  EXPECT_EQ(unwritable.status, 500);
  EXPECT_EQ(unwritable.header("content-type"), "text/plain");
  EXPECT_EQ(unwritable.body, "Internal Server Error");
}

TEST_F(LightServerTest, BodiesAndNestingAreBounded) {
  const fs::path big = m_dir.path() / "big.json";
  {
    std::string body = "[\"" + std::string(17 * 1024 * 1024, 'x') + "\"]";
    strxtest::writeFile(big.string(), body);
  }
  const HttpAnswer tooLarge = curl("echo", "-H 'Content-Type: application/json' --data-binary @" + big.string());
  EXPECT_EQ(tooLarge.status, 413);
  EXPECT_EQ(tooLarge.reason, "Payload Too Large");
  EXPECT_EQ(errorOf(tooLarge)["code"], "invalidRequestData");
  // Also without a length in advance.
  const HttpAnswer chunked = curl("echo", "-H 'Content-Type: application/json' -H 'Transfer-Encoding: chunked' "
                                          "--data-binary @" + big.string());
  EXPECT_EQ(chunked.status, 413);

  auto nested = [&](int depth) {
    strxtest::writeFile((m_dir.path() / "deep.json").string(), std::string(depth, '[') + std::string(depth, ']'));
    return curl("echo", "-H 'Content-Type: application/json' --data-binary @" + (m_dir.path() / "deep.json").string());
  };
  EXPECT_EQ(nested(2100).status, 200);  // a selection tree of 1,024 levels
  const HttpAnswer deep = nested(100000);
  EXPECT_EQ(deep.status, 400);
  EXPECT_NE(errorOf(deep)["message"].get<std::string>().find("nesting"), std::string::npos);
}

TEST_F(LightServerTest, ListensOnLoopbackOnlyAndSendsNoCorsHeaders) {
  const std::string listening = strxtest::mustRunTool("ss -ltnH");
  std::istringstream lines(listening);
  std::string line;
  std::vector<std::string> ours;
  while (std::getline(lines, line))
    if (line.find(":" + std::to_string(m_port) + " ") != std::string::npos) ours.push_back(line);
  ASSERT_EQ(ours.size(), 1u) << listening;
  EXPECT_NE(ours[0].find("127.0.0.1:" + std::to_string(m_port)), std::string::npos) << ours[0];

  for (const char* route : {"", "echo", "quickTask"}) {
    for (const char* origin : {"http://evil.example", "null"}) {
      const HttpAnswer a = curl(route, std::string("-H 'Origin: ") + origin + "'");
      for (const auto& [name, value] : a.headers)
        EXPECT_EQ(name.rfind("access-control", 0), std::string::npos) << name;
    }
  }
  // A preflight of the server's own origin is a method like any other:
  // 405, and no header that would let the page go on.
  const HttpAnswer preflight = curl("echo", "-X OPTIONS -H 'Origin: " + base() +
                                                "' -H 'Access-Control-Request-Method: POST'");
  EXPECT_EQ(preflight.status, 405);
  for (const auto& [name, value] : preflight.headers) EXPECT_EQ(name.rfind("access-control", 0), std::string::npos);
}

// One event stream read line by line as curl -N prints it.
class EventStream {
 public:
  explicit EventStream(const std::string& url) {
    strxtest::requireTool("curl");
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> args{"curl", "-sN", url};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    m_pid = ::fork();
    if (m_pid == 0) {
      ::dup2(fds[1], 1);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    m_out = fds[0];
  }
  ~EventStream() {
    kill();
    ::close(m_out);
  }
  // The next non-empty line; empty once the stream has ended.
  std::string next() {
    for (;;) {
      const size_t nl = m_buffer.find('\n');
      if (nl != std::string::npos) {
        std::string line = m_buffer.substr(0, nl);
        m_buffer.erase(0, nl + 1);
        if (!line.empty()) return line;
        continue;
      }
      char chunk[4096];
      const ssize_t n = ::read(m_out, chunk, sizeof chunk);
      if (n <= 0) return std::string();
      m_buffer.append(chunk, static_cast<size_t>(n));
    }
  }
  bool ended() {
    if (m_pid > 0 && ::waitpid(m_pid, nullptr, WNOHANG) == m_pid) m_pid = -1;
    return m_pid < 0;
  }
  void kill() {
    if (m_pid < 0) return;
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
    m_pid = -1;
  }

 private:
  pid_t m_pid = -1;
  int m_out = -1;
  std::string m_buffer;
};

nlohmann::json dataOf(const std::string& line) {
  EXPECT_EQ(line.rfind("data: ", 0), 0u) << line;
  return nlohmann::json::parse(line.substr(6));
}

TEST_F(LightServerTest, SlowTaskStreamPingsBetweenRecordsAndEnds) {
  strxtest::requireTool("curl");
  const HttpAnswer head = curl("quickTask", "-N");
  EXPECT_EQ(head.header("content-type"), "text/event-stream");
  EXPECT_EQ(head.header("cache-control"), "no-cache");
  EXPECT_EQ(head.body.rfind("data: {\"progress\":0.3333333333333333,\"action\":\"working\",", 0), 0u) << head.body;

  EventStream stream(m_url + "slowTask");
  EXPECT_EQ(dataOf(stream.next())["progress"], 0.5);
  // The task sends nothing until released: pings keep the stream alive.
  EXPECT_EQ(stream.next(), ": ping");
  EXPECT_EQ(stream.next(), ": ping");
  curl("control/release");
  std::string line;
  while ((line = stream.next()) == ": ping") {
  }
  const nlohmann::json last = dataOf(line);
  EXPECT_EQ(last["finished"], true);
  EXPECT_EQ(last["result"]["status"], 200);
  EXPECT_EQ(stream.next(), "");  // the server ends the stream
  EXPECT_EQ(serverLog().find("Aborted task"), std::string::npos);
}

TEST_F(LightServerTest, AClientThatGoesAwayAbortsTheTask) {
  {
    EventStream stream(m_url + "slowTask");
    EXPECT_EQ(dataOf(stream.next())["finished"], false);
    stream.kill();
  }
  // The next ping finds the client gone.
  waitForLog("Aborted task because client disconnected.");
  waitForLog("test task aborted after 1 records");
}

TEST_F(LightServerTest, FailuresBeforeTheFirstRecordEndInOneErrorEvent) {
  for (const char* route : {"failingTask", "instantError"}) {
    EventStream stream(m_url + route);
    const nlohmann::json event = dataOf(stream.next());
    EXPECT_EQ(stream.next(), "") << route;
    EXPECT_EQ(event["progress"], -1.0);
    EXPECT_EQ(event["action"], "");
    EXPECT_EQ(event["userConfirmation"], nullptr);
    EXPECT_EQ(event["finished"], true);
    EXPECT_EQ(event["result"]["status"], 500);
    EXPECT_EQ(event["result"]["reason"], "internalError");
    const nlohmann::json body = nlohmann::json::parse(event["result"]["bodyJson"].get<std::string>());
    EXPECT_EQ(body["error"]["code"], "internalError");
    EXPECT_EQ(body["error"]["log"], nlohmann::json::array());
  }
  EXPECT_NE(serverLog().find("Task threw an exception: std::runtime_error - the test task failed"), std::string::npos);
}

TEST_F(LightServerTest, StatusStreamPingsUntilAStatusChangesAndNeverEnds) {
  EventStream stream(m_url + "status");
  EXPECT_EQ(stream.next(), ": ping");
  curl("control/status");
  std::string line;
  while ((line = stream.next()) == ": ping") {
  }
  EXPECT_EQ(dataOf(line), (nlohmann::json{{"status", 1}}));
  EXPECT_EQ(stream.next(), ": ping");
  EXPECT_FALSE(stream.ended());
  stream.kill();
  waitForLog("test status monitor disposed");
  EXPECT_EQ(serverLog().find("Aborted task"), std::string::npos);
}

// A page from a file (another origin) whose EventSource writes each event
// into the DOM; Chromium prints the DOM when its virtual time has run.
std::string browserDom(const fs::path& dir, const std::string& url, bool webSecurity) {
  const fs::path page = dir / "page.html";
  strxtest::writeFile(page.string(), R"(<html><body><div id="log"></div><script>
const source = new EventSource(")" + url + R"(");
function add(kind, text) {
  const p = document.createElement("p");
  p.className = kind;
  p.textContent = text;
  document.getElementById("log").appendChild(p);
}
source.onmessage = e => { add("event", e.data); if (JSON.parse(e.data).finished) source.close(); };
source.onerror = () => { add("error", "error"); source.close(); };
</script></body></html>)");
  const std::string profile = (dir / (webSecurity ? "profile-secure" : "profile-open")).string();
  return strxtest::mustRunTool("chromium --headless --no-sandbox --disable-gpu --user-data-dir=" + shellQuote(profile) +
                               (webSecurity ? "" : " --disable-web-security") +
                               " --virtual-time-budget=20000 --dump-dom " + shellQuote("file://" + page.string()) +
                               " 2>/dev/null");
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(LightServerTest, ChromiumReceivesTheEventsOnlyWithWebSecurityOff) {
  const std::string open = browserDom(m_dir.path(), m_url + "quickTask", false);
  EXPECT_EQ(count(open, "<p class=\"event\">"), 3u) << open;
  EXPECT_NE(open.find("\"finished\":true"), std::string::npos) << open;
  // No CORS header: a page of another origin gets nothing.
  const std::string secure = browserDom(m_dir.path(), m_url + "quickTask", true);
  EXPECT_EQ(count(secure, "<p class=\"event\">"), 0u) << secure;
  EXPECT_EQ(count(secure, "<p class=\"error\">"), 1u) << secure;
}

// Deadlines of a second: each connection below that sends no whole head
// is closed by one, whatever else is open.
class ServerDeadlineTest : public LightServerTest {
 protected:
  static constexpr int kIdle = 2000;
  void SetUp() override {
    // The connections and the server's ends of them.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_max < 2 * kIdle + 200) GTEST_SKIP() << "too few descriptors: " << limit.rlim_max;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    LightServerTest::SetUp();
  }
  std::string serverArguments() const override { return " 16777216 1000 " + std::to_string(2 * kIdle); }
  size_t entries(const std::string& folder) const {
    return static_cast<size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
  }
  std::string proc(const std::string& what) const { return "/proc/" + std::to_string(m_server->pid()) + "/" + what; }
};

// The first connections may meet their deadline before the last are made:
// the server's end of each (which stays) shows it was accepted, and its
// threads are counted all along, never its open descriptors at one look.
TEST_F(ServerDeadlineTest, IdleConnectionsHoldNoThreadAndTheDeadlineClosesThem) {
  const size_t threadsBefore = entries(proc("task"));
  size_t mostThreads = threadsBefore;
  const auto countThreads = [&] { mostThreads = std::max(mostThreads, entries(proc("task"))); };
  std::vector<std::unique_ptr<rawhttp::Connection>> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<rawhttp::Connection>(m_port));
    // Some say nothing, some begin a head and never end it.
    if (i % 2) idle.back()->Send("GET /" + kKey + "/ HTTP/1.1\r\nHost: 127.0.0.1");
    countThreads();
  }
  // One that was answered and is kept alive.
  idle.push_back(std::make_unique<rawhttp::Connection>(m_port));
  idle.back()->Send("GET /" + kKey + "/ HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(m_port) + "\r\n\r\n");
  EXPECT_EQ(rawhttp::parse(idle.back()->ReadAnswer()).status, 200);
  EXPECT_EQ(curl("").status, 200) << "a request beside them is answered";
  // Every one accepted and closed by its deadline...
  ASSERT_TRUE(strxtest::waitFor(
      "the server's end of all " + std::to_string(idle.size()) + " connections (ended)",
      [&] {
        countThreads();
        size_t ended = 0;
        for (const auto& c : idle) ended += c->ServerHasSpoken();
        return ended;
      },
      [&](size_t ended) { return ended == idle.size(); }));
  // ...and no thread for any of them.
  EXPECT_LT(mostThreads, threadsBefore + 8);
  for (auto& c : idle) EXPECT_EQ(c->ReadToEnd(), "");
  EXPECT_EQ(curl("").status, 200);
}

// A cap of four connections served (and 64 more that wait).
class ServerCapTest : public LightServerTest {
 protected:
  std::string serverArguments() const override { return " 16777216 60000 4"; }
  std::string get(bool close) const {
    return "GET /" + kKey + "/ HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(m_port) + "\r\n" +
           (close ? "Connection: close\r\n" : "") + "\r\n";
  }
};

// An idle connection gives way to a keyed head, the one idle longest
// first; four being answered (streams that send nothing after their first
// event) fill the cap, and a fifth is answered 503; a stream whose client
// goes frees its connection at once, though nothing more is sent on it.
TEST_F(ServerCapTest, ConnectionsPastTheCapAreAnswered503AndTheCapFreesAsTheyGo) {
  std::vector<std::unique_ptr<rawhttp::Connection>> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(std::make_unique<rawhttp::Connection>(m_port));
    idle.back()->Send(get(false));
    // Answered and kept alive: the server holds the connection.
    EXPECT_EQ(rawhttp::parse(idle.back()->ReadAnswer()).status, 200);
  }
  EXPECT_EQ(rawhttp::exchange(m_port, get(true)).status, 200);
  ASSERT_TRUE(strxtest::waitFor(
      "the server's end of the connection idle longest (closed)", [&] { return idle[0]->ServerHasSpoken(); },
      [](bool spoken) { return spoken; }));
  EXPECT_EQ(idle[0]->ReadToEnd(), "");
  for (size_t i = 1; i < idle.size(); ++i) {
    idle[i]->Send(get(false));
    EXPECT_EQ(rawhttp::parse(idle[i]->ReadAnswer()).status, 200) << i;
  }
  idle.clear();

  std::vector<std::unique_ptr<EventStream>> streams;
  for (int i = 0; i < 4; ++i) {
    streams.push_back(std::make_unique<EventStream>(m_url + "quietStatus"));
    EXPECT_EQ(dataOf(streams.back()->next()), (nlohmann::json{{"status", "quiet"}})) << i;
  }
  const rawhttp::Answer refused = rawhttp::exchange(m_port, get(true));
  EXPECT_EQ(refused.status, 503) << refused.head;
  EXPECT_EQ(refused.reason, "Service Unavailable");
  EXPECT_NE(refused.head.find("Connection: close"), std::string::npos) << refused.head;
  EXPECT_EQ(nlohmann::json::parse(refused.body)["error"]["message"],
            "The server has 4 connections open, as many as it serves at once. Try again later.");
  streams.back()->kill();
  ASSERT_TRUE(strxtest::waitFor(
      "a connection served after the client of one of four streams went (its status)",
      [&] {
        const int status = rawhttp::exchange(m_port, get(true)).status;
        EXPECT_TRUE(status == 200 || status == 503) << status;
        return status;
      },
      [](int status) { return status == 200; }, strxtest::defaultWaitBound, std::chrono::milliseconds(50)));
  waitForLog("quiet status monitor disposed");
}

// Several hundred clients without the key, each trickling its head and
// coming back as soon as it is cut, hold every connection the server keeps
// while a client of the key asks: each of its requests is answered by its
// route.
TEST_F(ServerCapTest, ClientsWithoutTheKeyDoNotCrowdOutTheKey) {
  constexpr size_t kCrowd = 300;
  constexpr int kKeyed = 40;
  std::atomic<bool> stop{false};
  std::atomic<int> cuts{0};
  std::thread crowd([&] {
    const std::string start = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    std::vector<std::unique_ptr<rawhttp::Connection>> clients(kCrowd);
    const auto connect = [&](size_t i) {
      try {
        clients[i] = std::make_unique<rawhttp::Connection>(m_port);
        clients[i]->Send(start);
      } catch (const std::exception&) {
        clients[i].reset();  // tried again in the next round
      }
    };
    for (size_t i = 0; i < kCrowd; ++i) connect(i);
    for (unsigned round = 0; !stop; ++round) {
      std::vector<pollfd> fds;
      for (const auto& c : clients) fds.push_back(pollfd{c ? c->Fd() : -1, POLLIN, 0});
      ::poll(fds.data(), fds.size(), 20);
      for (size_t i = 0; i < kCrowd; ++i) {
        if (!clients[i] || fds[i].revents != 0) {
          if (clients[i]) ++cuts;
          connect(i);
        } else if ((i + round) % 10 == 0) {
          clients[i]->Send("x");
        }
      }
    }
  });
  struct StopCrowd {
    std::atomic<bool>& stop;
    std::thread& crowd;
    ~StopCrowd() {
      stop = true;
      crowd.join();
    }
  } stopCrowd{stop, crowd};
  // The server's connections are all taken: it has cut as many as there are.
  ASSERT_TRUE(strxtest::waitFor(
      "the server cutting " + std::to_string(kCrowd) + " connections of clients without the key (cuts)",
      [&] { return cuts.load(); }, [&](int n) { return n >= static_cast<int>(kCrowd); }));
  std::vector<std::string> answers;
  for (int i = 0; i < kKeyed; ++i) {
    const rawhttp::Answer a = rawhttp::exchange(m_port, get(true));
    answers.push_back(std::to_string(a.status) + " " + a.body);
  }
  const int cutsMeanwhile = cuts.load();
  const std::string root = "200 " + nlohmann::ordered_json{{"root", true}, {"pathLeft", 0}}.dump();
  EXPECT_EQ(answers, std::vector<std::string>(kKeyed, root));
  EXPECT_GT(cutsMeanwhile, static_cast<int>(kCrowd)) << "the crowd kept coming";
}

// What the server sent until the text came, or until it closed.
std::string readUntil(rawhttp::Connection& client, const std::string& text) {
  std::string seen;
  char chunk[4096];
  while (seen.find(text) == std::string::npos) {
    const ssize_t n = ::recv(client.Fd(), chunk, sizeof chunk, 0);
    if (n <= 0) break;
    seen.append(chunk, static_cast<size_t>(n));
  }
  return seen;
}

// Ten pieces of a request, in order.
std::vector<std::string> inTenPieces(const std::string& bytes) {
  std::vector<std::string> pieces;
  for (size_t i = 0; i < 10; ++i)
    pieces.push_back(bytes.substr(i * bytes.size() / 10, (i + 1) * bytes.size() / 10 - i * bytes.size() / 10));
  return pieces;
}

// Clients of another user without the key take every waiting connection and
// keep coming, each new one ending a waiting one, while a client of the key
// sends its head in ten pieces: 60 more of them come between two pieces,
// and each ends one of that user's own, never the keyed client's, which is
// answered. The crowd is made on a thread whose file-system uid is nobody's,
// the owner the kernel gives the sockets it makes.
TEST_F(ServerCapTest, ClientsWithoutTheKeyEndOnlyTheirOwnUsersWaitingConnections) {
  if (::geteuid() != 0) GTEST_SKIP() << "connections of another user need root";
  constexpr size_t kSlots = 4 + 64;  // served and waiting
  const auto asNobody = [](const std::function<void()>& f) {
    std::exception_ptr failure;
    std::thread t([&] {
      try {
        ::setfsuid(65534);
        if (::setfsuid(static_cast<uid_t>(-1)) != 65534) throw std::runtime_error("setfsuid");
        f();
      } catch (...) {
        failure = std::current_exception();
      }
    });
    t.join();
    if (failure) std::rethrow_exception(failure);
  };
  std::vector<std::unique_ptr<rawhttp::Connection>> crowd;
  size_t made = 0, ended = 0;
  const auto more = [&](size_t n) {
    asNobody([&] {
      for (size_t i = 0; i < n; ++i, ++made) crowd.push_back(std::make_unique<rawhttp::Connection>(m_port));
    });
  };
  const std::vector<std::string> pieces = inTenPieces(get(true));
  rawhttp::Connection keyed(m_port);
  keyed.Send(pieces[0]);
  more(kSlots - 1);
  for (size_t p = 1; p < pieces.size(); ++p) {
    more(60);
    // The server ends one waiting connection for each past its slots.
    ASSERT_TRUE(strxtest::waitFor(
        "the server ending " + std::to_string(made + 1 - kSlots) + " waiting connections (ended)",
        [&] {
          for (auto& c : crowd)
            if (c && c->ServerHasSpoken()) {
              c.reset();
              ++ended;
            }
          return ended + (keyed.ServerHasSpoken() ? 1 : 0);
        },
        [&](size_t n) { return n >= made + 1 - kSlots; }));
    ASSERT_FALSE(keyed.ServerHasSpoken()) << "the keyed client was cut after " << p << " pieces";
    keyed.Send(pieces[p]);
  }
  const rawhttp::Answer a = rawhttp::parse(keyed.ReadToEnd());
  EXPECT_EQ(a.status, 200) << a.head;
  EXPECT_EQ(a.body, nlohmann::ordered_json({{"root", true}, {"pathLeft", 0}}).dump());
  EXPECT_EQ(ended, made + 1 - kSlots) << "each new one of the crowd ended one of its own";
}

// A stream whose client, once the stream began, sent bytes of a next
// request and then closed: the end is seen behind them, and the stream's
// connection freed at once (a quiet stream, which writes nothing more,
// was held until the server stopped). Behind a byte, a whole request, and
// more than a head can be.
TEST_F(LightServerTest, AStreamsClientThatSentMoreBeforeClosingFreesItsConnection) {
  const std::string stream =
      "GET /" + kKey + "/quietStatus HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(m_port) + "\r\n\r\n";
  const std::string next = "GET /" + kKey + "/ HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(m_port) + "\r\n\r\n";
  const struct {
    const char* what;
    std::string more;
  } cases[] = {
      {"a byte of the next request", "G"},
      {"the next request whole", next},
      {"80 KiB of a next request", "GET /" + kKey + "/ HTTP/1.1\r\nX-Pad: " + std::string(80 * 1024, 'x')},
  };
  size_t disposed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      rawhttp::Connection client(m_port);
      client.Send(stream);
      ASSERT_NE(readUntil(client, "\"quiet\"").find("\"quiet\""), std::string::npos);
      // While the stream is being answered.
      client.Send(c.more);
    }
    ++disposed;
    ASSERT_TRUE(strxtest::waitFor(
        "the stream's end (disposals of its monitor)",
        [&] {
          const std::string log = serverLog();
          size_t n = 0;
          for (size_t at = log.find("quiet status monitor disposed"); at != std::string::npos;
               at = log.find("quiet status monitor disposed", at + 1))
            ++n;
          return n;
        },
        [&](size_t n) { return n == disposed; }));
  }
}

// A request sent whole while the one before it on the connection is being
// answered is read ahead and answered after it.
TEST_F(LightServerTest, ARequestSentWhileTheOneBeforeIsAnsweredIsAnsweredAfterIt) {
  rawhttp::Connection client(m_port);
  client.Send("GET /" + kKey + "/slowTask HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(m_port) + "\r\n\r\n");
  std::string seen = readUntil(client, "\"progress\":0.5");
  ASSERT_NE(seen.find("\"progress\":0.5"), std::string::npos) << seen;
  client.Send("GET /" + kKey + "/tail/x HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(m_port) +
              "\r\nConnection: close\r\n\r\n");
  curl("control/release");
  seen += client.ReadToEnd();
  const size_t second = seen.find("HTTP/1.1 200", 1);
  ASSERT_NE(second, std::string::npos) << seen;
  EXPECT_NE(seen.find("\"finished\":true"), std::string::npos) << seen;
  EXPECT_LT(seen.find("\"finished\":true"), second) << seen;
  EXPECT_EQ(rawhttp::parse(seen.substr(second)).body, "[\"x\"]");
}

TEST_F(ServerDeadlineTest, AnEventStreamOutlivesTheDeadline) {
  EventStream stream(m_url + "status");
  curl("control/status");
  std::string line;
  while ((line = stream.next()) == ": ping") {
  }
  EXPECT_EQ(dataOf(line), (nlohmann::json{{"status", 1}}));
  // A connection that came after the stream began is closed by its
  // deadline: the stream's own has passed as well.
  rawhttp::Connection late(m_port);
  EXPECT_EQ(late.ReadToEnd(), "");
  curl("control/status");
  while ((line = stream.next()) == ": ping") {
  }
  EXPECT_EQ(dataOf(line), (nlohmann::json{{"status", 2}}));
  EXPECT_FALSE(stream.ended());
}

}  // namespace
