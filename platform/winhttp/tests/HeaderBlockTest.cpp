// The response header lines as curl hands them to the transport, fed to
// its header callback without a transfer.
#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>

#include "../src/Transport.h"
#include "winhttp/WinHttp.h"

using namespace winhttp;

namespace {

// Opens a session, connection and request through the API, but puts the request into the sent
// state by hand. The header callback can then be called directly, and the tests read the outcome
// from the Request kept in r.
class HeaderBlock : public ::testing::Test {
 protected:
  void SetUp() override {
    session = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, nullptr, nullptr, WINHTTP_FLAG_ASYNC);
    ASSERT_NE(session, nullptr);
    connection = WinHttpConnect(session, u"127.0.0.1", 1, 0);
    ASSERT_NE(connection, nullptr);
    request = WinHttpOpenRequest(connection, u"GET", u"/x", nullptr, nullptr, nullptr, 0);
    ASSERT_NE(request, nullptr);
    auto& t = detail::Transport::get();
    {
      std::lock_guard<std::mutex> lk(t.mutex);
      r = std::static_pointer_cast<detail::Request>(t.find(request));
      // WinHttpReceiveResponse refuses a request that was not sent, so both flags are set first.
      // The inner scope gives up the mutex before that call, since a std::mutex must not be locked
      // twice by one thread.
      r->sendCalled = r->requestSent = true;
    }
    ASSERT_TRUE(WinHttpReceiveResponse(request, nullptr));
  }
  // The null checks let this run after a SetUp that stopped at a failed assertion. Children are
  // closed before their parents.
  void TearDown() override {
    if (request) WinHttpCloseHandle(request);
    if (connection) WinHttpCloseHandle(connection);
    if (session) WinHttpCloseHandle(session);
  }
  // Feeds the lines; returns how many curl would have taken before a stop.
  size_t feed(std::initializer_list<const char*> lines) {
    // headerCallback expects the mutex to be held, so the lock covers the whole loop. A test must
    // therefore take its own lock only after feed returns.
    std::lock_guard<std::mutex> lk(detail::Transport::get().mutex);
    size_t taken = 0;
    for (const char* l : lines) {
      std::string line = l;
      // As with curl, a return value other than the number of bytes given means stop. The refused
      // line is not counted.
      if (detail::headerCallback(line.data(), 1, line.size(), r.get()) != line.size()) break;
      ++taken;
    }
    return taken;
  }
  HINTERNET session = nullptr, connection = nullptr, request = nullptr;
  std::shared_ptr<detail::Request> r;
};

TEST_F(HeaderBlock, StatusCodeOfThreeDigits) {
  EXPECT_EQ(feed({"HTTP/1.1 207 Multi-Status\r\n", "Content-Length: 0\r\n", "\r\n"}), 3u);
  std::lock_guard<std::mutex> lk(detail::Transport::get().mutex);
  EXPECT_TRUE(r->headersComplete);
  EXPECT_EQ(r->statusCode, 207);
  EXPECT_EQ(r->statusText, "Multi-Status");
}

// 4294967496 is 2^32 + 200. The count of 1 shows that the status line itself is taken and the
// refusal comes at the blank line that ends the block.
TEST_F(HeaderBlock, StatusCodeOfOtherLengthIsNoAnswer) {
  // curl reads 429 of this line; the whole number wrapped to 200 in an int.
  EXPECT_EQ(feed({"HTTP/1.1 4294967496 OK\r\n", "\r\n"}), 1u);
  std::lock_guard<std::mutex> lk(detail::Transport::get().mutex);
  EXPECT_FALSE(r->headersComplete);
  EXPECT_EQ(r->abortReason, ERROR_WINHTTP_INVALID_SERVER_RESPONSE);
}

// "+20" is three characters long and "099" is three digits, so neither a length check nor a digit
// check alone would refuse every line here.
TEST_F(HeaderBlock, SignedOrShortStatusCodeIsNoAnswer) {
  for (const char* line : {"HTTP/1.1 -200 OK\r\n", "HTTP/1.1 20 OK\r\n", "HTTP/1.1 2000\r\n", "HTTP/1.1 +20 OK\r\n",
                           "HTTP/1.1 099 Low\r\n", "HTTP/1.1\r\n"}) {
    // A refused answer leaves its abortReason in the Request, so each line gets a new one. The
    // lock below ends with the loop body, before the next TearDown closes the handles.
    TearDown();
    SetUp();
    EXPECT_EQ(feed({line, "\r\n"}), 1u) << line;
    std::lock_guard<std::mutex> lk(detail::Transport::get().mutex);
    EXPECT_FALSE(r->headersComplete) << line;
    EXPECT_EQ(r->abortReason, ERROR_WINHTTP_INVALID_SERVER_RESPONSE) << line;
  }
}

// Four lines are taken: the three of the interim block and Content-Length. The fifth, the blank
// line, is refused.
TEST_F(HeaderBlock, BlockAfterInterimNeedsItsOwnStatusLine) {
  // The interim block's code and fields are not the next block's.
  EXPECT_EQ(feed({"HTTP/1.1 100 Continue\r\n", "X-Interim: 1\r\n", "\r\n", "Content-Length: 0\r\n", "\r\n"}), 4u);
  std::lock_guard<std::mutex> lk(detail::Transport::get().mutex);
  EXPECT_FALSE(r->headersComplete);
  EXPECT_EQ(r->abortReason, ERROR_WINHTTP_INVALID_SERVER_RESPONSE);
}

TEST_F(HeaderBlock, FinalBlockAfterInterimHasOnlyItsFields) {
  EXPECT_EQ(feed({"HTTP/1.1 100 Continue\r\n", "X-Interim: 1\r\n", "\r\n", "HTTP/1.1 201 Created\r\n",
                  "ETag: \"a\"\r\n", "\r\n"}),
            6u);
  std::lock_guard<std::mutex> lk(detail::Transport::get().mutex);
  ASSERT_TRUE(r->headersComplete);
  EXPECT_EQ(r->statusCode, 201);
  // Must stop the test on failure, as the next line reads element 0. A size of 1 shows that
  // X-Interim was dropped.
  ASSERT_EQ(r->responseFields.size(), 1u);
  EXPECT_EQ(r->responseFields[0].first, "ETag");
}

}  // namespace
