/*
 * Checks the parts of the API that can be tested without a server: the mapping of curl's codes,
 * the refusal of bad handles, states and headers, and the parsing of HTTP dates. A failing call is
 * followed directly by GetLastError, because a later call could replace the number. The handle
 * test builds one chain of session, connection and request, and its steps rely on what earlier
 * ones left behind.
 */
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>

#include "winhttp/WinHttp.h"

using namespace winhttp;

// Several curl codes share one Windows number, so the mapping cannot be reversed. It sees nothing
// but the code: a stop by a callback maps to the internal error here, while the actual reason is
// kept apart in Request::abortReason.
TEST(WinHttpErrors, CurlCodesMapToWindowsNumbers) {
  struct Case {
    CURLcode curl;
    uint32_t windows;
  } cases[] = {
      {CURLE_OK, 0},
      {CURLE_COULDNT_RESOLVE_HOST, ERROR_WINHTTP_NAME_NOT_RESOLVED},
      {CURLE_COULDNT_RESOLVE_PROXY, ERROR_WINHTTP_NAME_NOT_RESOLVED},
      {CURLE_COULDNT_CONNECT, ERROR_WINHTTP_CANNOT_CONNECT},
      {CURLE_OPERATION_TIMEDOUT, ERROR_WINHTTP_TIMEOUT},
      {CURLE_SSL_CONNECT_ERROR, ERROR_WINHTTP_SECURE_FAILURE},
      {CURLE_PEER_FAILED_VERIFICATION, ERROR_WINHTTP_SECURE_FAILURE},
      {CURLE_SSL_CACERT_BADFILE, ERROR_WINHTTP_SECURE_FAILURE},
      {CURLE_SSL_CERTPROBLEM, ERROR_WINHTTP_SECURE_FAILURE},
      {CURLE_SEND_ERROR, ERROR_WINHTTP_CONNECTION_ERROR},
      {CURLE_RECV_ERROR, ERROR_WINHTTP_CONNECTION_ERROR},
      {CURLE_GOT_NOTHING, ERROR_WINHTTP_CONNECTION_ERROR},
      {CURLE_PARTIAL_FILE, ERROR_WINHTTP_CONNECTION_ERROR},
      {CURLE_HTTP2_STREAM, ERROR_WINHTTP_CONNECTION_ERROR},
      {CURLE_SEND_FAIL_REWIND, ERROR_WINHTTP_CONNECTION_ERROR},
      {CURLE_WEIRD_SERVER_REPLY, ERROR_WINHTTP_INVALID_SERVER_RESPONSE},
      {CURLE_BAD_CONTENT_ENCODING, ERROR_WINHTTP_INVALID_SERVER_RESPONSE},
      {CURLE_HTTP2, ERROR_WINHTTP_INVALID_SERVER_RESPONSE},
      {CURLE_URL_MALFORMAT, ERROR_WINHTTP_INVALID_URL},
      {CURLE_OUT_OF_MEMORY, ERROR_WINHTTP_INTERNAL_ERROR},
      {CURLE_ABORTED_BY_CALLBACK, ERROR_WINHTTP_INTERNAL_ERROR},
  };
  // The curl text is added to a failure because the two numbers alone would not tell which row it
  // was.
  for (const auto& c : cases) EXPECT_EQ(errorFromCurlCode(c.curl), c.windows) << curl_easy_strerror(c.curl);
}

