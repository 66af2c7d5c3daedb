// What the OneDrive requests read of Graph's error objects and how they
// classify failures for the retry policy.

#include <gtest/gtest.h>
#include <json/json.h>

#include <string>

#include "basq/Error.h"
#include "netloom/NetRequestError.h"
#include "skyvault/OneDriveRequestMaker.h"
#include "skyvault/OneDriveRequests.h"

using basq::CError;
using basq::CProps;
using basq::String;
using skyvault::COneDriveRequestMaker;

namespace {

// A text that does not parse is recorded as a failure but does not stop the test, and whatever was
// read so far is returned. Roots that are not objects must parse too, since some cases below pass
// a bare array or string; the builder's default settings allow that.
Json::Value parseJson(const std::string& text) {
  Json::Value v;
  Json::CharReaderBuilder b;
  std::string errors;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  EXPECT_TRUE(r->parse(text.data(), text.data() + text.size(), &v, &errors)) << text;
  return v;
}

// The hooks as the engine calls them.
class CProbe : public COneDriveRequestMaker {
 public:
  // The null arguments and the loopback address are enough because the tests call only the two
  // classification hooks, which work from the error and status handed to them; no request is
  // started.
  CProbe()
      : COneDriveRequestMaker(nullptr, skyvault::COAuthLogin(), nullptr,
                              basq::CURI("https://127.0.0.1:1/v1.0/me/drive"), "GET") {}
  using COneDriveRequestMaker::isNonRateLimitWaitAndRetryError;
  using COneDriveRequestMaker::isRateLimitError;
};

// Carries the parsed properties over to an error, the one form in which the hooks get Graph's
// answer. No set of inner codes is collected here, so a hook that depends on an inner code must
// find it in the numbered properties. The path length 0 keeps long-path detection by length out of
// these cases.
CError graphError(const std::string& body) {
  CError e("graph error");
  CProps props;
  COneDriveRequestMaker::parseErrorObjectFromResponse(size_t(0), parseJson(body), props, nullptr);
  for (const auto& [k, v] : props) e.setProp(k, v);
  return e;
}

}  // namespace

TEST(OneDriveRequestMaker, ErrorObjectsAreReadWithTheirInnerChain) {
  CProps props;
  basq::TSet<String> inner;
  // The chain is followed through both spellings, "innerError" and "innererror", and ends at the
  // empty code. Numbering starts with the first nested code: "a" is 0, and the outer
  // "accessDenied" is not part of the set.
  EXPECT_TRUE(COneDriveRequestMaker::parseErrorObjectFromResponse(size_t(0), parseJson(R"({"error":{
      "code":"accessDenied","message":"No.","retryAfterSeconds":20,
      "innerError":{"code":"a","innererror":{"code":"b","innerError":{"code":"c","innerError":{"code":""}}}}}})"),
                                                                  props, &inner));
  EXPECT_EQ(props.get("oneDrive.code").toUTF8(), "accessDenied");
  EXPECT_EQ(props.get("oneDrive.message").toUTF8(), "No.");
  EXPECT_EQ(props.get("oneDrive.retryAfterSeconds").toUTF8(), "20");
  EXPECT_EQ(props.get("oneDrive.innerCode0").toUTF8(), "a");
  EXPECT_EQ(props.get("oneDrive.innerCode1").toUTF8(), "b");
  EXPECT_EQ(props.get("oneDrive.innerCode2").toUTF8(), "c");
  EXPECT_FALSE(props.has("oneDrive.innerCode3"));
  EXPECT_EQ(inner, (basq::TSet<String>{"a", "b", "c"}));

  // Round trip: the set rebuilt from the error's numbered properties must equal the one collected
  // while parsing.
  CError e("x");
  for (const auto& [k, v] : props) e.setProp(k, v);
  basq::TSet<String> back;
  COneDriveRequestMaker::getInnerOneDriveCodesFromError(e, back);
  EXPECT_EQ(back, inner);

  // Answers without an error object must give false and leave the properties alone. The last two
  // have roots that are not objects, on which JsonCpp's lookup by member name fails, so the root's
  // type has to be checked first.
  for (const char* none : {R"({"value":[]})", R"({"error":null})", "[1]", "\"error\""}) {
    CProps untouched;
    EXPECT_FALSE(COneDriveRequestMaker::parseErrorObjectFromResponse(size_t(0), parseJson(none), untouched, nullptr))
        << none;
    EXPECT_TRUE(untouched.isEmpty()) << none;
  }
  // An empty code writes neither code nor message; a wait that is no integer is left out.
  CProps noCode;
  // The result says that an error object was found, not that anything was stored: here it is true
  // with no property written.
  EXPECT_TRUE(COneDriveRequestMaker::parseErrorObjectFromResponse(
      size_t(0), parseJson(R"({"error":{"message":"m","retryAfterSeconds":"5"}})"), noCode, nullptr));
  EXPECT_TRUE(noCode.isEmpty());
}

