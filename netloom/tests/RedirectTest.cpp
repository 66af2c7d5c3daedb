/*
 * Follows redirects with whole requests and checks which method, body and headers reach the final
 * target and how many hops one run allows. The tests point a CNetRequest at a scripted local
 * server whose redirect path takes the status code and the target from the URL. The last hop
 * either echoes what arrived or answers with a chosen body. performRequest gives the result as an
 * Outcome, and the fixture's helpers cut the echo into lines to search. A second server runs so
 * that a change of port alone can be tested.
 */
#include <gtest/gtest.h>

#include "RequestHelpers.h"
#include "netloom/NetRequest.h"

using basq::P;
using basq::String;
using namespace netloom;
using namespace netloomtest;
using strxtest::ServerProcess;

namespace {

class Redirects : public ::testing::Test {
 protected:
  // What /inspect saw: the method, "Name: value" lines and "body <n>".
  std::vector<std::string> inspect(const Outcome& o) {
    std::vector<std::string> lines;
    size_t pos = 0;
    // With <= an empty body still gives one empty line, and a body ending in a newline gives a
    // last empty one.
    while (pos <= o.body.size()) {
      size_t nl = o.body.find('\n', pos);
      if (nl == std::string::npos) nl = o.body.size();
      lines.push_back(o.body.substr(pos, nl - pos));
      pos = nl + 1;
    }
    return lines;
  }
  // Matches from the start of a line, so a header name with its colon finds the header whatever
  // its value.
  static bool has(const std::vector<std::string>& lines, const std::string& prefix) {
    for (const auto& l : lines)
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  }

  OwnMachineRoot root;
  ServerProcess server{{"python3", "servers/scripted_server.py"}};
  ServerProcess other{{"python3", "servers/scripted_server.py"}};
};

}  // namespace

TEST_F(Redirects, MethodBodyAndCredentialsFollowTheRules) {
  const std::string inspectHere = url(server.port(), "/inspect");
  struct Case {
    std::string what;
    int code;
    std::string target;
    std::string method;  // what /inspect must see
    bool bodyKept, credentialsKept;
  } cases[] = {
      {"303 turns a POST into a GET", 303, inspectHere, "GET", false, true},
      {"307 repeats the POST", 307, inspectHere, "POST", true, true},
      {"308 repeats the POST", 308, inspectHere, "POST", true, true},
      {"302 to another host", 302, url(server.port(), "/inspect", "localhost"), "POST", true, false},
      {"301 to another port", 301, url(other.port(), "/inspect"), "POST", true, false},
  };
  // The server asks for the login once; from then on it goes to its origin at once.
  {
    P<CNetRequest> r = new CNetRequest();
    r->setURL(String(url(server.port(), "/login")));
    r->setBasicLogin("ann", "secret");
    ASSERT_FALSE(performRequest(*r).failed);
  }
  for (const auto& c : cases) {
    P<CNetRequest> r = new CNetRequest();
    // The targets have no query of their own, so they go into the "to" parameter unescaped.
    std::string start = url(server.port(), "/redirect/" + std::to_string(c.code)) + "?to=" + c.target;
    r->setURL(String(start));
    r->setHTTPMethod("POST");
    // Twelve bytes in UTF-8, which the check for "body 12" relies on.
    r->setSendDataAsUTF8("twelve bytes");
    r->setBasicLogin("ann", "secret");
    P<CNetHeaders> h = new CNetHeaders();
    h->add("Content-Type", "text/plain");
    h->add("X-Kept", "yes");
    h->add("Cookie", "session=1");
    h->add("Proxy-Authorization", "Basic eA==");
    r->setCustomHTTPHeaders(h);
    Outcome o = performRequest(*r);
    ASSERT_FALSE(o.failed) << c.what << ": " << o.message;
    auto lines = inspect(o);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], c.method) << c.what;
    EXPECT_TRUE(has(lines, "X-Kept: yes")) << c.what;
    EXPECT_EQ(has(lines, "body 12"), c.bodyKept) << c.what;
    EXPECT_EQ(has(lines, "Content-Length:"), c.bodyKept) << c.what;
    EXPECT_EQ(has(lines, "Content-Type:"), c.bodyKept) << c.what;
    for (const char* credential : {"Authorization: Basic YW5uOnNlY3JldA==", "Cookie:", "Proxy-Authorization:"})
      EXPECT_EQ(has(lines, credential), c.credentialsKept) << c.what << ": " << credential;
    // Following a redirect must leave the request's own URL as it was set.
    EXPECT_EQ(r->getURL(), String(start)) << c.what;
  }
}

TEST_F(Redirects, LoopsAndBadTargetsFail) {
  P<CNetRequest> r = new CNetRequest();
  r->setURL(String(url(server.port(), "/loop")));
  Outcome o = performRequest(*r);
  EXPECT_TRUE(o.failed);
  EXPECT_EQ(o.message, "Too many redirects: more than 10 in one run");

  // Ten redirects are fine.
  std::string target = url(server.port(), "/status/200?body=arrived");
  // Wraps the target from the inside out, so ten rounds put ten redirects before /status/200,
  // exactly the limit named in the message above. The percent sign is escaped as well, since each
  // hop takes off one layer: the innermost '?' is %3F after the first round and %253F after the
  // second.
  for (int i = 0; i < 10; ++i) {
    std::string escaped;
    for (char ch : target) escaped += ch == '?' ? "%3F" : ch == '&' ? "%26" : ch == '=' ? "%3D" : ch == '%' ? "%25" : std::string(1, ch);
    target = url(server.port(), "/redirect/302?to=") + escaped;
  }
  r->setURL(String(target));
  o = performRequest(*r);
  EXPECT_FALSE(o.failed) << o.message;
  EXPECT_EQ(o.body, "arrived");
}
