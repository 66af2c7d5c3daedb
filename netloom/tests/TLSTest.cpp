/*
 * Checks which TLS servers the HTTP layer accepts, using a local nginx and a machine root that
 * belongs to the test. trust writes the CA file's path into winhttp.ini under that root, and the
 * tests do this before they create the LayerDriver. The requests then either succeed or report the
 * error code and the call that failed.
 */
#include <gtest/gtest.h>

#include "LayerDriver.h"
#include "strxtest/NginxServer.h"
#include "netloom/HTTPUtils.h"

using basq::String;
using namespace netloom;
using namespace netloomtest;
using strxtest::NginxServer;

namespace {

class TLS : public ::testing::Test {
 protected:
  void SetUp() override { nginx.addFile("hello.txt", "hello over TLS\n"); }
  void trust(const std::string& caFile) {
    strxtest::writeFile(root.dir().file("winhttp.ini"), "[tls]\ncaFile=" + caFile + "\n");
  }
  OwnMachineRoot root;
  NginxServer nginx;
};

}  // namespace

TEST_F(TLS, UnknownRootIsRefused) {
  // No trust call came before, so nothing in the test's root vouches for the server's certificate.
  LayerDriver driver(nginx.tlsPort, "127.0.0.1", true);
  Exchange x = driver.run("GET", "/hello.txt");
  EXPECT_EQ(x.error, 12175);
  EXPECT_EQ(x.func, "WinHttpSendRequest");
}

TEST_F(TLS, ConfiguredRootGivesHTTP2) {
  trust(nginx.caFile());
  LayerDriver driver(nginx.tlsPort, "127.0.0.1", true);
  auto r = driver.open("GET", "/hello.txt");
  r->sendRequest(0, driver.rec.completion("send"));
  ASSERT_EQ(driver.rec.next()->error, 0) << nginx.log();
  r->receiveResponse(driver.rec.completion("headers"), {});
  ASSERT_EQ(driver.rec.next()->error, 0);
  String raw = r->queryHeader(winhttp::WINHTTP_QUERY_RAW_HEADERS_CRLF, nullptr);
  String statusLine = raw.left(raw.find(u"\r\n"));
  // HTTP/2 has no reason phrase, so nothing may follow the code.
  EXPECT_EQ(statusLine.trim(), "HTTP/2 200");
  int32_t code = 0;
  // Starts as "?" so that the empty string expected below proves that the parser set it.
  String info = "?";
  parseHTTPStatusLine(statusLine, code, info);
  EXPECT_EQ(code, 200);
  EXPECT_EQ(info, "");
  EXPECT_EQ(r->getStatusCode(), 200);
  r->dispose();

  Exchange x = driver.run("GET", "/hello.txt");
  ASSERT_EQ(x.error, 0);
  EXPECT_EQ(x.body, "hello over TLS\n");
}

TEST_F(TLS, CertificateForAnotherNameIsRefused) {
  // The root that goes with this certificate is configured, which leaves the name as the ground
  // for refusal.
  trust(nginx.caFile("other"));
  LayerDriver driver(nginx.otherNamePort, "127.0.0.1", true);
  Exchange x = driver.run("GET", "/hello.txt");
  EXPECT_EQ(x.error, 12175);
}

TEST_F(TLS, MissingRootFileIsRefused) {
  // A configured file that does not exist must end in a refusal, not in a connection made without
  // the check.
  trust(root.dir().file("no-such.crt"));
  LayerDriver driver(nginx.tlsPort, "127.0.0.1", true);
  EXPECT_EQ(driver.run("GET", "/hello.txt").error, 12175);
}

// A handshake the peer breaks off, closing or resetting the connection, is
// a dropped connection, which the callers retry: no certificate or
// protocol was refused (a run failed as "not accepted" on a network blip).
TEST_F(TLS, AHandshakeThePeerBrokeOffIsADroppedConnection) {
  for (const char* mode : {"greetclose", "greetreset"}) {
    strxtest::ServerProcess peer({"python3", "servers/raw_server.py", mode});
    LayerDriver driver(peer.port(), "127.0.0.1", true);
    Exchange x = driver.run("GET", "/hello.txt");
    EXPECT_EQ(x.error, 12030) << mode;
    EXPECT_EQ(x.func, "WinHttpSendRequest") << mode;
  }
}
