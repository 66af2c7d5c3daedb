#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "RequestHelpers.h"
#include "basq/Log.h"
#include "netloom/NetRequest.h"
#include "strxtest/WaitFor.h"

using basq::P;
using basq::String;
using namespace netloom;
using namespace netloomtest;
using strxtest::ServerProcess;

namespace {

class CountingListener : public basq::CBase, public CNetRequest::IDoneListener {
 public:
  void onRequestDone(CNetRequest*, const basq::CError* error) override {
    ++calls;
    lastFailed = error != nullptr;
  }
  std::atomic<int> calls{0};
  bool lastFailed = false;
};

// A source whose length it does not know.
class UnknownLengthSource : public basq::CBase, public CNetRequest::IDataSource {
 public:
  int32_t read(void*, int32_t, const basq::TMap<String, String>&) override { return 0; }
  int64_t getLength() override { return -1; }
  void seek(int64_t) override {}
  int64_t getPosition() override { return 0; }
};

// Bytes i * 7 mod 251 up to a total that it does not tell.
class PatternSource : public basq::CBase, public CNetRequest::IDataSource {
 public:
  explicit PatternSource(int64_t total) : m_total(total) {}
  static unsigned char at(int64_t i) { return static_cast<unsigned char>(i * 7 % 251); }
  static std::string bytes(int64_t from, int64_t count) {
    std::string s;
    for (int64_t i = from; i < from + count; ++i) s += static_cast<char>(at(i));
    return s;
  }
  int32_t read(void* buffer, int32_t size, const basq::TMap<String, String>&) override {
    const auto n = static_cast<int32_t>(std::min<int64_t>(size, m_total - m_position));
    auto* out = static_cast<unsigned char*>(buffer);
    for (int32_t i = 0; i < n; ++i) out[i] = at(m_position + i);
    m_position += n;
    return n;
  }
  int64_t getLength() override { return -1; }
  void seek(int64_t position) override { m_position = position; }
  int64_t getPosition() override { return m_position; }

 private:
  int64_t m_total;
  int64_t m_position = 0;
};

class Requests : public ::testing::Test {
 protected:
  OwnMachineRoot root;
  ServerProcess server{{"python3", "servers/scripted_server.py"}};
  ServerProcess recorder{{"python3", "servers/raw_server.py", "record", root.dir().path().string()}};
  RecordedRequests recorded{recorder};
};

}  // namespace

