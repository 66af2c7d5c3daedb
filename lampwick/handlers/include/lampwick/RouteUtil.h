#pragma once
// What every route of the API's families shares: reading query parameters
// and the answers of a synchronous route (a record or list as JSON, 201
// "Created", the bare text OK, a JSON boolean).

#include <optional>
#include <string>
#include <string_view>

#include "lampwick/Handler.h"
#include "lampwick/ModelUtil.h"

namespace Lampwick::Handlers {

using LightServer::HandlerContext;
using LightServer::Response;

// The decoded values of that name in the query ("+" is a blank, percent
// escapes decoded, names compared without regard to ASCII case), joined
// with commas; none when the name is not there.
std::optional<std::string> QueryValue(const LightServer::HttpRequest& request, std::string_view name);

// "true" or "false" in any letter case, white space around allowed.
std::optional<bool> ParseBooleanText(std::string_view text);

// DELETE plans/{planId}: absent or empty is false; any other text that is
// no boolean is invalidRequestData.
bool ReadDeleteBackupDataFlag(const LightServer::HttpRequest& request);

// A path parameter the router matched.
const std::string& PathParam(const HandlerContext& context, const std::string& name);

// 200 "OK" with the value written as model JSON.
template <class T>
Response JsonAnswer(const T& value) {
  return Response(200, "OK", LampwickLib::Util::ModelUtil::ModelToJson(value));
}
// 201 "Created" with the value written as model JSON.
template <class T>
Response CreatedAnswer(const T& value) {
  return Response(201, "Created", LampwickLib::Util::ModelUtil::ModelToJson(value));
}
// 200 with the two characters OK as the body, as they stand.
Response OkTextAnswer();
// 200 with the JSON literal true or false.
Response BooleanAnswer(bool value);

}  // namespace Lampwick::Handlers
