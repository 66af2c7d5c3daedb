// The outcome of a long task as an HTTP answer.

#include <gtest/gtest.h>

#include "ModelTestSupport.h"
#include "lampwick/StatusRecords.h"

namespace {

using LampwickLib::Util::ModelUtil;
using namespace LampwickLib::Model;

// What a handler answers, as the server's response type offers it.
struct FakeResponse {
  // Status and reason are fixed, so the results in the first test differ only by the body.
  int Status() const { return 200; }
  std::string Reason() const { return "OK"; }
  const ModelUtil::ResponseBody& Body() const { return body; }
  // An aggregate: FakeResponse{x} puts x here, a text or a JSON value, and FakeResponse{} leaves
  // it default-constructed.
  ModelUtil::ResponseBody body;
};

// Derives from no error interface, so MakeLongTaskErrorResult can depend only on these three
// members.
struct FakeApiError {
  int HttpStatus() const { return 404; }
  std::string CodeWireString() const { return "planNotFound"; }
  std::string ResponseMessageOrFull() const { return "Plan not found"; }
};

TEST(ModelUtilLongTask, ResultCarriesTheBody) {
  const auto text = ModelUtil::MakeLongTaskResult(FakeResponse{std::string(R"({"a":1})")});
  EXPECT_EQ(text.Status, 200);
  EXPECT_EQ(text.Reason, "OK");
  EXPECT_EQ(text.BodyJson, R"({"a":1})");
  // A response without a body gives the JSON text null, not an empty string, so BodyJson still
  // parses.
  EXPECT_EQ(ModelUtil::MakeLongTaskResult(FakeResponse{}).BodyJson, "null");
  // ordered_json keeps insertion order, so "z" must come out before "a"; a plain nlohmann::json
  // would sort the keys.
  nlohmann::ordered_json value = {{"z", 1}, {"a", "x"}};
  EXPECT_EQ(ModelUtil::MakeLongTaskResult(FakeResponse{value}).BodyJson, R"({"z":1,"a":"x"})");
  // BodyJson is itself a text member, so its quotes are escaped and the body is not nested as an
  // object.
  EXPECT_EQ(ModelUtil::ModelToJson(text), R"({"status":200,"reason":"OK","bodyJson":"{\"a\":1}"})");
}

TEST(ModelUtilLongTask, ErrorResultCarriesTheErrorBody) {
  const auto empty = ModelUtil::MakeLongTaskErrorResult(FakeApiError{});
  EXPECT_EQ(empty.Status, 404);
  EXPECT_EQ(empty.Reason, "planNotFound");
  // Without log entries the log is written as an empty array, not as null.
  EXPECT_EQ(empty.BodyJson, R"({"error":{"message":"Plan not found","code":"planNotFound","log":[]}})");
  const auto logged = ModelUtil::MakeLongTaskErrorResult(FakeApiError{}, std::vector<LogEntry>{{5, "a"}, {6, "b"}});
  EXPECT_EQ(logged.BodyJson, R"({"error":{"message":"Plan not found","code":"planNotFound",)"
                             R"("log":[{"unixTime":5,"text":"a"},{"unixTime":6,"text":"b"}]}})");
  // The body reads back as the error response.
  const auto body = ModelUtil::ParseModelJson<ErrorResponse>(*logged.BodyJson);
  // The wire string planNotFound must map back to its enumeration member, not merely survive as
  // text.
  EXPECT_EQ(body.Error->Code, ErrorCode::PlanNotFound);
  EXPECT_EQ(body.Error->Log->size(), 2u);
}

}  // namespace
