/*
 * Drives the WinHTTP request layer directly against local servers and checks its states,
 * completions, error codes and the bytes it sends. Simple cases let LayerDriver run a whole
 * exchange. The others open a request and make the calls themselves, in the order send, receive,
 * query, read, and take each completion from the driver's recorder. Scripted servers give
 * well-formed answers; raw ones reset, hang, cut off or record. The later tests keep a write and a
 * receive pending together, end them by dispose or by a connection error, and check that no
 * callback or reference is left behind.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "LayerDriver.h"
#include "strxtest/RunTool.h"
#include "basq/Log.h"
#include "netloom/HTTPUtils.h"
#include "netloom/WinHttp.h"

using basq::String;
using namespace netloom;
using namespace netloomtest;
using strxtest::ServerProcess;

namespace {

class WinHttpLayer : public ::testing::Test {
 protected:
  // The order matters: the driver needs the port of a running server, and destruction goes the
  // other way, driver first.
  OwnMachineRoot root;
  ServerProcess server{{"python3", "servers/scripted_server.py"}};
  LayerDriver driver{server.port()};
};

// The text expected from /gzip for the same number of lines.
std::string lines(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "line " + std::to_string(i) + "\n";
  return s;
}

}  // namespace

TEST_F(WinHttpLayer, AnswersWithStatusReasonHeadersAndBody) {
  struct Case {
    std::string path;
    int status;
    std::string reason, body, contentType;
  } cases[] = {
      {"/status/200?body=hello&type=text/plain", 200, "OK", "hello", "text/plain"},
      {"/status/204", 204, "No Content", "", "<none>"},
      {"/status/404?type=text/html&body=%3Chtml%3E%3Ch1%3EMissing%3C/h1%3E%3C/html%3E", 404, "Not Found",
       "<html><h1>Missing</h1></html>", "text/html"},
      {"/status/500?reason=", 500, "", "", "<none>"},
  };
  for (const auto& c : cases) {
    Exchange x = driver.run("GET", c.path);
    ASSERT_EQ(x.error, 0) << c.path << " " << x.func;
    EXPECT_EQ(x.status, c.status) << c.path;
    EXPECT_EQ(x.reason, c.reason) << c.path;
    EXPECT_EQ(x.body, c.body) << c.path;
    EXPECT_EQ(x.header("Content-Type"), c.contentType) << c.path;
    EXPECT_EQ(x.header("X-Empty"), "") << c.path;
  }
}

// Walks through an upload that waits for "100 Continue": the head is sent, the receive starts, the
// interim answer arrives, and then the body is written while the receive is still open.
TEST_F(WinHttpLayer, IntermediateResponseThenTheBody) {
  auto r = driver.open("POST", "/continue");
  r->addRequestHeaders({{"Expect", "100-continue"}, {"Content-Length", "1000"}});
  auto& rec = driver.rec;
  r->sendRequest(1000, rec.completion("send"));
  ASSERT_EQ(rec.next()->what, "send");
  EXPECT_EQ(r->getState(), WinHttpRequest::RequestSent);
  r->receiveResponse(rec.completion("headers"), rec.interim());
  auto interim = rec.next();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->what, "interim");
  // For an interim event the count carries the status code.
  EXPECT_EQ(interim->count, 100u);
  std::string body(1000, 'b');
  r->writeData(body.data(), 1000, rec.completion("write"));
  std::vector<std::string> order;
  for (int i = 0; i < 2; ++i) {
    auto e = rec.next();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->error, 0) << e->what;
    order.push_back(e->what);
  }
  // The write has to complete before the final answer's headers are reported.
  EXPECT_EQ(order, (std::vector<std::string>{"write", "headers"}));
  EXPECT_EQ(r->getStatusCode(), 200);
  EXPECT_EQ(r->getPendingCallbackCount(), 0);
  r->dispose();
}

// The server answers after 65536 of 16777216 bytes, so the answer arrives while most of the write
// is outstanding. The receive must finish normally, and the write's callback must not run.
TEST_F(WinHttpLayer, FinalAnswerWhileAWriteIsPendingFinishesTheReceiveAndNotTheWrite) {
  // Capturing starts before the request so that the message logged for the late write is not
  // missed.
  basq::P<basq::CLogCapture> log = new basq::CLogCapture();
  const size_t size = 16 << 20;
  auto r = driver.open("POST", "/reject/413?after=65536");
  r->addRequestHeaders({{"Expect", "100-continue"}, {"Content-Length", String(std::to_string(size))}});
  auto& rec = driver.rec;
  r->sendRequest(size, rec.completion("send"));
  ASSERT_EQ(rec.next()->what, "send");
  r->receiveResponse(rec.completion("headers"), rec.interim());
  std::string body(size, 'x');
  r->writeData(body.data(), static_cast<uint32_t>(size), rec.completion("write"));
  // The first event has to be the headers; a "write" here would mean that the abandoned write was
  // reported.
  auto e = rec.next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->what, "headers");
  EXPECT_EQ(e->error, 0);
  EXPECT_EQ(r->getStatusCode(), 413);
  ASSERT_TRUE(waitForNoPendingCallbacks(*r));
  // When the write ends, the state has already moved on. The layer logs this, and the state
  // checked next stays ResponseReady.
  EXPECT_TRUE(log->contains("Internal error: WinHttpRequest is in invalid state. Expected: 3, actual: 6"));
  EXPECT_EQ(r->getState(), WinHttpRequest::ResponseReady);

  // The response must still be readable after the abandoned write: the query tells how many bytes
  // are there, and the read fetches that many.
  r->queryDataAvailable(rec.counting("query"));
  auto q = rec.next();
  ASSERT_TRUE(q);
  EXPECT_EQ(q->what, "query");
  std::string got(q->count, '\0');
  r->readData(got.data(), static_cast<uint32_t>(got.size()), rec.counting("read"));
  auto rd = rec.next();
  ASSERT_TRUE(rd);
  EXPECT_EQ(got.substr(0, rd->count), "too large");
  r->dispose();
  // An empty recorder shows that the write was not reported later either, not even by dispose.
  EXPECT_EQ(rec.pendingCount(), 0u) << "the write's completion ran";
}

TEST_F(WinHttpLayer, BodySlowerThanTheReceiveTimeoutFailsWithTimeout) {
  driver.setReceiveTimeout(500);
  Exchange x = driver.run("GET", "/slow?delay=3&length=10");
  EXPECT_EQ(x.error, 12002);
  // The failing call is the one that waits for body data, so the head had arrived in time.
  EXPECT_EQ(x.func, "WinHttpQueryDataAvailable");
}

TEST_F(WinHttpLayer, GzipBodyComesDecodedWithoutItsEncodedLength) {
  Exchange x = driver.run("GET", "/gzip?lines=50000");
  ASSERT_EQ(x.error, 0);
  EXPECT_EQ(x.status, 200);
  EXPECT_EQ(x.body, lines(50000));
  // The length sent by the server counts compressed bytes and would not fit the decoded body, so
  // it must be gone along with the encoding.
  EXPECT_EQ(x.header("Content-Length"), "<none>");
  EXPECT_EQ(x.header("Content-Encoding"), "<none>");
  EXPECT_EQ(x.header("Content-Type"), "text/plain");
}

TEST_F(WinHttpLayer, OversizedResponseHeadersFail) {
  // 60 passes and 70 fails, which puts the two cases on either side of WinHTTP's default limit of
  // 64 KB for response headers.
  EXPECT_EQ(driver.run("GET", "/bigheaders?kb=60").error, 0);
  Exchange x = driver.run("GET", "/bigheaders?kb=70");
  EXPECT_EQ(x.error, 12182);
  EXPECT_EQ(x.func, "WinHttpReceiveResponse");
}

TEST_F(WinHttpLayer, EchoesALargeBodyWrittenInPieces) {
  std::string body;
  // The pattern starts 0, 138, 25 and repeats after 251 bytes. As 251 is prime, pieces whose size
  // is a power of two never line up with it, so a lost or swapped piece changes the body.
  for (size_t i = 0; body.size() < (3u << 20); ++i) body += static_cast<char>(i * 7919 % 251);
  Exchange x = driver.run("PUT", "/echo", body, {{"Content-Length", String(std::to_string(body.size()))}});
  ASSERT_EQ(x.error, 0);
  EXPECT_EQ(x.status, 200);
  EXPECT_EQ(x.body, body);
}

TEST_F(WinHttpLayer, StatesRefusedAndHeadersQueried) {
  auto r = driver.open("GET", "/status/200?body=abc");
  r->addRequestHeader("X-Never-Added", "");  // removing what is not there is fine
  auto& rec = driver.rec;
  r->sendRequest(0, rec.completion("send"));
  ASSERT_EQ(rec.next()->error, 0);
  r->receiveResponse(rec.completion("headers"), {});
  ASSERT_EQ(rec.next()->error, 0);

  // Reading before asking what is available is refused at once.
  r->readData(nullptr, 0, rec.counting("read"));
  // Waits for nothing: the refusal must have been reported by the time readData returned.
  auto e = rec.next(0);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->what, "read");
  EXPECT_EQ(e->error, -1);
  EXPECT_EQ(e->func, "WinHttpReadData");
  // A refused call must leave the request usable, with its state unchanged and no callback
  // outstanding.
  EXPECT_EQ(r->getState(), WinHttpRequest::ResponseReady);
  EXPECT_EQ(r->getPendingCallbackCount(), 0);

  EXPECT_EQ(r->queryHeader(winhttp::WINHTTP_QUERY_CUSTOM, u"X-Empty"), "");
  try {
    r->queryHeader(winhttp::WINHTTP_QUERY_CUSTOM, u"X-Missing");
    ADD_FAILURE() << "a missing header was found";
  } catch (const basq::CError& err) {
    EXPECT_EQ(err.getDomain(), "sys");
    EXPECT_EQ(err.getCode(), 12150);
    EXPECT_EQ(err.getProp("func"), "WinHttpQueryHeaders");
  }
  String raw = r->queryHeader(winhttp::WINHTTP_QUERY_RAW_HEADERS_CRLF, nullptr);
  EXPECT_TRUE(raw.startsWith("HTTP/1.")) << raw.toUTF8();
  EXPECT_EQ(getStatusCodeFromHTTPStatusLine(raw.left(raw.find(u"\r\n"))), 200);
  // Timeouts can no longer be changed once the request was sent.
  EXPECT_THROW(r->setTimeouts(1, 1, 1, 1), basq::CError);

  r->dispose();
  // A second dispose must do nothing and report nothing.
  r->dispose();
  EXPECT_EQ(rec.pendingCount(), 0u);
}

TEST_F(WinHttpLayer, HeaderValuesCannotAddLines) {
  auto r = driver.open("GET", "/status/200");
  // A line feed or a carriage return alone is refused like the pair, since a server may take
  // either for the end of a line.
  for (const char16_t* value : {u"a\r\nX-Injected: 1", u"a\nb", u"a\rb"}) {
    try {
      r->addRequestHeader("X-Bad", String(value));
      ADD_FAILURE() << "accepted a line break";
    } catch (const basq::CError& e) {
      EXPECT_EQ(e.getCode(), 12153);
      EXPECT_EQ(e.getProp("headerName"), "X-Bad");
      EXPECT_EQ(e.getProp("func"), "WinHttpAddRequestHeaders");
    }
  }
  // Built in steps because a string made from a literal would end at the NUL.
  String withNul(u"a");
  withNul += u'\0';
  withNul += u"b";
  EXPECT_THROW(r->addRequestHeader("X-Bad", withNul), basq::CError);
  // A space is not allowed in a header name.
  EXPECT_THROW(r->addRequestHeader("X Bad", "v"), basq::CError);
  r->dispose();
}

// The constructor itself has to throw, so a request without a handle never exists. The error's
// properties name the action and the option that failed.
TEST(WinHttpLayerErrors, NullHandleFailsAtTheFirstOption) {
  try {
    WinHttpRequest r(nullptr, basq::CURI("http://127.0.0.1/"), "GET");
    ADD_FAILURE() << "constructed over a null handle";
  } catch (const basq::CError& e) {
    EXPECT_EQ(e.getDomain(), "sys");
    EXPECT_EQ(e.getCode(), 6);
    EXPECT_EQ(e.getMessage(), "The handle is invalid");
    EXPECT_EQ(e.getProp("action"), "WinHttpObject::setOption");
    EXPECT_EQ(e.getProp("option"), "45");
    EXPECT_FALSE(e.hasProp("fsProblem"));
  }
}

TEST(WinHttpLayerErrors, ClosedPortAndResetConnection) {
  OwnMachineRoot root;
  // Held to the end of the test, while the closed driver uses its port.
  const strxtest::ClosedLocalPort refusing;
  int closedPort = refusing.port();
  LayerDriver closed(closedPort);
  Exchange x = closed.run("GET", "/");
  EXPECT_EQ(x.error, 12029);
  // A refused connection fails in the send. The resets and closes below come after the connection
  // was made, so they show up in the receive.
  EXPECT_EQ(x.func, "WinHttpSendRequest");

  ServerProcess resetter({"python3", "servers/raw_server.py", "reset"});
  LayerDriver reset(resetter.port());
  x = reset.run("GET", "/");
  EXPECT_EQ(x.error, 12030);
  EXPECT_EQ(x.func, "WinHttpReceiveResponse");

  // A peer that reads the request and closes without a word drops the
  // connection as well.
  ServerProcess closer({"python3", "servers/raw_server.py", "head", root.dir().path().string()});
  LayerDriver closed2(closer.port());
  for (const char* method : {"GET", "PUT"}) {
    x = closed2.run(method, "/", method == std::string("PUT") ? "body" : "");
    EXPECT_EQ(x.error, 12030) << method;
    EXPECT_EQ(x.func, "WinHttpReceiveResponse") << method;
  }

  // An answer that breaks off inside its head is a lost connection too,
  // whatever the method; a whole head that is no HTTP one is a bad answer.
  const struct {
    const char* mode;
    uint32_t error;
  } heads[] = {{"headcut", 12030}, {"badhead", 12152}};
  for (const auto& h : heads) {
    ServerProcess peer({"python3", "servers/raw_server.py", h.mode});
    LayerDriver driver(peer.port());
    for (const char* method : {"GET", "POST", "PATCH"}) {
      x = driver.run(method, "/", method == std::string("GET") ? "" : "{}");
      EXPECT_EQ(x.error, h.error) << h.mode << " " << method;
      EXPECT_EQ(x.func, "WinHttpReceiveResponse") << h.mode << " " << method;
    }
  }

  // A kept connection the peer closes after the next request's head: a
  // request of a safe method is sent again on a new connection by the
  // client itself; any other reports the connection dropped, which the
  // callers retry knowing that the server may have done it (a move sent
  // again unseen met its own done move and failed).
  const struct {
    const char* method;
    const char* body;
    uint32_t second;
  } cases[] = {{"PUT", "body", 12030}, {"GET", "", 0},       {"POST", "form", 12030}, {"PROPFIND", "", 0},
               {"MOVE", "", 12030},    {"MKCOL", "", 12030}, {"DELETE", "", 12030}};
  for (const auto& c : cases) {
    // Each method gets a new server and driver, so its first run opens the connection and its
    // second meets the one that was kept.
    ServerProcess once({"python3", "servers/raw_server.py", "once"});
    LayerDriver reused(once.port());
    x = reused.run(c.method, "/", c.body);
    EXPECT_EQ(x.error, 0) << c.method;
    // Here the peer closes after the head. GET and PROPFIND expect 0 because the client repeats
    // them; the others expect 12030.
    x = reused.run(c.method, "/", c.body);
    EXPECT_EQ(x.error, c.second) << c.method << " " << x.func;
    if (c.second) {
      EXPECT_EQ(x.func, "WinHttpReceiveResponse") << c.method;
    } else {
      EXPECT_EQ(x.body, "ok");
    }
  }
}

TEST(WinHttpLayerWire, SendsOnlyOurHeadersHostAndFraming) {
  OwnMachineRoot root;
  ServerProcess recorder({"python3", "servers/raw_server.py", "record", root.dir().path().string()});
  LayerDriver driver(recorder.port());
  // The port belongs in the Host header because it is not the default one for http.
  std::string host = "Host: 127.0.0.1:" + std::to_string(recorder.port()) + "\r\n";
  // The session asks for decoded bodies, so Accept-Encoding goes along.
  const std::string encoding = "Accept-Encoding: gzip, deflate\r\n";

  Exchange x = driver.run("POST", "/in?q=a%20b", "abc", {{"X-A", "1"}, {"Content-Length", "3"}});
  ASSERT_EQ(x.error, 0);
  EXPECT_EQ(x.body, "ok");
  auto recorded = [&] {
    std::string line = recorder.readLine();
    EXPECT_EQ(line.rfind("REQUEST ", 0), 0u);
    return strxtest::readFile(line.substr(8));
  };
  // Comparing the whole request also catches a header added by the client, such as a User-Agent,
  // and a changed order.
  EXPECT_EQ(recorded(), "POST /in?q=a%20b HTTP/1.1\r\n" + host + encoding + "X-A: 1\r\nContent-Length: 3\r\n\r\nabc");

  x = driver.run("GET", "/x");
  ASSERT_EQ(x.error, 0);
  EXPECT_EQ(recorded(), "GET /x HTTP/1.1\r\n" + host + encoding + "\r\n");

  x = driver.run("PUT", "/big", std::string(2 << 20, 'p'), {{"Content-Length", String(std::to_string(2 << 20))}});
  ASSERT_EQ(x.error, 0);
  std::string put = recorded();
  // Only the head is compared as text. The body is checked by its length alone: the full size less
  // the head and the four bytes of the blank line.
  EXPECT_EQ(put.substr(0, put.find("\r\n\r\n") + 4),
            "PUT /big HTTP/1.1\r\n" + host + encoding + "Content-Length: 2097152\r\n\r\n");
  EXPECT_EQ(put.size() - put.find("\r\n\r\n") - 4, 2u << 20);
}

namespace {

// A body far larger than the socket buffers, written while the response is
// awaited, to a server that does not read it: both operations stay pending.
basq::P<WinHttpRequest> writeWhileReceiving(LayerDriver& driver, const std::string& body) {
  // The receive starts before the write so that both are open at once. Only a pointer into the
  // body is handed on, and the callers keep the string until their test ends.
  auto r = driver.open("POST", "/x");
  r->addRequestHeaders({{"Expect", "100-continue"}, {"Content-Length", String(std::to_string(body.size()))}});
  auto& rec = driver.rec;
  r->sendRequest(body.size(), rec.completion("send"));
  auto sent = rec.next();
  // An ASSERT cannot be used here, as it returns without a value and this function returns the
  // request.
  EXPECT_TRUE(sent && sent->what == "send" && sent->error == 0);
  r->receiveResponse(rec.completion("headers"), rec.interim());
  r->writeData(body.data(), static_cast<uint32_t>(body.size()), rec.completion("write"));
  return r;
}

// The next two completions: both with the error, the write's first.
void expectBothEnded(Recorder& rec, int64_t error, const std::string& func) {
  std::vector<std::string> got;
  for (int i = 0; i < 2; ++i) {
    auto e = rec.next();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->error, error);
    if (!func.empty()) {
      EXPECT_EQ(e->func, func);
    }
    got.push_back(e->what);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"write", "headers"}));
}

}  // namespace

TEST(WinHttpLayerWire, BodiesOf4GiBAndMoreAnnounceTheirWholeLength) {
  OwnMachineRoot root;
  ServerProcess recorder({"python3", "servers/raw_server.py", "head", root.dir().path().string()});
  LayerDriver driver(recorder.port());
  // The lengths are 4294967301 and 21474836481. Cut to 32 bits they would be announced as 5 and 1.
  for (uint64_t total : {(1ull << 32) + 5, (5ull << 32) + 1}) {
    auto r = driver.open("PUT", "/huge");
    // No body is written: the server records the head alone, so the announced length can be
    // checked without sending gigabytes.
    r->sendRequest(total, driver.rec.completion("send"));
    std::string line = recorder.readLine();
    ASSERT_EQ(line.rfind("REQUEST ", 0), 0u);
    std::string head = strxtest::readFile(line.substr(8));
    EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(total) + "\r\n"), std::string::npos) << head;
    r->dispose();
    // Takes the send's completion out of the recorder, which both rounds share; left there, it
    // would be the first event of the next round.
    ASSERT_TRUE(driver.rec.next());
  }
}

TEST(WinHttpLayerPending, DisposeEndsBothPendingOperations) {
  OwnMachineRoot root;
  ServerProcess hang({"python3", "servers/raw_server.py", "hang"});
  LayerDriver driver(hang.port());
  std::string body(64 << 20, 'h');
  auto r = writeWhileReceiving(driver, body);
  // Gives both operations time to get stuck, so that dispose meets two pending ones.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(r->getPendingCallbackCount(), 2);
  r->dispose();
  // Both callbacks must still run, with the cancellation error and dispose named as the source.
  expectBothEnded(driver.rec, 12017, "WinHttpRequest::dispose");
  // The transport's cancellation drops the request's references to itself.
  EXPECT_TRUE(waitForNoPendingCallbacks(*r));
  EXPECT_TRUE(waitForLastReference(*r));
}

TEST(WinHttpLayerPending, RequestErrorEndsTheWriteAndTheReceive) {
  OwnMachineRoot root;
  ServerProcess server({"python3", "servers/raw_server.py", "hangreset"});
  LayerDriver driver(server.port());
  std::string body(64 << 20, 'h');
  auto r = writeWhileReceiving(driver, body);
  // The peer's reset ends both operations. Which call is named as failing is left open, so func is
  // empty.
  expectBothEnded(driver.rec, 12030, "");
  EXPECT_EQ(r->getPendingCallbackCount(), 0);
  EXPECT_EQ(r->getState(), WinHttpRequest::Failed);
  r->dispose();
}

// The server sends two interim answers but the recorder may see just one; the second must be
// swallowed without disturbing the write or the final answer.
TEST(WinHttpLayerPending, SecondIntermediateResponseCallsNothing) {
  OwnMachineRoot root;
  ServerProcess server({"python3", "servers/raw_server.py", "interim2"});
  LayerDriver driver(server.port());
  auto r = driver.open("POST", "/x");
  r->addRequestHeaders({{"Expect", "100-continue"}, {"Content-Length", "4"}});
  auto& rec = driver.rec;
  r->sendRequest(4, rec.completion("send"));
  ASSERT_EQ(rec.next()->what, "send");
  r->receiveResponse(rec.completion("headers"), rec.interim());
  auto interim = rec.next();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->what, "interim");
  r->writeData("body", 4, rec.completion("write"));
  std::vector<std::string> got;
  for (int i = 0; i < 2; ++i) got.push_back(rec.next()->what);
  // Sorted because either operation may finish first here.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"headers", "write"}));
  EXPECT_EQ(r->getPendingCallbackCount(), 0);
  EXPECT_EQ(rec.pendingCount(), 0u);
  r->dispose();
}

// Disposes each request from a second thread at a random moment, while the first thread sends and
// receives. Nothing may crash, and no callback or reference may stay behind.
TEST_F(WinHttpLayer, DisposesRacingCompletions) {
  std::mt19937 random(12345);
  std::atomic<int> completions{0};
  std::vector<basq::P<WinHttpRequest>> requests;
  for (int i = 0; i < 1000; ++i) {
    auto r = driver.open("GET", "/status/200?body=race");
    auto count = [&](const basq::CError*) { ++completions; };
    // From 0 to 2999 microseconds, so that dispose can fall before, between or after the two
    // calls.
    int delayMicros = static_cast<int>(random() % 3000);
    // The thread captures its own pointer by value, which keeps the request alive until dispose
    // has returned.
    std::thread disposer([r, delayMicros] {
      std::this_thread::sleep_for(std::chrono::microseconds(delayMicros));
      r->dispose();
    });
    r->sendRequest(0, count);
    r->receiveResponse(count, {});
    disposer.join();
    requests.push_back(r);
  }
  for (auto& r : requests) EXPECT_TRUE(waitForNoPendingCallbacks(*r));
  // Goes through the vector by reference, since a copied pointer would itself count as one more
  // reference.
  for (auto& r : requests) EXPECT_TRUE(waitForLastReference(*r));
  // Two callbacks for each of 1000 requests at most; a higher total would mean that one ran twice.
  EXPECT_LE(completions.load(), 2000);
}
