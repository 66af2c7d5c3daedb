// The program's listener as clients of every kind meet it: what it refuses
// is answered with its status and the error body before the connection
// closes; bodies that are no UTF-8 or no JSON; the Host, Origin and target
// of a request must name this server, with and without external
// connections.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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

// Each test starts the real program with serve(), which fills the port and key from the URL it
// reports. The other helpers depend on those, so serve() has to come first.
class ListenerTest : public handlerstest::ProgramFolder {
 protected:
  // The program, run by `prefix` (a command that execs it) when one is given.
  void serve(const std::vector<std::string>& prefix = {}, const std::vector<std::string>& options = {}) {
    // The order is prefix, program, options, so a wrapping command receives the program and its
    // options as its own trailing arguments.
    std::vector<std::string> argv = prefix;
    argv.push_back(m_program);
    argv.insert(argv.end(), options.begin(), options.end());
    m_running = std::make_unique<handlerstest::RunningProgram>(argv, path("serve.err"));
    m_url = m_running->url();
    // The parsing below needs a URL. Stopping here shows the program's own error output instead of
    // an exception from std::stoi.
    ASSERT_FALSE(m_url.empty()) << m_running->errors();
    m_port = std::stoi(m_url.substr(m_url.rfind(':') + 1));
    m_key = m_url.substr(m_url.find('/', 8) + 1);
    m_key.pop_back();
  }
  void TearDown() override {
    // The program goes before the base class tears down, because its error output is in a file at
    // the fixture's path.
    m_running.reset();
    ProgramFolder::TearDown();
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(m_port); }
  // A request line and the Host of this server.
  std::string request(const std::string& method, const std::string& target) const {
    // The blank line that ends the head is left out, so callers can add headers. They must append
    // the final CRLF themselves.
    return method + " " + target + " HTTP/1.1\r\nHost: " + host() + "\r\n";
  }

  std::unique_ptr<handlerstest::RunningProgram> m_running;
  std::string m_url, m_key;
  int m_port = 0;
};

// Throws when the body is no JSON or has no "error" member.
json errorOf(const std::string& body) { return json::parse(body).at("error"); }

