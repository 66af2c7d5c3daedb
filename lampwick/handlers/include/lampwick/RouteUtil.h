#pragma once
// What every route of the API's families shares: reading query parameters
// and the answers of a synchronous route (a record or list as JSON, 201
// "Created", the bare text OK, a JSON boolean).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lampwick/Api.h"
#include "lampwick/EventUtil.h"
#include "lampwick/Handler.h"
#include "lampwick/FuncHandler.h"
#include "lampwick/ModelUtil.h"
#include "lampwick/RoutingHandler.h"
#include "lampwick/Util.h"

namespace hgwy {
class LongTask;
}

namespace Lampwick::Handlers {

using LightServer::HandlerContext;
using LightServer::Response;

// A route family: the facade it holds and nothing else; its routes work
// on their own request only.
class FamilyHandler : public Util::RoutingHandler {
 protected:
  explicit FamilyHandler(std::shared_ptr<LampwickLib::Api::Api> api) : m_api(std::move(api)) {}
  LampwickLib::Api::Api& Facade() const { return *m_api; }
  // One route's methods.
  void Route(const std::string& pattern, Util::FuncHandler::Funcs funcs) {
    RoutingHandler::Route(pattern, std::make_shared<Util::FuncHandler>(std::move(funcs)));
  }

 private:
  const std::shared_ptr<LampwickLib::Api::Api> m_api;
};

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

// The body read as T (415 or 400 when it cannot be).
template <class T>
T Body(const HandlerContext& context) {
  return Lampwick::Util::ParseBody<T>(context.Context.Request);
}

using api_t = LampwickLib::Api::Api;
using SequenceFactory = std::function<std::unique_ptr<Util::IProgressSequence>()>;
using LongTaskFactory = std::function<std::shared_ptr<hgwy::LongTask>()>;

// Whether an error before the stream begins (an unreadable body, a refusal,
// the task's creation) is answered as a stream of one error event, or
// travels on to the root handler as a plain error answer. Either way
// adminAccessRequired goes on, to be forwarded.
enum class EarlyErrors { AsStream, AsAnswer };

// The records of the sequence as server-sent events.
Response ProgressStream(api_t& api, HandlerContext& context, const SequenceFactory& begin, EarlyErrors early);
// The task polled once a second, its records as server-sent events.
Response LongTaskStream(api_t& api, HandlerContext& context, const LongTaskFactory& begin);

}  // namespace Lampwick::Handlers
