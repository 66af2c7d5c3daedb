#pragma once
// The route families over a real facade (and its core with the backup
// service in process) on a test machine of their own, asked in process:
// each request goes through the family's router as the server hands it on,
// and an API error becomes the answer the root handler makes of it.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../../../hingeway/core/tests/CoreTestSupport.h"
#include "lampwick/Api.h"
#include "lampwick/ApiException.h"
#include "lampwick/ModelUtil.h"
#include "lampwick/RoutingHandler.h"
#include "lampwick/Util.h"

namespace routetest {

namespace Model = LampwickLib::Model;
using LampwickLib::Api::AccessRights;
using LampwickLib::Api::Api;
using Lampwick::LightServer::Response;

struct NoLauncher : Lampwick::Main::IAdminHelperLauncher {
  std::string LaunchAdminHelper() override { throw Lampwick::Main::ElevationDeclinedError(); }
};

// What a streaming route wrote.
class CapturedResponse : public Lampwick::LightServer::HttpResponse {
 public:
  void SetStatus(int status, const std::string& reason) override {
    this->status = status;
    this->reason = reason;
  }
  void SetHeader(const std::string& name, const std::string& value) override { headers[name] = value; }
  void Write(std::string_view bytes) override {
    if (writesBeforeGone >= 0 && writes++ >= writesBeforeGone)
      throw Lampwick::LightServer::ClientDisconnectedError("gone");
    started = true;
    body += bytes;
  }
  void Close() override { closed = true; }
  bool IsClosed() const override { return closed; }
  bool HasStarted() const override { return started; }

  // The JSON texts of the "data: " lines.
  std::vector<std::string> Events() const {
    std::vector<std::string> events;
    size_t at = 0;
    while ((at = body.find("data: ", at)) != std::string::npos) {
      const size_t end = body.find('\n', at);
      events.push_back(body.substr(at + 6, end - at - 6));
      at = end;
    }
    return events;
  }

  int status = 200;
  std::string reason, body;
  std::map<std::string, std::string> headers;
  bool closed = false, started = false;
  int writesBeforeGone = -1, writes = 0;
};

struct Answer {
  int status;
  std::string reason, body;
  std::vector<std::string> events;  // of a stream
  std::optional<std::string> adminBody;  // of adminAccessRequired, for the helper
  // The error body's code and message.
  std::string code() const { return nlohmann::json::parse(body)["error"]["code"]; }
  std::string message() const { return nlohmann::json::parse(body)["error"]["message"]; }
};

struct RouteMachine : coretest::CoreMachine {
  std::shared_ptr<Api> api;
  Lampwick::Handlers::Util::RoutingHandler root;

  // With the in-app channel the facade is the user's own instance: the
  // channel is not the administrator helper's.
  explicit RouteMachine(AccessRights rights = AccessRights::Admin, bool inAppChannel = false) {
    api = std::make_shared<Api>("en", rights, Model::UiGoTarget::Normal, std::make_shared<NoLauncher>(), true, "",
                                std::nullopt, windowsPathOf(logs), "-routes", "", inAppChannel, !inAppChannel);
  }
  template <class Family>
  void mount(const std::string& name) {
    root.Route(name + "/**", std::make_shared<Family>(api));
  }

  // writesBeforeGone: a client that goes away after that many writes.
  Answer ask(const std::string& method, const std::string& target, const std::optional<std::string>& json = {},
             int writesBeforeGone = -1) {
    std::multimap<std::string, std::string> headers;
    if (json) headers.emplace("content-type", "application/json");
    const Lampwick::LightServer::HttpRequest request(method, "/key/" + target, headers, json.value_or(""));
    CapturedResponse captured;
    captured.writesBeforeGone = writesBeforeGone;
    Lampwick::LightServer::HandlerContext context(Lampwick::LightServer::ListenerContext{request, captured},
                                                  Lampwick::Util::SplitUrlPath(target), Lampwick::CancellationToken());
    Response response(0, "");
    std::optional<std::string> adminBody;
    try {
      response = root.HandleRequest(context);
    } catch (const Lampwick::LightServer::ResponseException& e) {
      response = e.GetResponse();
    } catch (const LampwickLib::Api::ApiException& e) {
      response = Response::Error(e.HttpStatus(), e.HttpReason(), e.CodeWireString(), e.ResponseMessageOrFull());
      adminBody = e.AdminRequestBody();
    }
    if (response.WasAlreadySent()) return {captured.status, captured.reason, captured.body, captured.Events(), {}};
    return {response.Status(), response.Reason(), response.MakeBodyString(), {}, adminBody};
  }
};

}  // namespace routetest