// The requests are written as raw bytes, since an ordinary client would not send most of them.
// Each one must get an exact status, reason and message, and the server must still work
// afterwards.
TEST_F(ListenerTest, WhatTheListenerRefusesIsAnsweredBeforeItCloses) {
  serve();
  const std::string plans = "/" + m_key + "/plans";
  const std::string jsonType = "Content-Type: application/json\r\n";
  // The sizes are chosen around the bounds: a target of 20000 passes 16384 but fits a head of
  // 65536, while one of 200000 passes both and must still be reported as a target. 16777217 is one
  // byte over the body bound, and 10^20 does not fit 64 bits. In both of these only "{}" is sent,
  // so the refusal has to come from the declared length.
  const struct {
    const char* what;
    // A std::string and not a C string, because the TLS greeting holds NUL bytes. Its length of 15
    // is given explicitly: 11 bytes of greeting and two line ends.
    std::string bytes;
    int status;
    // The message also fixes which check comes first: lengths of 2 and 10^20 are reported as
    // disagreeing, with 400, and not as too large, with 413.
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
      {"chunked, then a length", request("PUT", "/" + m_key + "/log/messages") + jsonType +
                                     "Transfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n{}",
       400, "Bad Request", "The request has both a Transfer-Encoding and a Content-Length."},
      {"a length, then chunked", request("PUT", "/" + m_key + "/log/messages") + jsonType +
                                     "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n{}",
       400, "Bad Request", "The request has both a Transfer-Encoding and a Content-Length."},
      {"two lengths", request("PUT", "/" + m_key + "/log/messages") + jsonType +
                          "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{} ",
       400, "Bad Request", "The request has Content-Lengths that disagree."},
      {"two lengths, one past the bound", request("PUT", "/" + m_key + "/log/messages") + jsonType +
                                              "Content-Length: 2\r\nContent-Length: 100000000000000000000\r\n\r\n{}",
       400, "Bad Request", "The request has Content-Lengths that disagree."},
      {"chunked twice", request("PUT", "/" + m_key + "/log/messages") + jsonType +
                            "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400, "Bad Request", "The request's Transfer-Encoding is given twice."},
  };
  for (const auto& c : cases) {
    // Each case has a connection of its own, since the server closes it after refusing.
    const rawhttp::Answer a = rawhttp::exchange(m_port, c.bytes);
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.head;
    EXPECT_EQ(a.reason, c.reason) << c.what;
    EXPECT_NE(a.head.find("Content-Type: application/json"), std::string::npos) << c.what;
    EXPECT_NE(a.head.find("Connection: close"), std::string::npos) << c.what;
    // The body is parsed here first, so that one that is no JSON fails with its text shown and
    // does not throw in the comparison below.
    ASSERT_NO_THROW(errorOf(a.body)) << c.what << ": " << a.body;
    // The whole object is compared, so an additional field or a log entry fails the case too.
    EXPECT_EQ(errorOf(a.body), (json{{"message", c.message}, {"code", "invalidRequestData"}, {"log", json::array()}}))
        << c.what;
  }
  EXPECT_EQ(handlerstest::fetch("", m_url + "plans").status, 200) << "still serving";
}

TEST_F(ListenerTest, BodiesThatAreNoUtf8ReadAsReplacementsAndNoJsonIs400) {
  // Set before serve(), as the program takes its environment over when it starts. The test reads
  // the log from the program's error output.
  const strxtest::ScopedEnv logToStderr("BASQ_LOG_STDERR", "1");
  serve();
  // The length counts bytes, so invalid UTF-8 goes through unchanged. "Connection: close" asks the
  // server to end the connection after an accepted body as well.
  const auto put = [&](const std::string& body) {
    return rawhttp::exchange(m_port, request("PUT", "/" + m_key + "/log/messages") +
                                         "Content-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                                         std::to_string(body.size()) + "\r\n\r\n" + body);
  };
  // Neither 0xff nor 0xfe can occur in UTF-8, so each becomes one U+FFFD, the bytes EF BF BD
  // looked for below. Inside a JSON string that is still valid, hence the 204.
  EXPECT_EQ(put("{\"level\":\"info\",\"message\":\"bad \xff\xfe bytes\"}").status, 204);
  // The log line may appear later than the answer, so it is waited for and not checked once.
  ASSERT_TRUE(strxtest::waitFor(
      "the log line of the message with bad bytes",
      [&] { return m_running->errors().find("[UI] bad \xEF\xBF\xBD\xEF\xBF\xBD bytes") != std::string::npos; },
      [&] { return m_running->errors(); }));
  // The stray byte here stands outside any string, where a replacement character is no JSON
  // either.
  const struct {
    const char* what;
    std::string body;
  } refused[] = {{"no JSON", "not json"}, {"a stray byte", "{\"level\":\"info\",\xff}"}, {"empty", ""}};
  for (const auto& c : refused) {
    const rawhttp::Answer a = put(c.body);
    EXPECT_EQ(a.status, 400) << c.what;
    EXPECT_NE(a.head.find("Content-Type: application/json"), std::string::npos) << c.what;
    EXPECT_EQ(errorOf(a.body)["code"], "invalidRequestData") << c.what;
    // Only the beginning is compared, because the rest depends on what was wrong with the body.
    EXPECT_EQ(errorOf(a.body)["message"].get<std::string>().rfind("Invalid request body: ", 0), 0u) << a.body;
  }
}

// The program's resident memory in KiB.
long residentKiB(pid_t pid) {
  // The line looks like "VmRSS:   1234 kB". The 6 skips the label, and stol passes over the blanks
  // and stops before the unit. Without the line the result is -1, which callers can tell from a
  // real size.
  const std::string status = strxtest::readFile("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("VmRSS:");
  return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
}

// A client that sends a body as slowly as it likes: one byte at a time
// once its head and first part went, until the server has closed its end.
class SlowBody {
 public:
  SlowBody(int port, const std::string& headAndFirstPart) : m_connection(port) {
    m_connection.Send(headAndFirstPart);
  }
  // One more byte; false once the server has gone (a send fails only
  // after the connection was reset, so the byte before a failure may have
  // been dropped unread).
  bool Trickle() {
    // MSG_NOSIGNAL turns a write to a closed connection into an error, where SIGPIPE would end the
    // test process. MSG_DONTWAIT keeps one full buffer from holding up the other bodies.
    const ssize_t n = ::send(m_connection.Fd(), "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    // EAGAIN only says that the server is not reading at the moment, so the connection still
    // counts as open.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) m_gone = true;
    char answer[4096];
    // Whatever has arrived is collected in each round, even after a failed send, so that an answer
    // sent before the close is kept where it can still be read.
    for (ssize_t r; (r = ::recv(m_connection.Fd(), answer, sizeof answer, MSG_DONTWAIT)) > 0;)
      m_answer.append(answer, static_cast<size_t>(r));
    return !m_gone;
  }
  const std::string& Answer() const { return m_answer; }

 private:
  rawhttp::Connection m_connection;
  std::string m_answer;
  // Once set it stays set, so a body that was closed is not counted as open again.
  bool m_gone = false;
};

// Trickles every body until the server closed each one; false when some
// were still open after the bound. peakKiB: the most the program was seen
// to hold meanwhile.
bool trickleUntilClosed(std::vector<std::unique_ptr<SlowBody>>& bodies, std::chrono::seconds bound, pid_t pid,
                        long& peakKiB) {
  return strxtest::waitFor(
      "the server's end of every trickling body (bodies open)",
      [&] {
        size_t open = 0;
        // A bool adds 1 or 0, so the sum is the number still open. The loop goes through all
        // bodies each round, so none falls idle and gets closed for that reason instead.
        for (auto& b : bodies) open += b->Trickle();
        // The maximum starts from the caller's value and only grows. A reading of -1, when the
        // program is gone, does not lower it.
        peakKiB = std::max(peakKiB, residentKiB(pid));
        return open;
      },
      [](size_t open) { return open == 0; }, bound, std::chrono::milliseconds(100));
}

// A server that has let go of a body answers or resets; a body that is
// held is never answered while it trickles.
TEST_F(ListenerTest, SlowBodiesAreCutByTheirDeadlineAndHoldNoMemory) {
  // Two groups of clients each declare 16000000 bytes, send 1 MiB and then trickle. Those with a
  // wrong key must get 404, and those with the right key are either held until a deadline or
  // refused with 503.
  serve();
  // Measured before any body is sent, so that the limit further down applies to the growth alone.
  const long before = residentKiB(m_running->pid());
  ASSERT_GT(before, 0);
  const std::string firstPart(1024 * 1024, ' ');
  const auto head = [&](const std::string& target) {
    // 16000000 lies just under the bound of 16777216 for one body, so these requests are not
    // refused for their size.
    return request("PUT", target) + "Content-Type: application/json\r\nContent-Length: 16000000\r\n\r\n";
  };
  std::vector<std::unique_ptr<SlowBody>> foreign, keyed;
  for (int i = 0; i < 200; ++i)
    foreign.push_back(std::make_unique<SlowBody>(m_port, head("/not-the-key/log/messages") + firstPart));
  // Requests of the key: as many bodies of the largest size as the bound
  // takes are held, the others refused.
  for (int i = 0; i < 6; ++i)
    keyed.push_back(std::make_unique<SlowBody>(m_port, head("/" + m_key + "/log/messages") + firstPart));
  // Sent while the slow connections are open, to show that they do not use up what other requests
  // need.
  const handlerstest::Answer beside = handlerstest::fetch("", m_url + "plans");
  EXPECT_EQ(beside.status, 200) << "a request beside them is answered";
  // Taken after the first parts were sent, so that memory used before the trickling starts is
  // counted too.
  long peak = residentKiB(m_running->pid());
  // Kept and asserted only after the memory check, so that the peak is reported even if some
  // bodies stay open.
  const bool foreignClosed = trickleUntilClosed(foreign, std::chrono::seconds(120), m_running->pid(), peak);
  // The bodies held (4 MiB read) and what 206 connections take; without a
  // bound the 206 MiB sent would be held.
  EXPECT_LT(peak - before, 96 * 1024) << "resident KiB before " << before << ", at most " << peak;
  ASSERT_TRUE(foreignClosed) << "the foreign bodies closed";
  // The 404 must arrive although the body was not complete, which shows that the key is checked
  // without waiting for the rest.
  for (const auto& b : foreign) EXPECT_EQ(rawhttp::parse(b->Answer()).status, 404) << b->Answer();
  ASSERT_TRUE(trickleUntilClosed(keyed, std::chrono::seconds(120), m_running->pid(), peak))
      << "the keyed bodies closed";
  int refused = 0, cut = 0;
  for (const auto& b : keyed) {
    // No answer at all means the body was held and then cut. One that was refused has a 503 to
    // show.
    if (b->Answer().empty()) {
      ++cut;
    } else {
      const rawhttp::Answer a = rawhttp::parse(b->Answer());
      EXPECT_EQ(a.status, 503) << a.head;
      EXPECT_EQ(errorOf(a.body)["message"],
                "The server holds as many request bodies as it takes at once. Try again later.");
      ++refused;
    }
  }
  // The six keyed bodies must split into four held and two refused. The numbers depend on the
  // length declared in `head` and on the server's limit, so a change to either has to be followed
  // here.
  EXPECT_EQ(cut, 4) << "held until their deadline";
  EXPECT_EQ(refused, 2);
  EXPECT_EQ(handlerstest::fetch("", m_url + "plans").status, 200);
}

// `curlArgs` goes into a shell command as it stands, so each case quotes its own values.
struct Addressing {
  std::string what, curlArgs;
  int status;
};

// The cases as curl sends them to the program's plans.
void expectStatuses(const std::vector<Addressing>& cases, const std::string& url, const std::string& runBy = "") {
  for (const auto& c : cases) {
    // The body is discarded, so the status is all that curl prints, and it prints 000 when it gets
    // no answer, which fails the case too. `runBy` is put directly in front and must end with a
    // space.
    const std::string out =
        strxtest::runTool(runBy + "curl -s -g -o /dev/null -w '%{http_code}' " + c.curlArgs + " " + shellQuote(url))
            .out;
    EXPECT_EQ(out, std::to_string(c.status)) << c.what;
  }
}

TEST_F(ListenerTest, HostOriginAndTargetNameThisServer) {
  serve();
  const std::string port = std::to_string(m_port), plans = "/" + m_key + "/plans";
  // Without external connections even the machine's own name is refused, so it is among the cases
  // with 400.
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
  // HTTP/1.0 needs no Host; one that is sent is checked.
  const rawhttp::Answer old = rawhttp::exchange(m_port, "GET " + plans + " HTTP/1.0\r\n\r\n");
  EXPECT_EQ(old.status, 200) << old.head;
  // A program that was just started has no plans, so the list is empty.
  EXPECT_EQ(old.body, "[]");
  // Written raw because these heads leave out or repeat a header. "Origin: null" is accepted alone
  // in the cases above, so here the second Origin causes the refusal.
  const struct {
    const char* what;
    std::string bytes;
  } raw[] = {
      {"no Host", "GET " + plans + " HTTP/1.1\r\n\r\n"},
      {"HTTP/1.0 with another Host", "GET " + plans + " HTTP/1.0\r\nHost: evil.example\r\n\r\n"},
      {"two Hosts", "GET " + plans + " HTTP/1.1\r\nHost: " + host() + "\r\nHost: evil.example\r\n\r\n"},
      {"two Origins", request("GET", plans) + "Origin: null\r\nOrigin: http://evil.example\r\n\r\n"},
  };
  for (const auto& c : raw) {
    const rawhttp::Answer a = rawhttp::exchange(m_port, c.bytes);
    EXPECT_EQ(a.status, 400) << c.what;
    EXPECT_EQ(errorOf(a.body)["code"], "invalidRequestData") << c.what;
  }
  // The curl cases above look only at the status, so the error body of a refused Host is checked
  // here once.
  const handlerstest::Answer refused = handlerstest::fetch("-H 'Host: evil.example'", m_url + "plans");
  EXPECT_EQ(errorOf(refused.body),
            (json{{"message", "The request's Host names no address of this server."},
                  {"code", "invalidRequestData"},
                  {"log", json::array()}}));
  // A page of another site cannot stop the program.
  EXPECT_EQ(handlerstest::fetch("-H 'Origin: http://evil.example'", m_url + "stop").status, 400);
  // An answer after the refused stop shows that the program is still running.
  EXPECT_EQ(handlerstest::fetch("", m_url + "plans").status, 200);
}

TEST_F(ListenerTest, WithExternalConnectionsTheMachinesOwnNamesAndAddressesAreAccepted) {
  // The test passes --enable-external-connect to the program, so it is skipped where development
  // options are not built in.
  if (!LAMPWICK_DEV_OPTIONS) GTEST_SKIP() << "a build without development options";
  if (::geteuid() != 0) GTEST_SKIP() << "a network of its own needs root";
  // A network namespace of the test's own, its loopback up and carrying a
  // further address: listening on every address reaches no network. The
  // machine's hosts file, in a mount namespace, gives it a fully qualified
  // name and an alias.
  if (strxtest::runTool("unshare -n -m true").exitCode != 0) GTEST_SKIP() << "no network namespaces here";
  // The output of hostname ends with a line break, which would split the hosts file and the
  // headers made from it.
  std::string machineName = strxtest::mustRunTool("hostname");
  machineName = machineName.substr(0, machineName.find('\n'));
  strxtest::writeFile(path("hosts"), "127.0.0.1 localhost\n10.77.0.1 " + machineName + ".lan.example " + machineName +
                                         " backup-box\n");
  // `sh -c` takes the first argument after its script as $0 and the others as $@, so these are the
  // program and its options. exec puts the program in the shell's place under the same pid, which
  // nsenter uses below. The bind mount lies in the new mount namespace and leaves the machine's
  // own hosts file alone.
  serve({"unshare", "-n", "-m", "sh", "-c",
         "mount --bind " + shellQuote(path("hosts")) +
             " /etc/hosts && ip link set lo up && ip addr add 10.77.0.1/32 dev lo && exec \"$0\" \"$@\""},
        {"--enable-external-connect"});
  const std::string port = std::to_string(m_port);
  // The port exists only inside the program's network namespace, so curl has to be run in there.
  // The trailing space separates this from the command that follows.
  const std::string inside = "nsenter -t " + std::to_string(m_running->pid()) + " -n ";
  expectStatuses(
      {
          {"its own URL", "", 200},
          {"localhost", "-H 'Host: localhost:" + port + "'", 200},
          {"the machine's name", "-H 'Host: " + machineName + ":" + port + "'", 200},
          {"its fully qualified name", "-H 'Host: " + machineName + ".lan.example:" + port + "'", 200},
          {"its alias", "-H 'Host: Backup-Box:" + port + "'", 200},
          {"a name of another machine", "-H 'Host: " + machineName + ".other.example:" + port + "'", 400},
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
