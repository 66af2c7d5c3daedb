#include <unistd.h>

#include <filesystem>
#include <thread>

#include "lampwick/FuncHandler.h"
#include "lampwick/RootHandler.h"
#include "lampwick/RouteFamilies.h"
#include "lampwick/RouteUtil.h"
#include "lampwick/SseEventSender.h"

namespace Lampwick::Handlers {

namespace {

using LampwickLib::Api::ApiException;
using LampwickLib::Model::ErrorCode;
using Util::FuncHandler;
using Util::RoutingHandler;

std::optional<std::string> Header(const LightServer::HttpRequest& request, const char* name) {
  return request.Header(name);
}

nlohmann::ordered_json OrNull(const std::optional<std::string>& s) {
  return s ? nlohmann::ordered_json(*s) : nlohmann::ordered_json();
}

// Waits for the test's signal file; false when the server stops first.
bool AwaitFile(const CancellationToken& token, const std::string& path) {
  // Chosen: 6000 looks 20 ms apart, two minutes for the test to give its signal.
  for (int i = 0; i < 6000; ++i) {
    if (std::filesystem::exists(path)) return true;
    if (token.IsCancellationRequested()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace

std::shared_ptr<LightServer::IHandler> MakeDevelopmentTestRoutes(const RouteFamilyArgs& args) {
  auto routes = std::make_shared<RoutingHandler>();
  const auto api = args.Api;
  routes->Route("error/{code}", std::make_shared<FuncHandler>(FuncHandler::Funcs{.Get = [](HandlerContext& c) -> Response {
    throw ApiException(static_cast<ErrorCode>(std::stoi(PathParam(c, "code"))), "Raised for a test");
  }}));
  const auto echo = [api](HandlerContext& c) {
    const auto& request = c.Context.Request;
    api->RequireAdminRights(request.Body());
    return Response(200, "OK",
                    nlohmann::ordered_json{{"method", c.Method},
                                           {"query", OrNull(request.Query())},
                                           {"body", request.Body()},
                                           {"contentType", OrNull(request.ContentType())},
                                           {"contentLength", OrNull(Header(request, "Content-Length"))},
                                           {"transferEncoding", OrNull(Header(request, "Transfer-Encoding"))},
                                           {"authorization", OrNull(Header(request, "Authorization"))},
                                           {"pid", static_cast<int>(::getpid())}});
  };
  routes->Route("admin/echo", std::make_shared<FuncHandler>(
                                  FuncHandler::Funcs{.Get = echo, .Post = echo, .Put = echo, .Delete = echo}));
  routes->Route("admin/notFound", std::make_shared<FuncHandler>(FuncHandler::Funcs{.Get = [api](HandlerContext&) -> Response {
    api->RequireAdminRights(std::string());
    throw ApiException(ErrorCode::PlanNotFound, "Plan not found");
  }}));
  // count events {"n": i}; with gate, event i + 1 waits for the file gate.i.
  routes->Route("admin/events", std::make_shared<FuncHandler>(FuncHandler::Funcs{.Get = [api](HandlerContext& c) {
    api->RequireAdminRights(std::string());
    const int count = std::stoi(QueryValue(c.Context.Request, "count").value_or("1"));
    const auto gate = QueryValue(c.Context.Request, "gate");
    Util::SseEventSender events(c.Context.Response);
    for (int i = 0; i < count; ++i) {
      if (i > 0 && gate && !AwaitFile(c.CancellationToken, *gate + "." + std::to_string(i - 1))) break;
      events.SendEvent(c.CancellationToken, nlohmann::json{{"n", i}}.dump());
    }
    events.Dispose();
    return Response::AlreadySent();
  }}));
  // One event, then the connection ends short of the length it announced.
  routes->Route("admin/broken", std::make_shared<FuncHandler>(FuncHandler::Funcs{.Get = [api](HandlerContext& c) -> Response {
    api->RequireAdminRights(std::string());
    auto& response = c.Context.Response;
    response.SetStatus(200, "OK");
    response.SetHeader("Content-Type", "text/event-stream");
    response.SetHeader("Content-Length", "100000");
    response.SetHeader("Connection", "close");
    response.Write("data: {\"n\":0}\n\n");
    throw std::runtime_error("The test stream breaks off");
  }}));
  return routes;
}

}  // namespace Lampwick::Handlers