TEST(OneDriveRequestMaker, TooLongPathsAreRecognisedByTheirMessage) {
  struct Case {
    const char* code;
    const char* message;
    size_t pathLength;
    const char* derived;  // "" for none
  };
  // The code counts as well as the text: "path is too long" under accessDenied derives nothing.
  // The "not acceptable" message says nothing about length, so the request's own path length
  // decides: 351 derives the code, 350 does not.
  const Case cases[] = {
      {"invalidRequest", "The Path Is Too Long.", 10, "pathIsTooLong"},
      {"UnknownError", "path exceeds maximum length", 10, "pathIsTooLong"},
      {"invalidRequest", "MaxUrlLength exceeded", 10, "pathIsTooLong"},
      {"invalidRequest", "Parameter exceeds maximum length", 10, "parameterIsTooLong"},
      {"invalidRequest", "One of the provided arguments is not acceptable.", 351, "pathIsTooLong"},
      {"invalidRequest", "One of the provided arguments is not acceptable; length of the URL for this request exceeds",
       350, ""},
      {"invalidRequest", "The length of the URL for this request exceeds the limit", 10, "pathIsTooLong"},
      {"accessDenied", "path is too long", 10, ""},
  };
  for (const Case& c : cases) {
    CProps props;
    basq::TSet<String> inner;
    Json::Value answer;
    answer["error"]["code"] = c.code;
    answer["error"]["message"] = c.message;
    // This code takes index 0, so a derived code has to be appended as index 1 and not replace it.
    answer["error"]["innerError"]["code"] = "first";
    COneDriveRequestMaker::parseErrorObjectFromResponse(c.pathLength, answer, props, &inner);
    EXPECT_EQ(props.get("oneDrive.innerCode1").toUTF8(), c.derived) << c.message;
    // For rows without a derived code this checks that no empty string got into the set.
    EXPECT_EQ(inner.contains(c.derived), *c.derived != 0) << c.message;
    EXPECT_EQ(props.get("oneDrive.message").toUTF8(), c.message);  // as received
  }
}