TEST_F(Requests, ConfigurationAndResults) {
  P<CNetRequest> r = new CNetRequest();
  EXPECT_TRUE(r->usesDefaultReceiveBuffer());
  EXPECT_EQ(r->getState(), CNetRequest::NotStarted);

  r->setURL(String(url(recorder.port(), "/first")));
  r->setHTTPMethod("post");
  r->setSendDataAsUTF8(String(u"a\u00E9b"));
  P<CNetHeaders> headers = new CNetHeaders();
  headers->add("X-Custom", "1");
  r->setCustomHTTPHeaders(headers);
  r->setBasicLogin("ann", "pass word");
  P<CountingListener> listener = new CountingListener();
  r->setDoneListener(listener);
  P<basq::CBase> data = new basq::CBase();
  r->setUserData(data);
  r->checkAsyncResult();  // not done: returns
  Outcome o = performRequest(*r);
  ASSERT_FALSE(o.failed) << o.message;
  EXPECT_EQ(o.body, "ok");
  EXPECT_EQ(listener->calls, 1);
  EXPECT_FALSE(listener->lastFailed);
  EXPECT_TRUE(r->isAsyncDone());
  std::string first = recorded.next();
  EXPECT_EQ(RecordedRequests::requestLine(first), "POST /first HTTP/1.1");
  auto lines = RecordedRequests::headerLines(first);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Content-Length: 4"), lines.end());  // UTF-8 bytes, not characters
  // This server never asked for a login: none goes out.
  EXPECT_EQ(std::find(lines.begin(), lines.end(), "Authorization: Basic YW5uOnBhc3Mgd29yZA=="), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "X-Custom: 1"), lines.end());
  EXPECT_EQ(RecordedRequests::body(first), "a\xC3\xA9" "b");
  EXPECT_EQ(r->getUploadedBytes(), 4);
  EXPECT_EQ(r->getDownloadSize(), 2);
  EXPECT_EQ(r->getDownloadedBytes(), 2);

  // reset keeps the login and the user data and drops the rest.
  r->reset();
  EXPECT_EQ(r->getUserData().get(), data.get());
  EXPECT_FALSE(r->getCustomHTTPHeaders());
  EXPECT_FALSE(r->getSendDataStream());
  r->setURL(String(url(recorder.port(), "/second")));
  o = performRequest(*r);
  ASSERT_FALSE(o.failed) << o.message;
  EXPECT_EQ(listener->calls, 1);
  std::string second = recorded.next();
  EXPECT_EQ(RecordedRequests::requestLine(second), "GET /second HTTP/1.1");
  lines = RecordedRequests::headerLines(second);
  EXPECT_EQ(std::find(lines.begin(), lines.end(), "Authorization: Basic YW5uOnBhc3Mgd29yZA=="), lines.end());
  EXPECT_EQ(std::find(lines.begin(), lines.end(), "X-Custom: 1"), lines.end());

  // A source or stream without a method means PUT; sizes follow the setters.
  P<basq::TBuffer<unsigned char>> ten = new basq::TBuffer<unsigned char>(10);
  r->setSendDataBuffer(ten);
  r->setSendDataStream(r->getSendDataStream());
  P<basq::CBufferStream> stream = new basq::CBufferStream(nullptr, 2.0);
  stream->write("12345678901", 11);
  stream->seek(0);
  r->setSendDataStream(stream);  // the size stays 10, and the run fails on it
  r->setURL(String(url(server.port(), "/echo")));
  o = performRequest(*r);
  EXPECT_TRUE(o.failed);
  r->setSendDataSize(11);
  r->setURL(String(url(recorder.port(), "/second")));
  o = performRequest(*r);
  ASSERT_FALSE(o.failed) << o.message;
  std::string third = recorded.next();
  EXPECT_EQ(RecordedRequests::requestLine(third), "PUT /second HTTP/1.1");
  EXPECT_EQ(RecordedRequests::body(third), "12345678901");
  r->setSendDataSource(new UnknownLengthSource());
  EXPECT_FALSE(r->getSendDataStream());
  r->setSendDataStream(nullptr);
  EXPECT_FALSE(r->getSendDataStream());
}

// A basic login travels readable over http: it goes out only as the answer
// to the server's challenge, and from then on at once to that origin only.
TEST_F(Requests, ABasicLoginGoesOnlyWhereItsServerAskedForOne) {
  auto count = [&] {
    P<CNetRequest> c = new CNetRequest();
    c->setURL(String(url(server.port(), "/count")));
    return std::stoi(performRequest(*c).body);
  };
  auto post = [&](const std::string& where) {
    P<CNetRequest> r = new CNetRequest();
    r->setURL(String(where));
    r->setHTTPMethod("POST");
    r->setSendDataAsUTF8("twelve bytes");
    r->setBasicLogin("ann", "pass word");
    return performRequest(*r);
  };
  const int before = count();
  Outcome o = post(url(server.port(), "/login"));
  ASSERT_FALSE(o.failed) << o.message;
  EXPECT_NE(o.body.find("Authorization: Basic YW5uOnBhc3Mgd29yZA=="), std::string::npos) << o.body;
  EXPECT_NE(o.body.find("body 12"), std::string::npos) << o.body;
  EXPECT_EQ(count() - before, 2) << "the challenge, then the answer with the body again";
  o = post(url(server.port(), "/inspect"));
  EXPECT_NE(o.body.find("Authorization: Basic"), std::string::npos) << "its origin asked before: " << o.body;
  EXPECT_EQ(count() - before, 3);
  // The same server under another host name is another origin.
  o = post(url(server.port(), "/inspect", "localhost"));
  EXPECT_EQ(o.body.find("Authorization"), std::string::npos) << o.body;
  // A 401 to a login sent at once is the answer: no second try.
  P<CNetRequest> r = new CNetRequest();
  r->setURL(String(url(server.port(), "/status/401?header=WWW-Authenticate:Basic")));
  r->setBasicLogin("ann", "wrong");
  const int before401 = count();
  o = performRequest(*r);
  EXPECT_TRUE(o.failed);
  EXPECT_EQ(count() - before401, 1);
}

