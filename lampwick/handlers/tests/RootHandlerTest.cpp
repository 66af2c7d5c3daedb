// The root handler in the running program: every error code's answer, the
// forwarding to a real elevated helper (query, body, headers, error
// answers, event streams event by event, a stream that breaks), one helper
// for concurrent requests, a declined elevation asked again; the helper
// serving only its launcher's user and its own routes. The test routes
// "devTest/**" of development builds raise the errors and need the rights.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "CurlFetch.h"
#include "RunningProgram.h"
#include "lampwick/ApiException.h"
#include "lampwick/ModelUtil.h"
#include "lampwick/RootHandler.h"
#include "strxtest/WaitFor.h"

namespace {

namespace fs = std::filesystem;
using LampwickLib::Api::ApiException;
using LampwickLib::Model::ErrorCode;
using nlohmann::json;
using handlerstest::Answer;
using handlerstest::fetch;
using strxtest::shellQuote;

class RootHandlerTest : public handlerstest::ProgramFolder {
 protected:
  void TearDown() override {
    for (auto& server : m_servers) server->stop();
    m_servers.clear();
    ProgramFolder::TearDown();
  }
  // A server of the program; its URL.
  std::string serve(std::vector<std::string> args, const std::string& name) {
    args.insert(args.begin(), m_program);
    m_servers.push_back(std::make_unique<handlerstest::RunningProgram>(args, path(name + ".err")));
    return m_servers.back()->url();
  }
  int pidOf(size_t server) const { return m_servers[server]->pid(); }
  // The test routes exist in development builds only.
  static bool hasDevelopmentRoutes(const std::string& url) {
    EXPECT_FALSE(url.empty()) << "the program did not start";
    return !url.empty() && fetch("", url + "devTest/error/0").reason == "unknownError";
  }

