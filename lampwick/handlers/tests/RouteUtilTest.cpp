// What every route shares: query values as the client meant them, the
// deleteBackupData flag with its refusal, and the answers' exact forms.

#include <gtest/gtest.h>

#include "lampwick/ApiException.h"
#include "lampwick/ResponseRecords.h"
#include "lampwick/RouteUtil.h"

namespace {

using namespace Lampwick::Handlers;
using LampwickLib::Api::ApiException;
using Lampwick::LightServer::HttpRequest;

// The target goes in with its query still attached, and there are no headers and no body, so what
// the helpers read can come only from the part after the question mark.
HttpRequest requestTo(const std::string& target) { return HttpRequest("DELETE", target, {}, ""); }

TEST(RouteUtil, QueryValues) {
  const struct {
    const char* target;
    // No value means the name does not occur in the query; an empty string means it occurs without
    // a value, with or without the equals sign.
    std::optional<std::string> value;
  } cases[] = {
      {"/k/plans/p1", std::nullopt},
      {"/k/plans/p1?", std::nullopt},
      {"/k/plans/p1?other=1", std::nullopt},
      {"/k/plans/p1?deleteBackupData=true", "true"},
      {"/k/plans/p1?DeleteBackupData=true", "true"},
      {"/k/plans/p1?deleteBackupData", ""},
      {"/k/plans/p1?deleteBackupData=", ""},
      {"/k/plans/p1?a=1&deleteBackupData=%20TRUE+&b=2", " TRUE "},
      {"/k/plans/p1?deleteBackupData=true&deleteBackupData=false", "true,false"},
      {"/k/plans/p1?delete%42ackupData=x", "x"},
      {"/k/plans/p1?deleteBackupData=%zz%4", "%zz%4"},
      {"/k/plans/p1?deleteBackupData=a%26b%3Dc", "a&b=c"},
  };
  // The name is matched without regard to case and after decoding, so delete%42ackupData is found
  // too. A plus sign and %20 become spaces, a repeated name gives its values joined by a comma,
  // and a broken escape such as %zz stays as it was sent.
  for (const auto& c : cases) EXPECT_EQ(QueryValue(requestTo(c.target), "deleteBackupData"), c.value) << c.target;
}

TEST(RouteUtil, DeleteBackupDataFlag) {
  const struct {
    const char* query;
    // Surrounding white space and case do not matter, but 1 and yes are no booleans here. Two
    // equal values are refused as well: the table above shows a repeated name read as one text,
    // here "true,true".
    std::optional<bool> flag;  // none: refused
  } cases[] = {
      {"", false},
      {"?deleteBackupData=", false},
      {"?deleteBackupData=true", true},
      {"?deleteBackupData=TRUE", true},
      {"?deleteBackupData=%09False%20", false},
      {"?deleteBackupData=maybe", std::nullopt},
      {"?deleteBackupData=1", std::nullopt},
      {"?deleteBackupData=yes", std::nullopt},
      {"?deleteBackupData=true&deleteBackupData=true", std::nullopt},
  };
  for (const auto& c : cases) {
    const HttpRequest request = requestTo(std::string("/k/plans/p1") + c.query);
    if (c.flag) {
      EXPECT_EQ(ReadDeleteBackupDataFlag(request), *c.flag) << c.query;
      continue;
    }
    try {
      ReadDeleteBackupDataFlag(request);
      // Reached only when nothing was thrown. The failure does not end the test, so the remaining
      // queries are still tried.
      ADD_FAILURE() << "accepted " << c.query;
    } catch (const ApiException& e) {
      EXPECT_EQ(e.HttpStatus(), 400);
      EXPECT_EQ(e.CodeWireString(), "invalidRequestData");
      EXPECT_EQ(e.ResponseMessageOrFull(), "Invalid value for deleteData query parameter");
    }
  }
}

TEST(RouteUtil, AnswersAreWrittenAsTheRoutesSay) {
  LampwickLib::Model::LoginUser user;
  user.User = "bob";
  // Only User is set and the expected text holds nothing else, so any further member written for
  // such a record shows up here.
  EXPECT_EQ(JsonAnswer(user), Response(200, "OK", std::string(R"({"user":"bob"})")));
  EXPECT_EQ(CreatedAnswer(user).Status(), 201);
  EXPECT_EQ(CreatedAnswer(user).Reason(), "Created");
  EXPECT_EQ(JsonAnswer(std::vector<LampwickLib::Model::LoginUser>{user, user}).MakeBodyString(),
            R"([{"user":"bob"},{"user":"bob"}])");
  // These bodies are bare words: OK carries no JSON quotes, while true and false are JSON as they
  // stand.
  EXPECT_EQ(OkTextAnswer().MakeBodyString(), "OK");
  EXPECT_EQ(BooleanAnswer(true).MakeBodyString(), "true");
  EXPECT_EQ(BooleanAnswer(false).MakeBodyString(), "false");
}

}  // namespace
