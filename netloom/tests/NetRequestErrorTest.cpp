/*
 * Fixes what request errors carry and how they are judged. An error is built from an HTTP response
 * or wrapped around another error, and the classifiers then derive a status code and a "network or
 * service down" verdict from its domain, code, properties and causes. Further tests cover the
 * message text extracted from a server's response body and the global initialisation object.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "netloom/GlobalInit.h"
#include "netloom/NetRequest.h"
#include "netloom/NetRequestError.h"

using basq::CError;
using basq::CProps;
using basq::String;
using namespace netloom;

namespace {

// Keeps the order of the properties, so the comparisons below also fix that "responseCodeDomain"
// comes first, which sorting would not give.
std::vector<std::string> keys(const CProps& p) {
  std::vector<std::string> k;
  for (const auto& e : p) k.push_back(e.first.toUTF8());
  return k;
}

}  // namespace

TEST(NetRequestError, ResponseErrorCarriesItsFactsInOrderedProperties) {
  CNetRequestError e(503, "Service Unavailable", "down for maintenance", "https://h/x", "GET");
  EXPECT_EQ(e.getMessage(), "The server returned an error (http 503 Service Unavailable)");
  EXPECT_EQ(e.getDomain(), "http");
  EXPECT_EQ(e.getCode(), 503);
  EXPECT_EQ(keys(e.getProps()), (std::vector<std::string>{"responseCodeDomain", "responseCode", "httpStatusLine",
                                                          "serverMessage", "url", "httpMethod"}));
  EXPECT_EQ(e.getProp("httpStatusLine"), "503 Service Unavailable");
  EXPECT_EQ(e.getResponseCode(), 503);
  EXPECT_EQ(e.getResponseCodeDomain(), "http");

  // An empty server message, URL or method leaves its property out. The status line stays, with
  // the blank after the code even when there is no reason text: "500 ".
  CNetRequestError bare(500, "", "", "", "");
  EXPECT_EQ(bare.getMessage(), "The server returned an error (http 500 )");
  EXPECT_EQ(keys(bare.getProps()), (std::vector<std::string>{"responseCodeDomain", "responseCode", "httpStatusLine"}));
  EXPECT_EQ(bare.getProp("httpStatusLine"), "500 ");
  EXPECT_EQ(CNetRequestError::makeErrorText(-3, "x"), "The server returned an error (http -3 x)");
}

TEST(NetRequestError, WrappedErrorKeepsTheWrappedFactsAndClonesItsOwnClass) {
  CError cause("inner");
  CError sys("The connection with the server was reset", "sys", 12030, CProps{{"func", "WinHttpReadData"}}, &cause);
  CNetRequestError e(sys);
  EXPECT_EQ(e.getMessage(), sys.getMessage());
  EXPECT_EQ(e.getDomain(), "sys");
  EXPECT_EQ(e.getCode(), 12030);
  EXPECT_EQ(e.getProp("func"), "WinHttpReadData");
  ASSERT_TRUE(e.getCause());
  EXPECT_EQ(e.getCause()->getMessage(), "inner");
  // The wrapped code 12030 is a system error, not an HTTP status, so the response code remains at
  // its "none" value.
  EXPECT_EQ(e.getResponseCode(), -1);
  EXPECT_EQ(e.getResponseCodeDomain(), "");

  basq::P<CError> c = e.clone();
  EXPECT_NE(dynamic_cast<CNetRequestError*>(c.get()), nullptr);
  try {
    // The error must be thrown as its own class, not as its base. The test passes through the
    // return in the handler; reaching the end means nothing was thrown.
    e.throwClone();
  } catch (const CNetRequestError& thrown) {
    EXPECT_EQ(thrown.getCode(), 12030);
    return;
  }
  FAIL() << "throwClone did not throw a CNetRequestError";
}

TEST(NetRequestError, ResponseCodeFromProperties) {
  EXPECT_EQ(CNetRequestError::getResponseCode(CProps{}), -1);
  EXPECT_EQ(CNetRequestError::getResponseCode(CProps{{"responseCode", ""}}), -1);
  EXPECT_EQ(CNetRequestError::getResponseCode(CProps{{"responseCode", "-7"}}), -7);
  // 4294967597 is 4294967296 + 301, and dropping the multiple of 2^32 leaves 301.
  EXPECT_EQ(CNetRequestError::getResponseCode(CProps{{"responseCode", "4294967597"}}), 301);  // cut to 32 bits
  // A missing or empty code means -1, but text that is no number is an error.
  EXPECT_THROW(CNetRequestError::getResponseCode(CProps{{"responseCode", "4o4"}}), CError);
  EXPECT_EQ(CNetRequestError::getResponseCodeDomain(CProps{}), "");
}

// In the "http" domain 502 and 504 count as down, 503 does not. For "sys" the code alone decides,
// so 12002 is not down even with a 502 in its properties. For "curl", 7 and 56 count as down by
// themselves, while 3 does so with a 502. Other domains go by the response properties, whose
// domain must be lower-case "http", or by the causes, followed through more than one level.
TEST(NetRequestError, Classification) {
  const CProps http404{{"responseCodeDomain", "http"}, {"responseCode", "404"}};
  const CProps http302{{"responseCodeDomain", "http"}, {"responseCode", "302"}};
  const CProps http502{{"responseCodeDomain", "http"}, {"responseCode", "502"}};
  struct Case {
    const char* what;
    // Held by value as the base class, so a CNetRequestError in the table is cut down to its
    // CError part. Classification must therefore manage with domain, code, properties and cause.
    CError error;
    int32_t status;
    bool down;
  } cases[] = {
      {"http 503", CNetRequestError(503, "Service Unavailable", "", "", ""), 503, false},
      {"http 502", CNetRequestError(502, "Bad Gateway", "", "", ""), 502, true},
      {"http 504", CNetRequestError(504, "", "", "", ""), 504, true},
      {"sys cannot connect", CError("x", "sys", 12029), -1, true},
      {"sys name not resolved", CError("x", "sys", 12007), -1, true},
      {"sys time-out says 502", CError("x", "sys", 12002, http502), 502, false},
      {"sys connection lost", CError("x", "sys", 12030), -1, false},
      {"curl time-out", CError("x", "curl", 28), -1, false},
      {"curl http error 404", CError("x", "curl", 22, http404), 404, false},
      {"curl connect after a redirect", CError("x", "curl", 7, http302), -1, true},
      {"curl receive", CError("x", "curl", 56), -1, true},
      {"curl other with 502", CError("x", "curl", 3, http502), 502, true},
      {"other domain 404", CError("x", "io", 3, http404), 404, false},
      {"other domain, empty code", CError("x", "io", 3, CProps{{"responseCodeDomain", "http"}, {"responseCode", ""}}),
       -1, false},
      {"other domain, HTTP upper case", CError("x", "io", 3, CProps{{"responseCodeDomain", "HTTP"}, {"responseCode", "404"}}),
       -1, false},
      {"wrapped curl 22", CNetRequestError(CError("x", "curl", 22, http404)), 404, false},
      {"file-system error around a 404",
       basq::CFileSystemError(basq::CFileSystemError::notFound, CNetRequestError(404, "Not Found", "", "", "")), 404, false},
      {"two causes down to a 502",
       basq::CFileSystemError(basq::CFileSystemError::unspecified,
                              basq::CFileSystemError(basq::CFileSystemError::deviceLost, CNetRequestError(502, "", "", "", ""))),
       502, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(getHTTPStatusCodeFromError(c.error), c.status) << c.what;
    EXPECT_EQ(isNetworkOrServiceDownError(c.error), c.down) << c.what;
    // The cast selects the overload for standard exceptions, which must recognise the CError
    // behind the reference and agree with the direct call.
    EXPECT_EQ(isNetworkOrServiceDownError(static_cast<const std::exception&>(c.error)), c.down) << c.what;
  }
  EXPECT_FALSE(isNetworkOrServiceDownError(std::runtime_error("x")));
  EXPECT_EQ(getHTTPStatusCodeFromErrorParams(http404), 404);
  EXPECT_EQ(getHTTPStatusCodeFromErrorParams(CProps{}), -1);
}

TEST(ServerErrorMessage, TextAndHTMLBodies) {
  basq::TMap<String, String> none, html, plain, upperHTML;
  html.set("content-type", "text/html; charset=utf-8");
  plain.set("content-type", "text/plain");
  upperHTML.set("content-type", "Text/HTML");
  auto msg = [](const std::string& body, const basq::TMap<String, String>& h) {
    return CNetRequest::getServerErrorMessageFromResponseData(body.data(), static_cast<int32_t>(body.size()), h).toUTF8();
  };
  // Tags are removed for the exact type "text/html" or when the body itself begins with "<html>";
  // "Text/HTML" does not count. Then a run of blanks shrinks to one blank and a run with line
  // breaks to one line feed, and an unclosed tag such as "<b" is dropped. Other text keeps its
  // spacing.
  struct Case {
    std::string body;
    // A reference, so the maps must outlive the table; they are declared ahead of it.
    const basq::TMap<String, String>& headers;
    std::string expected;
  } cases[] = {
      {"<p>Bad  gateway</p>\r\n<p>x</p>", html, "Bad gateway\nx"},
      {"error <b", html, "error"},
      {"  plain \t text  ", none, "  plain \t text  "},
      {"<html><body><h1>404</h1>\t<p>Not\r\n\r\n\r\nFound</p></body></html>", plain, "404 Not\nFound"},
      {"<b>bold</b>", upperHTML, "<b>bold</b>"},
      {"{\"error\":\"quota\"}", html, "{\"error\":\"quota\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(msg(c.body, c.headers), c.expected) << c.body;

  std::string json = "{\"e\":\"";
  // Six characters before the filler and two after it make 10000, well over the 4096 that are
  // kept.
  json.append(10000 - 8, 'x');
  json += "\"}";
  EXPECT_EQ(msg(json, none), json.substr(0, 4096));
  EXPECT_EQ(CNetRequest::getServerErrorMessageFromResponseData(nullptr, 0, none), "");
  // A negative length is treated as no data, even with a valid pointer.
  EXPECT_EQ(CNetRequest::getServerErrorMessageFromResponseData("abc", -5, none), "");
}

TEST(ServerErrorMessage, CutInsideAUTF8SequenceKeepsTheMessage) {
  // 4095 ASCII bytes, then a three-byte character: the cut falls after its
  // first byte.
  std::string body(4095, 'a');
  body += "\xE2\x82\xAC tail";
  String m = CNetRequest::getServerErrorMessageFromResponseData(body.data(), static_cast<int32_t>(body.size()), {});
  // The limit counts bytes: 4095 letters and one lead byte. That byte turns into a single U+FFFD,
  // giving 4096 characters instead of an error that loses the text.
  ASSERT_EQ(m.length(), 4096u);
  EXPECT_EQ(m.left(4095).toUTF8(), std::string(4095, 'a'));
  EXPECT_EQ(m[4095], u'\uFFFD');
}

TEST(GlobalInit, OneInstanceThatSurvivesDispose) {
  basq::P<CGlobalInit> a = CGlobalInit::get();
  CGlobalInit::ensureInitialized();
  EXPECT_EQ(CGlobalInit::get().get(), a.get());
  // Deriving lets the test call disposeGlobalInstance even if it is not public.
  struct Disposer : CGlobalInit {
    static void run() { disposeGlobalInstance(); }
  };
  Disposer::run();
  // The reference in a is held throughout, so a newly made instance could not turn up at the same
  // address and pass for the old one.
  EXPECT_EQ(CGlobalInit::get().get(), a.get());
}