TEST_F(Requests, SizingAndExpectation) {
  struct Case {
    const char* what;
    const char* method;
    int64_t bodyBytes;  // -2: no body source
    int64_t min100;
    std::vector<std::pair<const char*, const char*>> headers;
    bool unknownLength;
    const char* failure;  // text the error holds, or null
    std::vector<std::string> sent;      // lines that must be there
    std::vector<std::string> notSent;   // header names that must not be
    int64_t sentBody;
  } cases[] = {
      {"100 bytes, no minimum", "POST", 100, -1, {}, false, nullptr, {"Content-Length: 100"}, {"Expect"}, 100},
      {"at the minimum", "POST", 65536, 65536, {}, false, nullptr, {"Content-Length: 65536", "Expect: 100-continue"}, {}, 65536},
      {"below the minimum", "POST", 65535, 65536, {}, false, nullptr, {"Content-Length: 65535"}, {"Expect"}, 65535},
      {"GET with minimum 0", "GET", -2, 0, {}, false, nullptr, {}, {"Expect", "Content-Length"}, 0},
      {"empty PUT with minimum 0", "PUT", 0, 0, {}, false, nullptr, {"Content-Length: 0"}, {"Expect"}, 0},
      {"empty Expect turns it off", "POST", 100, 0, {{"Expect", ""}}, false, nullptr, {"Content-Length: 100"}, {"Expect"}, 100},
      {"Expect with unknown size", "POST", 0, -1, {{"Expect", "100-continue"}}, true,
       "No Content-Length header or send size was specified, but a 'Expect: 100-continue' header is present.", {}, {}, 0},
      {"Expect on an empty body is dropped", "POST", 0, -1, {{"Expect", "100-continue"}}, false, nullptr,
       {"Content-Length: 0"}, {"Expect"}, 0},
      {"GET with Content-Length 5", "GET", -2, -1, {{"Content-Length", "5"}}, false,
       "Content-Length header value does not match length of data to send (header: 5, sendSize: 0", {}, {}, 0},
      {"GET sends no body from a source", "GET", 50, -1, {}, false, nullptr, {}, {"Content-Length", "Expect"}, 0},
      {"unreadable Content-Length", "POST", 3, -1, {{"Content-Length", "three"}}, false,
       "Invalid Content-Length header value: three", {}, {}, 0},
  };
  for (const auto& c : cases) {
    P<CNetRequest> r = new CNetRequest();
    r->setURL(String(url(recorder.port(), "/size")));
    r->setHTTPMethod(c.method);
    r->setMin100ContinueContentLength(c.min100);
    if (c.unknownLength) {
      r->setSendDataSource(new UnknownLengthSource());
    } else if (c.bodyBytes >= 0) {
      P<basq::TBuffer<unsigned char>> body = new basq::TBuffer<unsigned char>(static_cast<size_t>(c.bodyBytes));
      r->setSendDataBuffer(body);
    }
    if (!c.headers.empty()) {
      P<CNetHeaders> h = new CNetHeaders();
      for (const auto& [n, v] : c.headers) h->add(n, v);
      r->setCustomHTTPHeaders(h);
    }
    Outcome o = performRequest(*r);
    if (c.failure) {
      EXPECT_TRUE(o.failed) << c.what;
      EXPECT_EQ(o.message, c.failure) << c.what;
      EXPECT_EQ(o.errorCode, -1) << c.what;
      continue;
    }
    ASSERT_FALSE(o.failed) << c.what << ": " << o.message;
    std::string request = recorded.next();
    auto lines = RecordedRequests::headerLines(request);
    for (const auto& line : c.sent) EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << c.what << ": " << line;
    for (const auto& name : c.notSent)
      for (const auto& line : lines) EXPECT_NE(line.rfind(name + ":", 0), 0u) << c.what << ": " << line;
    EXPECT_EQ(static_cast<int64_t>(RecordedRequests::body(request).size()), c.sentBody) << c.what;
  }
}

