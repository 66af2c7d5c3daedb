#pragma once
// The top of the API's URL tree, behind the server key: one route per
// family handler, and the forwarding of requests that need administrator
// rights to the elevated helper, whose answer (event streams included) is
// copied back as it arrives. In the helper itself only the routes that are
// forwarded to it, the plan registrations, the user confirmation and stop
// are served; every other path is 404.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "basq/Mutex.h"
#include "lampwick/Api.h"
#include "lampwick/RoutingHandler.h"

namespace Lampwick::Handlers {

using LightServer::HandlerContext;
using LightServer::Response;

struct RootHandlerOptions {
  // This process is the elevated helper.
  bool AdminHelper = false;
  // The test routes "devTest/**" of development builds.
  bool DevelopmentRoutes = false;
};

class RootHandler : public Util::RoutingHandler {
 public:
  RootHandler(std::function<void()> stopServer, std::shared_ptr<LampwickLib::Api::Api> api, std::string languageId,
              RootHandlerOptions options = {});

  Response HandleRequest(HandlerContext& context) override;
  // adminAccessRequired: forwarded; another API error: its error answer;
  // anything else travels on to the server.
  std::optional<Response> HandleRequestException(HandlerContext& context, const std::exception& exception) override;

  // The helper's base URL, starting it when needed; a declined or failed
  // start is a ResponseException of 424.
  std::string GetAdminServerUrl() EXCLUDES(m_mutex);
  bool HasEstablishedAdminConnection() const EXCLUDES(m_mutex);
  // Re-sends the request to the helper and copies its answer; AlreadySent.
  Response HandleAdminRequest(HandlerContext& context, const std::string& body);

  static LampwickLib::Model::ErrorCode AdminProcessExitCodeToFailedDependencyCode(int exitCode);
  // Whether the helper serves that request (method and the path behind the
  // server key).
  static bool IsServedByAdminHelper(const std::string& method, const std::vector<std::string>& path,
                                    bool developmentRoutes);

  LampwickLib::Api::Api& Api() const { return *m_api; }

 private:
  const std::shared_ptr<LampwickLib::Api::Api> m_api;
  const std::string m_languageId;
  const RootHandlerOptions m_options;
  mutable basq::CMutex m_mutex;
  std::optional<std::string> m_adminServerUrl GUARDED_BY(m_mutex);
};

}  // namespace Lampwick::Handlers