// Goes from calls that need no handle to a request that is never sent, then closes everything. The
// request stays unsent throughout, which is what the state checks depend on.
TEST(WinHttpHandles, BadHandlesAndWrongStates) {
  uint32_t one = 1;
  EXPECT_FALSE(WinHttpSetOption(nullptr, WINHTTP_OPTION_DECOMPRESSION, &one, sizeof one));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(WinHttpSetStatusCallback(nullptr, nullptr, 0, 0), WINHTTP_INVALID_STATUS_CALLBACK);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(WinHttpCloseHandle(nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // The flags are 0 here, without WINHTTP_FLAG_ASYNC, and that alone makes the call fail: the same
  // arguments with the flag succeed below.
  EXPECT_EQ(WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, nullptr, nullptr, 0), nullptr)
      << "only asynchronous sessions";

  HINTERNET session = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, nullptr, nullptr, WINHTTP_FLAG_ASYNC);
  ASSERT_NE(session, nullptr);
  EXPECT_TRUE(WinHttpSetOption(session, WINHTTP_OPTION_DISABLE_GLOBAL_POOLING, &one, sizeof one));
  // An unknown option number is an error of its own, distinct from a bad handle, since the session
  // is valid.
  EXPECT_FALSE(WinHttpSetOption(session, 9999, &one, sizeof one));
  EXPECT_EQ(GetLastError(), ERROR_WINHTTP_INVALID_OPTION);
  HINTERNET connection = WinHttpConnect(session, u"127.0.0.1", 1, 0);
  ASSERT_NE(connection, nullptr);
  // The session is a live handle of the wrong kind, so the error is about its type and not
  // ERROR_INVALID_HANDLE.
  EXPECT_EQ(WinHttpOpenRequest(session, u"GET", u"/", nullptr, nullptr, nullptr, 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
  // A raw space would split the request line, so the path is refused when the request is opened,
  // not when it is sent.
  EXPECT_EQ(WinHttpOpenRequest(connection, u"GET", u"/a b", nullptr, nullptr, nullptr, 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_WINHTTP_INVALID_URL);

  HINTERNET request = WinHttpOpenRequest(connection, u"GET", u"/x", nullptr, nullptr, nullptr, 0);
  ASSERT_NE(request, nullptr);
  uint32_t length = 0;
  // The null buffer of length 0 looks like a question for the needed size, yet the error is about
  // the state: there is no answer to measure yet.
  EXPECT_FALSE(WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE, nullptr, nullptr, &length, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  EXPECT_FALSE(WinHttpReceiveResponse(request, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  EXPECT_FALSE(WinHttpWriteData(request, "x", 1, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_WINHTTP_INCORRECT_HANDLE_STATE);

  // The rows run in order against one request and build on each other. X-A is added, replaced,
  // then removed by an empty value with the replace flag, so removing it again finds nothing. X-B
  // exists by the time its second row runs, which makes ADD_IF_NEW fail.
  struct Header {
    std::u16string text;
    uint32_t modifiers;
    uint32_t error;
  } headers[] = {
      {u"X-A: 1", WINHTTP_ADDREQ_FLAG_ADD, 0},
      {u"X-A: 2\r\n", WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE, 0},
      {u"X-A:", WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE, 0},
      {u"X-A:", WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE, ERROR_WINHTTP_HEADER_NOT_FOUND},
      {u"X-B: 1", WINHTTP_ADDREQ_FLAG_ADD_IF_NEW, 0},
      {u"X-B: 2", WINHTTP_ADDREQ_FLAG_ADD_IF_NEW, ERROR_WINHTTP_HEADER_ALREADY_EXISTS},
      {u"X-C: a\r\nX-D: b", WINHTTP_ADDREQ_FLAG_ADD, ERROR_WINHTTP_INVALID_HEADER},
      {u"X-C: a\nb", WINHTTP_ADDREQ_FLAG_ADD, ERROR_WINHTTP_INVALID_HEADER},
      {u"X-C: a\rb", WINHTTP_ADDREQ_FLAG_ADD, ERROR_WINHTTP_INVALID_HEADER},
      {std::u16string(u"X-C: a\0b", 8), WINHTTP_ADDREQ_FLAG_ADD, ERROR_WINHTTP_INVALID_HEADER},
      {u"X\nC: a", WINHTTP_ADDREQ_FLAG_ADD, ERROR_WINHTTP_INVALID_HEADER},
      {u": a", WINHTTP_ADDREQ_FLAG_ADD, ERROR_WINHTTP_INVALID_HEADER},
      {u"no colon", WINHTTP_ADDREQ_FLAG_ADD, ERROR_WINHTTP_INVALID_HEADER},
  };
  for (const auto& h : headers) {
    // The length is passed explicitly so that the row with an embedded null reaches the check
    // whole: its 8 characters include the "b" after the null.
    bool ok = WinHttpAddRequestHeaders(request, h.text.data(), static_cast<uint32_t>(h.text.size()), h.modifiers);
    EXPECT_EQ(ok, h.error == 0);
    if (h.error) {
      EXPECT_EQ(GetLastError(), h.error);
    }
  }
  EXPECT_TRUE(WinHttpCloseHandle(request));
  // The first close took the handle out of use, so the same value is now as invalid as null.
  EXPECT_FALSE(WinHttpCloseHandle(request));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_TRUE(WinHttpCloseHandle(connection));
  EXPECT_TRUE(WinHttpCloseHandle(session));
}

// Months count from 1 and weekdays from 0 for Sunday, so November is 11 and this Sunday is 0. Text
// that is no date, and a null pointer, make the call return false.
TEST(WinHttpTime, HttpDatesAndOthers) {
  SYSTEMTIME st{};
  ASSERT_TRUE(WinHttpTimeToSystemTime(u"Sun, 06 Nov 1994 08:49:37 GMT", &st));
  EXPECT_EQ(st.wYear, 1994);
  EXPECT_EQ(st.wMonth, 11);
  EXPECT_EQ(st.wDay, 6);
  EXPECT_EQ(st.wDayOfWeek, 0);
  EXPECT_EQ(st.wHour, 8);
  EXPECT_EQ(st.wMinute, 49);
  EXPECT_EQ(st.wSecond, 37);
  EXPECT_FALSE(WinHttpTimeToSystemTime(u"whenever", &st));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(WinHttpTimeToSystemTime(nullptr, &st));
}