TEST_F(Requests, BodiesOfUnknownLengthGoChunkedToTheirEnd) {
  for (int64_t size : {int64_t{0}, int64_t{1}, int64_t{65536}, int64_t{300001}}) {
    P<CNetRequest> r = new CNetRequest();
    r->setURL(String(url(recorder.port(), "/chunked")));
    r->setHTTPMethod("PUT");
    P<PatternSource> source = new PatternSource(size);
    r->setSendDataSource(source);
    Outcome o = performRequest(*r);
    ASSERT_FALSE(o.failed) << size << ": " << o.message;
    std::string request = recorded.next();
    auto lines = RecordedRequests::headerLines(request);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Transfer-Encoding: chunked"), lines.end()) << size;
    for (const auto& line : lines) EXPECT_NE(line.rfind("Content-Length:", 0), 0u) << size << ": " << line;
    EXPECT_EQ(RecordedRequests::body(request), PatternSource::bytes(0, size)) << size;
    EXPECT_EQ(r->getUploadedBytes(), size);
    EXPECT_EQ(r->getUploadSize(), -1);
  }
}

TEST_F(Requests, AnAnswerBeforeTheEndOfAChunkedBodyStopsItsReading) {
  // More than the sockets between the two can hold: the answer comes while
  // most of the body is still in the source.
  const int64_t total = int64_t{64} << 20;
  ServerProcess early({"python3", "servers/raw_server.py", "early"});
  P<CNetRequest> r = new CNetRequest();
  r->setURL(String(url(early.port(), "/early")));
  r->setHTTPMethod("PUT");
  P<PatternSource> source = new PatternSource(total);
  r->setSendDataSource(source);
  Outcome o = performRequest(*r);
  ASSERT_FALSE(o.failed) << o.message;
  EXPECT_EQ(o.code, 201);
  EXPECT_LT(source->getPosition(), total);
  EXPECT_LE(r->getUploadedBytes(), source->getPosition());
}

TEST_F(Requests, AWindowOfASourceIsABodyOfItsOwn) {
  std::string text;
  for (int i = 0; i < 100; ++i) text += static_cast<char>('A' + i % 26);
  auto streamSource = [&] {
    P<basq::TBuffer<unsigned char>> b =
        new basq::TBuffer<unsigned char>(reinterpret_cast<const unsigned char*>(text.data()), text.size());
    return P<CNetRequest::CStreamDataSource>(new CNetRequest::CStreamDataSource(new basq::CBufferStream(b)));
  };
  P<CNetRequest::CStreamDataSource> inner = streamSource();
  P<CNetRequest::CSubDataSource> window = new CNetRequest::CSubDataSource(inner, 20, 30);
  EXPECT_EQ(inner->getPosition(), 20);
  EXPECT_EQ(window->getLength(), 30);
  EXPECT_EQ(window->getPosition(), 0);
  char buf[100];
  basq::TMap<String, String> none;
  ASSERT_EQ(window->read(buf, 100, none), 30);
  EXPECT_EQ(std::string(buf, 30), text.substr(20, 30));
  EXPECT_EQ(window->read(buf, 100, none), 0);
  EXPECT_EQ(window->getPosition(), 30);
  window->seek(5);
  EXPECT_EQ(inner->getPosition(), 25);
  ASSERT_EQ(window->read(buf, 10, none), 10);
  EXPECT_EQ(std::string(buf, 10), text.substr(25, 10));
  // A window at the very end, and one running past the end of its source.
  P<CNetRequest::CSubDataSource> tail = new CNetRequest::CSubDataSource(inner, 90, 10);
  EXPECT_EQ(tail->read(buf, 100, none), 10);
  EXPECT_EQ(std::string(buf, 10), text.substr(90));
  P<CNetRequest::CSubDataSource> past = new CNetRequest::CSubDataSource(streamSource(), 95, 10);
  EXPECT_EQ(past->read(buf, 100, none), 5);

  // Sent as the body of a request: exactly the window goes out, each time.
  P<CNetRequest> r = new CNetRequest();
  r->setURL(String(url(recorder.port(), "/window")));
  r->setHTTPMethod("POST");
  r->setSendDataSource(new CNetRequest::CSubDataSource(streamSource(), 40, 25));
  for (int round = 0; round < 2; ++round) {
    Outcome o = performRequest(*r);
    ASSERT_FALSE(o.failed) << o.message;
    std::string request = recorded.next();
    auto lines = RecordedRequests::headerLines(request);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Content-Length: 25"), lines.end());
    EXPECT_EQ(RecordedRequests::body(request), text.substr(40, 25)) << round;
  }
}