  std::vector<std::unique_ptr<handlerstest::RunningProgram>> m_servers;
};

TEST_F(RootHandlerTest, EveryErrorCodeIsAnsweredWithItsStatusReasonAndBody) {
  const std::string url = serve({}, "errors");
  if (!hasDevelopmentRoutes(url)) GTEST_SKIP() << "a build without development routes";
  for (int code = 0; code <= 36; ++code) {
    const auto errorCode = static_cast<ErrorCode>(code);
    if (errorCode == ErrorCode::AdminAccessRequired) continue;  // forwarded, below
    const Answer a = fetch("", url + "devTest/error/" + std::to_string(code));
    EXPECT_EQ(a.status, ApiException::HttpStatusFromCode(errorCode)) << code;
    EXPECT_EQ(a.reason, ApiException::ReasonOf(errorCode)) << code;
    const json body = json::parse(a.body);
    EXPECT_EQ(body["error"]["code"], ApiException::ReasonOf(errorCode)) << code;
    EXPECT_EQ(body["error"]["message"], "Raised for a test") << code;
  }
  EXPECT_EQ(fetch("", url + "devTest/error/0").reason, "unknownError");
}

TEST_F(RootHandlerTest, RequestsThatNeedTheRightsAreServedByOneHelperAndItsAnswersCopied) {
  elevation("standardUser=1\nmode=runas\n");
  const std::string url = serve({}, "normal");
  if (!hasDevelopmentRoutes(url)) GTEST_SKIP() << "a build without development routes";

  // Two at once start one helper.
  const std::string both = strxtest::runTool("for i in 1 2; do curl -s " + shellQuote(url + "devTest/admin/echo") +
                                             " & done; wait")
                               .out;
  const size_t split = both.find("}{");
  ASSERT_NE(split, std::string::npos) << both;
  const json first = json::parse(both.substr(0, split + 1)), second = json::parse(both.substr(split + 1));
  EXPECT_EQ(first["pid"], second["pid"]);
  EXPECT_NE(first["pid"], pidOf(0)) << "served here, not by the helper";

  // Query, body, content type and Authorization arrive; nothing else.
  Answer a = fetch("-X POST -H 'Content-Type: application/json' -H 'Authorization: Bearer t' -d '{\"a\":1}'",
                   url + "devTest/admin/echo?x=1&y=a%20b");
  ASSERT_EQ(a.status, 200) << a.head << a.body;
  json echo = json::parse(a.body);
  EXPECT_EQ(echo["method"], "POST");
  EXPECT_EQ(echo["query"], "x=1&y=a%20b");
  EXPECT_EQ(echo["body"], "{\"a\":1}");
  EXPECT_EQ(echo["contentType"], "application/json");
  EXPECT_EQ(echo["authorization"], "Bearer t");
  // An empty body arrives as none.
  echo = json::parse(fetch("-X PUT -H 'Content-Type: application/json'", url + "devTest/admin/echo").body);
  EXPECT_EQ(echo["body"], "");
  EXPECT_TRUE(echo["contentLength"].is_null() || echo["contentLength"] == "0") << echo;
  EXPECT_TRUE(echo["contentType"].is_null()) << echo;
  EXPECT_TRUE(echo["query"].is_null()) << echo;

  // The helper's error answer, as it gave it, framed once.
  a = fetch("", url + "devTest/admin/notFound");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.reason, "planNotFound");
  EXPECT_EQ(json::parse(a.body)["error"]["code"], "planNotFound");
  const auto count = [](const std::string& head, const std::string& s) {
    size_t n = 0;
    for (size_t at = head.find(s); at != std::string::npos; at = head.find(s, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(a.head, "Content-Length") + count(a.head, "Transfer-Encoding"), 1u) << a.head;
  // A stream is framed by this server alone, for an HTTP/1.0 client too.
  const std::string twoEvents = "data: {\"n\":0}\n\ndata: {\"n\":1}\n\n";
  a = fetch("-N", url + "devTest/admin/events?count=2");
  EXPECT_EQ(count(a.head, "Transfer-Encoding"), 1u) << a.head;
  EXPECT_EQ(a.body, twoEvents);
  EXPECT_EQ(strxtest::runTool("curl -s -0 -N " + shellQuote(url + "devTest/admin/events?count=2")).out, twoEvents);

  // Events one by one: each next event waits for the reader's signal that
  // it got the one before, so a buffered copy would never end.
  const std::string gate = path("gate");
  const std::string script = R"(
import http.client, json, os, sys, urllib.parse
u = urllib.parse.urlsplit(sys.argv[1])
c = http.client.HTTPConnection(u.hostname, u.port, timeout=120)
c.request("GET", u.path + "?count=3&gate=" + urllib.parse.quote(sys.argv[2]))
r = c.getresponse()
assert r.status == 200 and r.getheader("Content-Type") == "text/event-stream", r.status
got = []
while True:
    line = r.readline()
    if not line:
        break
    if line.startswith(b"data: "):
        n = json.loads(line[6:])["n"]
        got.append(n)
        open(sys.argv[2] + "." + str(n), "w").close()
rest = r.read()
print(got, rest)
)";
  strxtest::writeFile(path("events.py"), script);
  EXPECT_EQ(strxtest::runTool("python3 " + shellQuote(path("events.py")) + " " +
                              shellQuote(url + "devTest/admin/events") + " " + shellQuote(gate))
                .out,
            "[0, 1, 2] b''\n");

  // A helper stream that breaks off ends with one error event.
  const std::string broken = strxtest::runTool("curl -s -N " + shellQuote(url + "devTest/admin/broken")).out;
  EXPECT_EQ(broken.rfind("data: {\"n\":0}\n\n\n\ndata: ", 0), 0u) << broken;
  const json last = json::parse(broken.substr(broken.rfind("data: ") + 6));
  EXPECT_EQ(last["finished"], true) << last;
  EXPECT_EQ(last["result"]["status"], 500) << last;
}

TEST_F(RootHandlerTest, AForwardedStreamEndsWhenTheServerStops) {
  elevation("standardUser=1\nmode=runas\n");
  const std::string url = serve({}, "stopping");
  if (!hasDevelopmentRoutes(url)) GTEST_SKIP() << "a build without development routes";
  // The helper's stream waits for a signal that never comes.
  const std::string first = path("first");
  strxtest::runTool("(curl -s -N " + shellQuote(url + "devTest/admin/events?count=2&gate=" + path("never")) + " > " +
                    shellQuote(first) + " &)");
  ASSERT_TRUE(strxtest::waitFor("the stream's first event in " + first,
                                 [&] { return fs::exists(first) && !strxtest::readFile(first).empty(); },
                                 [&] { return fs::exists(first) ? "an empty file" : "no file"; }));
  EXPECT_EQ(m_servers[0]->stop(), "{\"result\":\"ok\"}");
  EXPECT_EQ(m_servers[0]->finish(), 0);
}

TEST_F(RootHandlerTest, ADeclinedElevationIs424AndTheNextRequestAsksAgain) {
  elevation("standardUser=1\nmode=runas\nanswer=decline\n");
  const std::string url = serve({}, "declined");
  if (!hasDevelopmentRoutes(url)) GTEST_SKIP() << "a build without development routes";
  Answer a = fetch("", url + "devTest/admin/echo");
  EXPECT_EQ(a.status, 424);
  EXPECT_EQ(json::parse(a.body)["error"]["code"], "adminElevationDeclined");
  EXPECT_EQ(json::parse(a.body)["error"]["message"], "User declined admin elevation");
  elevation("standardUser=1\nmode=runas\n");
  EXPECT_EQ(fetch("", url + "devTest/admin/echo").status, 200);
}

TEST_F(RootHandlerTest, TheHelperServesOnlyItsLaunchersUserAndItsOwnRoutes) {
  const std::string url = serve({"--admin-helper", "--parent-process-id", std::to_string(::getpid())}, "helper");
  if (!hasDevelopmentRoutes(url)) GTEST_SKIP() << "a build without development routes";
  for (const char* route : {"openApp/powerShell", "util/shortcutFile", "plans", "settings/language"})
    EXPECT_EQ(fetch("", url + route).status, 404) << route;
  EXPECT_EQ(fetch("-X GET", url + "settings/automaticPausing").status, 404) << "only its PUT is served";
  // The same routes of a program that is no helper are there.
  const std::string plain = serve({}, "plain");
  EXPECT_EQ(fetch("", plain + "plans").status, 200);
  EXPECT_EQ(fetch("-X GET", plain + "settings/automaticPausing").status, 200);
  EXPECT_EQ(fetch("", url + "devTest/admin/echo").status, 200);
  if (::getuid() != 0) GTEST_SKIP() << "another uid needs setpriv as root";
  const auto other = strxtest::runTool("setpriv --reuid nobody --regid nogroup --clear-groups curl -s " +
                                       shellQuote(url + "devTest/admin/echo") + "; echo \"curl $?\"");
  EXPECT_EQ(other.out, "curl 52\n") << "closed unread";
}

}  // namespace
