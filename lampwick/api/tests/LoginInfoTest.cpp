// Logins to the bridge's map: every pair kept; a repeated name or a pair
// without value refused as invalid request data.

#include <gtest/gtest.h>

#include "lampwick/ApiException.h"
#include "lampwick/LoginInfo.h"

namespace {

using LampwickLib::Api::ApiException;
using LampwickLib::Api::LoginInfoToCore;
using LampwickLib::Model::ErrorCode;
using LampwickLib::Model::NameValuePair;

NameValuePair Pair(std::optional<std::string> name, std::optional<std::string> value) {
  NameValuePair p;
  p.Name = std::move(name);
  p.AssociatedValue = std::move(value);
  return p;
}

TEST(LoginInfo, PairsCrossAndRefusalsAreInvalidRequestData) {
  const auto map = LoginInfoToCore({Pair("user", "bob"), Pair("password", "p\xC3\xA4ss")});
  ASSERT_EQ(map->size(), 2u);
  EXPECT_EQ(map->begin()->first.toUTF8(), "password");
  EXPECT_EQ(map->begin()->second.toUTF8(), "p\xC3\xA4ss");

  for (const auto& bad : {std::vector{Pair("user", "a"), Pair("user", "b")}, std::vector{Pair("user", std::nullopt)},
                          std::vector{Pair(std::nullopt, "x")}}) {
    try {
      LoginInfoToCore(bad);
      ADD_FAILURE() << "accepted";
    } catch (...) {
      EXPECT_EQ(ApiException::FromCoreException(std::current_exception(), ApiException::Context::Default).Code(),
                ErrorCode::InvalidRequestData);
    }
  }
}

}  // namespace