TEST_F(Requests, StatusesAndTheirErrors) {
  struct Case {
    std::string path;
    bool sinkOfOurOwn;
    int32_t code;
    bool failed;
    std::string message, serverMessage, body;
  } cases[] = {
      {"/status/200?body=fine", false, 200, false, "", "", "fine"},
      {"/status/204", false, 204, false, "", "", ""},
      {"/status/404?type=text/html&body=%3Ch1%3EGone%3C/h1%3E", false, 404, true,
       "The server returned an error (http 404 Not Found)", "Gone", "<h1>Gone</h1>"},
      {"/status/404?type=text/html&body=%3Ch1%3EGone%3C/h1%3E", true, 404, true,
       "The server returned an error (http 404 Not Found)", "", ""},
      {"/status/500?reason=", false, 500, true, "The server returned an error (http 500 )", "", ""},
      {"/status/503?body=busy", false, 503, true, "The server returned an error (http 503 Service Unavailable)", "busy",
       "busy"},
      {"/redirect/302", false, 302, true, "Received redirect but location header is missing.", "", "moved"},
      {"/redirect/301?to=/status/200", false, 0, true, "Unsupported URI scheme passed to CNetRequest: ", "", ""},
  };
  for (const auto& c : cases) {
    P<CNetRequest> r = new CNetRequest();
    r->setURL(String(url(server.port(), c.path)));
    P<basq::CBufferStream> own = new basq::CBufferStream(nullptr, 2.0);
    if (c.sinkOfOurOwn) r->setReceiveDataStream(own);
    Outcome o = performRequest(*r);
    EXPECT_EQ(o.failed, c.failed) << c.path;
    EXPECT_EQ(o.code, c.code) << c.path;
    EXPECT_EQ(o.message, c.message) << c.path;
    EXPECT_EQ(o.serverMessage, c.serverMessage) << c.path;
    EXPECT_EQ(o.body, c.body) << c.path;
    if (c.code >= 400) {
      EXPECT_EQ(o.domain, "http");
      EXPECT_EQ(o.errorCode, c.code);
    }
    if (c.sinkOfOurOwn) {
      EXPECT_EQ(bufferText(own->getBuffer()), "<h1>Gone</h1>");
    }
  }
}

TEST_F(Requests, BodyLimitsAndMissingSink) {
  P<CNetRequest> r = new CNetRequest();
  r->setURL(String(url(server.port(), "/gzip?lines=100000")));  // 1.1 MB decoded
  r->setDefaultReceiveBufferLimit(1 << 20);
  Outcome o = performRequest(*r);
  EXPECT_TRUE(o.failed);
  EXPECT_NE(o.message.find("larger than the default receive buffer takes (1048576 bytes)"), std::string::npos) << o.message;

  P<basq::CBufferStream> own = new basq::CBufferStream(nullptr, 2.0);
  r->setReceiveDataStream(own);
  o = performRequest(*r);
  EXPECT_FALSE(o.failed) << o.message;
  EXPECT_GT(own->getLength(), 1 << 20);

  r->setReceiveDataStream(nullptr);
  o = performRequest(*r);
  EXPECT_TRUE(o.failed);
  EXPECT_EQ(o.message, "The response has a body, but the request has no receive sink");
  r->setURL(String(url(server.port(), "/status/204")));
  EXPECT_FALSE(performRequest(*r).failed);
}

