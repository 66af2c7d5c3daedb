// The program's listener as clients of every kind meet it: what it refuses
// is answered with its status and the error body before the connection
// closes; bodies that are no UTF-8 or no JSON; the Host, Origin and target
// of a request must name this server, with and without external
// connections.

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "../../handlers/tests/CurlFetch.h"
#include "../../handlers/tests/RunningProgram.h"
#include "../../server/tests/RawHttp.h"
#include "strxtest/RunTool.h"
#include "strxtest/ScopedEnv.h"
#include "strxtest/WaitFor.h"

namespace {

using nlohmann::json;
using strxtest::shellQuote;

class ListenerTest : public handlerstest::ProgramFolder {
 protected:
  // The program, run by `prefix` (a command that execs it) when one is given.
  void serve(const std::vector<std::string>& prefix = {}, const std::vector<std::string>& options = {}) {
    std::vector<std::string> argv = prefix;
    argv.push_back(m_program);
    argv.insert(argv.end(), options.begin(), options.end());
    m_running = std::make_unique<handlerstest::RunningProgram>(argv, path("serve.err"));
    m_url = m_running->url();
    ASSERT_FALSE(m_url.empty()) << m_running->errors();
    m_port = std::stoi(m_url.substr(m_url.rfind(':') + 1));
    m_key = m_url.substr(m_url.find('/', 8) + 1);
    m_key.pop_back();
  }
  void TearDown() override {
    m_running.reset();
    ProgramFolder::TearDown();
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(m_port); }
  // A request line and the Host of this server.
  std::string request(const std::string& method, const std::string& target) const {
    return method + " " + target + " HTTP/1.1\r\nHost: " + host() + "\r\n";
  }

  std::unique_ptr<handlerstest::RunningProgram> m_running;
  std::string m_url, m_key;
  int m_port = 0;
};

json errorOf(const std::string& body) { return json::parse(body).at("error"); }

TEST_F(ListenerTest, WhatTheListenerRefusesIsAnsweredBeforeItCloses) {
  serve();
  const std::string plans = "/" + m_key + "/plans";
  const std::string jsonType = "Content-Type: application/json\r\n";
  const struct {
    const char* what;
    std::string bytes;
    int status;
    std::string reason, message;
  } cases[] = {
      {"a 200 KB target", request("GET", plans + "?" + std::string(200000, 'a')) + "\r\n", 414, "URI Too Long",
       "The request target is longer than 16384 bytes."},
      {"a 20 KB target in a head within its bound", request("GET", plans + "?" + std::string(20000, 'a')) + "\r\n", 414,
       "URI Too Long", "The request target is longer than 16384 bytes."},
      {"a 100 KB header", request("GET", plans) + "X-Big: " + std::string(100000, 'b') + "\r\n\r\n", 431,
       "Request Header Fields Too Large", "The request's header is larger than 65536 bytes."},
      {"Content-Length 10^20", request("PUT", "/" + m_key + "/log/messages") + jsonType +
                                   "Content-Length: 100000000000000000000\r\n\r\n{}",
       413, "Payload Too Large", "The request body is larger than 16777216 bytes."},
      {"Content-Length past the bound",
       request("PUT", "/" + m_key + "/log/messages") + jsonType + "Content-Length: 16777217\r\n\r\n{}", 413,
       "Payload Too Large", "The request body is larger than 16777216 bytes."},
      {"Content-Length no number", request("PUT", "/" + m_key + "/log/messages") + jsonType + "Content-Length: 1x\r\n\r\n",
       400, "Bad Request", "The request's Content-Length is no length."},
      {"a TLS greeting", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15), 400, "Bad Request",
       "The request is no HTTP request: bad method."},
      {"a line of words", "hello there\r\n\r\n", 400, "Bad Request", "The request is no HTTP request: bad target."},
      {"70 KB without a line end", "GET" + std::string(70000, '\x01'), 400, "Bad Request",
       "The request is no HTTP request: bad method."},
      {"70 KB of one word", std::string(70000, 'x'), 400, "Bad Request", "The request is no HTTP request."},
      {"a raw byte in the target", request("GET", "/" + m_key + "/pl\xffns") + "\r\n", 400, "Bad Request",
       "The request target holds bytes that are no part of a URL."},
      {"another version", "GET " + plans + " HTTP/x\r\nHost: " + host() + "\r\n\r\n", 400, "Bad Request",
       "The request is no HTTP request: bad version."},
      {"a chunk that is none", request("PUT", "/" + m_key + "/log/messages") + jsonType +
                                   "Transfer-Encoding: chunked\r\n\r\nzz\r\n",
       400, "Bad Request", "The request body is no HTTP body: bad chunk."},
  };
  for (const auto& c : cases) {
    const rawhttp::Answer a = rawhttp::exchange(m_port, c.bytes);
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.head;
    EXPECT_EQ(a.reason, c.reason) << c.what;
    EXPECT_NE(a.head.find("Content-Type: application/json"), std::string::npos) << c.what;
    EXPECT_NE(a.head.find("Connection: close"), std::string::npos) << c.what;
    ASSERT_NO_THROW(errorOf(a.body)) << c.what << ": " << a.body;
    EXPECT_EQ(errorOf(a.body), (json{{"message", c.message}, {"code", "invalidRequestData"}, {"log", json::array()}}))
        << c.what;
  }
  EXPECT_EQ(handlerstest::fetch("", m_url + "plans").status, 200) << "still serving";
}