TEST(OneDriveRequestMaker, FailuresAreClassifiedForTheRetryPolicy) {
  basq::P<CProbe> maker = new CProbe();
  struct Case {
    const char* what;
    std::string body;  // Graph's answer, "" for none
    int32_t status;
    bool rateLimit;
    bool waitAndRetry;  // asked only when not a rate limit, as the engine does
    int32_t wait;
  };
  // Waits are in milliseconds, so 35 seconds in the message text give 35000. Status alone does not
  // settle a row: 503 is a rate limit only with a wait given, and 409 is retried for
  // resourceModified but not for nameAlreadyExists.
  const Case cases[] = {
      {"429 without a wait", "", 429, true, false, -1},
      {"activityLimitReached with seconds",
       R"({"error":{"code":"activityLimitReached","message":"Slow down; try again in 35 seconds."}})", 400, true, false,
       35000},
      {"activityLimitReached without a number",
       R"({"error":{"code":"activityLimitReached","message":"Wait some seconds"}})", 400, true, false, -1},
      {"503 with retryAfterSeconds", R"({"error":{"code":"generalException","retryAfterSeconds":20}})", 503, true,
       false, 20000},
      {"503 without a wait", R"({"error":{"code":"generalException"}})", 503, false, true, -1},
      {"serviceNotAvailable without a wait", R"({"error":{"code":"serviceNotAvailable"}})", 500, false, true, -1},
      {"UnknownError 404", R"({"error":{"code":"UnknownError"}})", 404, false, false, -1},
      {"UnknownError 500", R"({"error":{"code":"UnknownError"}})", 500, false, true, -1},
      {"resourceModified 409", R"({"error":{"code":"resourceModified"}})", 409, false, true, -1},
      {"nameAlreadyExists 409", R"({"error":{"code":"nameAlreadyExists"}})", 409, false, false, -1},
      {"invalidSignature", R"({"error":{"code":"unauthenticated","innerError":{"code":"invalidSignature"}}})", 401,
       false, true, -1},
      {"504", R"({"error":{"code":"gatewayTimeout"}})", 504, false, true, -1},
      {"plain 404", "", 404, false, false, -1},
  };
  for (const Case& c : cases) {
    // Without a body the error has no Graph properties, so only the status can decide.
    const CError error = c.body.empty() ? CError("no body") : graphError(c.body);
    // -1 stands for "no wait given" and has to survive both hooks when the answer names none.
    int32_t wait = -1;
    EXPECT_EQ(maker->isRateLimitError(error, c.status, wait), c.rateLimit) << c.what;
    if (!c.rateLimit) {
      // Starts as true because the hook must clear it whether or not it asks for a retry.
      bool once = true;
      EXPECT_EQ(maker->isNonRateLimitWaitAndRetryError(error, c.status, wait, once), c.waitAndRetry) << c.what;
      EXPECT_FALSE(once) << c.what;
    }
    EXPECT_EQ(wait, c.wait) << c.what;
  }
}

// The first of "nextExpectedRanges" as a half-open range of the file.
TEST(OneDriveUploadRanges, TheFirstExpectedRangeIsRead) {
  struct Case {
    const char* answer;
    bool found;
    int64_t start, end;
  };
  // Graph's last byte is inclusive, the result's end is not: "12345-99999" ends at 100000. An open
  // range ends at the file size, and a range reaching beyond that size is refused rather than cut
  // short.
  const Case cases[] = {
      {R"({"nextExpectedRanges":["0-"]})", true, 0, 26214400},
      {R"({"nextExpectedRanges":["10485760-"]})", true, 10485760, 26214400},
      {R"({"nextExpectedRanges":["12345-99999"]})", true, 12345, 100000},
      {R"({"nextExpectedRanges":["0-99","200-"]})", true, 0, 100},
      {R"({"nextExpectedRanges":["-5"]})", false, -1, -1},
      {R"({"nextExpectedRanges":["5"]})", false, -1, -1},
      {R"({"nextExpectedRanges":[]})", false, -1, -1},
      {R"({"nextExpectedRanges":["5--3"]})", false, -1, -1},
      {R"({"nextExpectedRanges":["9-3"]})", false, -1, -1},
      {R"({"nextExpectedRanges":["0-99999999999"]})", false, -1, -1},
      {R"({"nextExpectedRanges":["x-"]})", false, -1, -1},
      {R"({"nextExpectedRanges":[7]})", false, -1, -1},
      {R"({})", false, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    // Starting from 7 shows that a refused answer really sets both values to -1 instead of leaving
    // them as they were.
    int64_t start = 7, end = 7;
    EXPECT_EQ(skyvault::COneDriveUploadRequestMaker::getNextExpectedRange(parseJson(c.answer), 26214400, start, end),
              c.found);
    EXPECT_EQ(start, c.start);
    EXPECT_EQ(end, c.end);
  }
}