TEST_F(Requests, ExpectationAnswersAndWaits) {
  basq::P<basq::CLogCapture> log = new basq::CLogCapture();
  std::string body(200000, 'e');
  P<basq::TBuffer<unsigned char>> buffer =
      new basq::TBuffer<unsigned char>(reinterpret_cast<const unsigned char*>(body.data()), body.size());

  // 417 to the expectation: the body is not sent.
  P<CNetRequest> r = new CNetRequest();
  r->setURL(String(url(server.port(), "/reject/417")));
  r->setHTTPMethod("PUT");
  r->setSendDataBuffer(buffer);
  r->setMin100ContinueContentLength(1);
  // The answer must come before the wait ends, however slow the machine.
  r->setMax100ContinueWaitTime(basq::CTimeSpan::fromSeconds(60));
  Outcome o = performRequest(*r);
  EXPECT_TRUE(o.failed);
  EXPECT_EQ(o.code, 417);
  EXPECT_EQ(r->getUploadedBytes(), 0);

  // No "100 Continue" within the wait: a warning, and the body goes anyway.
  ServerProcess silent({"python3", "servers/raw_server.py", "no100", root.dir().path().string()});
  r->setURL(String(url(silent.port(), "/late")));
  r->setMax100ContinueWaitTime(basq::CTimeSpan::fromMillis(200));
  o = performRequest(*r);
  EXPECT_FALSE(o.failed) << o.message;
  EXPECT_TRUE(log->contains("Timeout while waiting for 100 Continue response. Proceeding."));
  EXPECT_EQ(r->getUploadedBytes(), 200000);

  // With "100 Continue" the body follows it.
  r->setURL(String(url(server.port(), "/continue")));
  o = performRequest(*r);
  EXPECT_FALSE(o.failed) << o.message;
  EXPECT_EQ(o.body, "200000");
}

TEST_F(Requests, UnreadableContentLengthIsLoggedAndTheBodyReadToItsEnd) {
  basq::P<basq::CLogCapture> log = new basq::CLogCapture();
  ServerProcess bad({"python3", "servers/raw_server.py", "badlength"});
  P<CNetRequest> r = new CNetRequest();
  r->setURL(String(url(bad.port(), "/")));
  Outcome o = performRequest(*r);
  EXPECT_FALSE(o.failed) << o.message;
  EXPECT_EQ(o.body, "hello");
  EXPECT_EQ(r->getDownloadSize(), -1);
  EXPECT_TRUE(log->contains("Error parsing Content-Length header value from response: 5,5"));
}

TEST(RequestTimeouts, NoProgressForTwoMinutesCancels) {
  OwnMachineRoot root;
  basq::P<basq::CLogCapture> log = new basq::CLogCapture();
  ServerProcess hang({"python3", "servers/raw_server.py", "hang"});
  std::atomic<int64_t> offset{0};
  basq::CTime::setClock([&] {
    return basq::CTime::fromMicros(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
        offset.load());
  });
  P<CNetRequest> r = new CNetRequest();
  r->setURL(String(url(hang.port(), "/")));
  Outcome o;
  std::atomic<bool> done{false};
  std::thread runner([&] {
    o = performRequest(*r);
    done = true;
  });
  // The server never answers: the request stays there until the clock jumps.
  ASSERT_TRUE(strxtest::waitFor(
      "the request to wait for headers (its state)", [&] { return r->getState(); },
      strxtest::equalTo(CNetRequest::ReceivingHeaders)));
  // The receive call may record its activity after the state changed, so
  // the clock keeps jumping past two minutes until the request gives up.
  const bool gaveUp = strxtest::waitFor(
      "the request to give up on the jumping clock",
      [&] {
        offset += basq::CTimeSpan::fromSeconds(121).toMicros();
        return bool(done);
      },
      [&] { return "request state " + std::to_string(r->getState()); }, std::chrono::seconds(120),
      std::chrono::milliseconds(100));
  // A stopped server ends the request all the same, so that it can be joined.
  if (!gaveUp) hang.stop();
  runner.join();
  basq::CTime::setClock(nullptr);
  EXPECT_TRUE(o.failed);
  EXPECT_EQ(o.domain, "sys");
  EXPECT_EQ(o.errorCode, 12017);
  EXPECT_TRUE(log->contains("Aborting net request because nothing has happened for a long time."));
}