TEST_F(ListenerTest, BodiesThatAreNoUtf8ReadAsReplacementsAndNoJsonIs400) {
  const strxtest::ScopedEnv logToStderr("BASQ_LOG_STDERR", "1");
  serve();
  const auto put = [&](const std::string& body) {
    return rawhttp::exchange(m_port, request("PUT", "/" + m_key + "/log/messages") +
                                         "Content-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                                         std::to_string(body.size()) + "\r\n\r\n" + body);
  };
  EXPECT_EQ(put("{\"level\":\"info\",\"message\":\"bad \xff\xfe bytes\"}").status, 204);
  ASSERT_TRUE(strxtest::waitFor(
      "the log line of the message with bad bytes",
      [&] { return m_running->errors().find("[UI] bad \xEF\xBF\xBD\xEF\xBF\xBD bytes") != std::string::npos; },
      [&] { return m_running->errors(); }));
  const struct {
    const char* what;
    std::string body;
  } refused[] = {{"no JSON", "not json"}, {"a stray byte", "{\"level\":\"info\",\xff}"}, {"empty", ""}};
  for (const auto& c : refused) {
    const rawhttp::Answer a = put(c.body);
    EXPECT_EQ(a.status, 400) << c.what;
    EXPECT_NE(a.head.find("Content-Type: application/json"), std::string::npos) << c.what;
    EXPECT_EQ(errorOf(a.body)["code"], "invalidRequestData") << c.what;
    EXPECT_EQ(errorOf(a.body)["message"].get<std::string>().rfind("Invalid request body: ", 0), 0u) << a.body;
  }
}

struct Addressing {
  std::string what, curlArgs;
  int status;
};

// The cases as curl sends them to the program's plans.
void expectStatuses(const std::vector<Addressing>& cases, const std::string& url, const std::string& runBy = "") {
  for (const auto& c : cases) {
    const std::string out =
        strxtest::runTool(runBy + "curl -s -g -o /dev/null -w '%{http_code}' " + c.curlArgs + " " + shellQuote(url))
            .out;
    EXPECT_EQ(out, std::to_string(c.status)) << c.what;
  }
}

TEST_F(ListenerTest, HostOriginAndTargetNameThisServer) {
  serve();
  const std::string port = std::to_string(m_port), plans = "/" + m_key + "/plans";
  const std::string machineName = strxtest::mustRunTool("hostname").substr(0, std::string::npos);
  expectStatuses(
      {
          {"its own URL", "", 200},
          {"localhost", "-H 'Host: localhost:" + port + "'", 200},
          {"in other letters", "-H 'Host: LocalHost:" + port + "'", 200},
          {"another name", "-H 'Host: evil.example'", 400},
          {"another name, our port", "-H 'Host: evil.example:" + port + "'", 400},
          {"another port", "-H 'Host: 127.0.0.1:" + std::to_string(m_port + 1) + "'", 400},
          {"no port", "-H 'Host: localhost'", 400},
          {"a user part", "-H 'Host: x@127.0.0.1:" + port + "'", 400},
          {"loopback of IPv6", "-H 'Host: [::1]:" + port + "'", 400},
          {"the machine's name", "-H 'Host: " + machineName.substr(0, machineName.find('\n')) + ":" + port + "'", 400},
          {"our origin", "-H 'Origin: http://127.0.0.1:" + port + "'", 200},
          {"our origin by name", "-H 'Origin: http://localhost:" + port + "'", 200},
          {"a page of no site", "-H 'Origin: null'", 200},
          {"a page of another site", "-H 'Origin: http://evil.example'", 400},
          {"our host over https", "-H 'Origin: https://127.0.0.1:" + port + "'", 400},
          {"another port's page", "-H 'Origin: http://127.0.0.1:" + std::to_string(m_port + 1) + "'", 400},
          {"an absolute target", "--request-target 'http://127.0.0.1:" + port + plans + "'", 200},
          {"an absolute target elsewhere", "--request-target 'http://evil.example" + plans + "'", 400},
          {"an absolute target over https", "--request-target 'https://127.0.0.1:" + port + plans + "'", 400},
          {"a target of no path", "--request-target '*'", 400},
      },
      m_url + "plans");
  const struct {
    const char* what;
    std::string bytes;
  } raw[] = {
      {"no Host", "GET " + plans + " HTTP/1.0\r\n\r\n"},
      {"two Hosts", "GET " + plans + " HTTP/1.1\r\nHost: " + host() + "\r\nHost: evil.example\r\n\r\n"},
      {"two Origins", request("GET", plans) + "Origin: null\r\nOrigin: http://evil.example\r\n\r\n"},
  };
  for (const auto& c : raw) {
    const rawhttp::Answer a = rawhttp::exchange(m_port, c.bytes);
    EXPECT_EQ(a.status, 400) << c.what;
    EXPECT_EQ(errorOf(a.body)["code"], "invalidRequestData") << c.what;
  }
  const handlerstest::Answer refused = handlerstest::fetch("-H 'Host: evil.example'", m_url + "plans");
  EXPECT_EQ(errorOf(refused.body),
            (json{{"message", "The request's Host names no address of this server."},
                  {"code", "invalidRequestData"},
                  {"log", json::array()}}));
  // A page of another site cannot stop the program.
  EXPECT_EQ(handlerstest::fetch("-H 'Origin: http://evil.example'", m_url + "stop").status, 400);
  EXPECT_EQ(handlerstest::fetch("", m_url + "plans").status, 200);
}

TEST_F(ListenerTest, WithExternalConnectionsTheMachinesOwnNamesAndAddressesAreAccepted) {
  if (!LAMPWICK_DEV_OPTIONS) GTEST_SKIP() << "a build without development options";
  if (::geteuid() != 0) GTEST_SKIP() << "a network of its own needs root";
  // A network namespace of the test's own, its loopback up and carrying a
  // further address: listening on every address reaches no network.
  if (strxtest::runTool("unshare -n true").exitCode != 0) GTEST_SKIP() << "no network namespaces here";
  serve({"unshare", "-n", "sh", "-c", "ip link set lo up && ip addr add 10.77.0.1/32 dev lo && exec \"$0\" \"$@\""},
        {"--enable-external-connect"});
  const std::string port = std::to_string(m_port);
  const std::string inside = "nsenter -t " + std::to_string(m_running->pid()) + " -n ";
  const std::string machineName = strxtest::mustRunTool("hostname");
  expectStatuses(
      {
          {"its own URL", "", 200},
          {"localhost", "-H 'Host: localhost:" + port + "'", 200},
          {"the machine's name", "-H 'Host: " + machineName.substr(0, machineName.find('\n')) + ":" + port + "'", 200},
          {"its further address", "-H 'Host: 10.77.0.1:" + port + "'", 200},
          {"an address not its own", "-H 'Host: 10.77.0.2:" + port + "'", 400},
          {"another name", "-H 'Host: evil.example:" + port + "'", 400},
          {"a page of its further address", "-H 'Origin: http://10.77.0.1:" + port + "'", 200},
          {"a page of another site", "-H 'Origin: http://evil.example'", 400},
          {"an absolute target at its address", "--request-target 'http://10.77.0.1:" + port + "/" + m_key + "/plans'",
           200},
      },
      m_url + "plans", inside);
  // The program's own stop comes through the namespace as well.
  EXPECT_EQ(strxtest::runTool(inside + "curl -s " + shellQuote(m_url + "stop")).out, "{\"result\":\"ok\"}");
  m_running.reset();
}

}  // namespace
