#include "lampwick/RootHandler.h"

#include <curl/curl.h>
#include <strings.h>

#include <array>

#include "lampwick/ApiException.h"
#include "lampwick/EventUtil.h"
#include "lampwick/ModelUtil.h"
#include "lampwick/RouteFamilies.h"
#include "lampwick/Util.h"

namespace Lampwick::Handlers {

using LampwickLib::Api::ApiException;
using LampwickLib::Model::ErrorCode;

namespace {

// In the order of the API's URL tree.
constexpr std::array kFamilies = {
    "stop",          "plans",          "drives",          "imageSourceVolumes", "storageDevices", "restore",
    "storageVolumes", "rescueSystem",  "burnDevices",     "userConfirmation",   "backupHandles",  "fileSystemHandles",
    "settings",      "log",            "urls",            "storageTypes",       "oauth",          "messages",
    "vorinet",       "openApp",        "backupStorage",   "planUtil",           "backupPause",    "bitLocker",
    "stats",         "serviceStatus",  "abortShutdown",   "config",             "backupAndShutdown", "util"};

// What the helper serves: the requests that are forwarded to it, the plan
// registrations its launcher posts, the user's confirmation and stop. "*"
// is one path segment (a volume id); "**" any rest.
struct HelperRoute {
  const char* Method;
  std::vector<std::string> Segments;
};
const std::vector<HelperRoute>& HelperRoutes() {
  static const std::vector<HelperRoute> routes = {
      {"PUT", {"settings", "automaticPausing"}},
      {"PUT", {"storageVolumes", "*", "scanAndRepairAtBoot"}},
      {"GET", {"storageVolumes", "*", "scanForErrors"}},
      {"GET", {"storageVolumes", "*", "repairErrors"}},
      {"POST", {"storageVolumes", "*", "mount"}},
      {"POST", {"storageVolumes", "*", "unmount"}},
      {"POST", {"bitLocker", "unlockVolumeWithPassword"}},
      {"GET", {"util", "repairService"}},
      {"POST", {"backupAndShutdown"}},
      {"POST", {"rescueSystem"}},
      {"POST", {"restore", "imageBackupDisks"}},
      {"POST", {"restore", "imageBackupVolumes"}},
      {"POST", {"userConfirmation"}},
      {"POST", {"planUtil", "registerPlanWithService"}},
      {"POST", {"planUtil", "deregisterPlanFromService"}},
      {"GET", {"stop", "**"}},
  };
  return routes;
}

bool Matches(const HelperRoute& route, const std::string& method, const std::vector<std::string>& path) {
  if (method != route.Method) return false;
  for (size_t i = 0; i < route.Segments.size(); ++i) {
    if (route.Segments[i] == "**") return true;
    if (i >= path.size() || (route.Segments[i] != "*" && route.Segments[i] != path[i])) return false;
  }
  return path.size() == route.Segments.size();
}

// Headers of one hop that the light server sets for its own framing of the
// copied answer.
bool IsHopByHopHeader(const std::string& name) {
  for (const char* hop : {"content-length", "transfer-encoding", "connection", "keep-alive"})
    if (::strcasecmp(name.c_str(), hop) == 0) return true;
  return false;
}

std::string Trim(std::string s) {
  const size_t first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return std::string();
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

// One forwarded request and the copy of its answer, on the request's thread:
// the status and headers go to the client when the helper's headers are
// complete, then each piece of the body (at most 8192 bytes) at once.
class Forwarding {
 public:
  Forwarding(LightServer::HttpResponse& client, IApiLogger& logger, const CancellationToken& token)
      : m_client(client), m_logger(logger), m_token(token) {}

  void Run(const std::string& method, const std::string& url, const std::string& body,
           const std::optional<std::string>& contentType, const std::optional<std::string>& authorization) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) throw std::runtime_error("The HTTP client could not be created");
    curl_slist* headers = curl_slist_append(nullptr, "Expect:");
    // Only what the client sent: no default content type of the client library.
    headers = curl_slist_append(headers, contentType && !body.empty() ? ("Content-Type: " + *contentType).c_str()
                                                                      : "Content-Type:");
    if (authorization) headers = curl_slist_append(headers, ("Authorization: " + *authorization).c_str());
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerList(headers, curl_slist_free_all);
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    if (!body.empty()) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headerList.get());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    // The helper's answer goes on in pieces of at most 8192 bytes, so a stream reaches the client as it comes.
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 8192L);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, this);
    // A stream that outlasts the server's stop ends with it.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, this);
    const CURLcode rc = curl_easy_perform(c);
    if (!m_headersSent && rc == CURLE_OK) SendHead();
    if (rc != CURLE_OK && !m_clientGone) {
      const std::runtime_error error(std::string("An error occurred while forwarding the request: ") +
                                     curl_easy_strerror(rc));
      if (!m_headersSent) throw error;
      FailAfterHead(error);
    }
    try {
      m_client.Close();
    } catch (const LightServer::ClientDisconnectedError&) {
    }
  }

 private:
  static size_t OnHeader(char* data, size_t size, size_t count, void* self) {
    return static_cast<Forwarding*>(self)->Header(std::string(data, size * count)) ? size * count : 0;
  }
  static size_t OnBody(char* data, size_t size, size_t count, void* self) {
    return static_cast<Forwarding*>(self)->Body(std::string_view(data, size * count)) ? size * count : 0;
  }
  static int OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Forwarding*>(self)->m_token.IsCancellationRequested() ? 1 : 0;
  }

  bool Header(const std::string& line) {
    if (line.rfind("HTTP/", 0) == 0) {
      // A new status line: an interim answer's headers are dropped.
      m_headers.clear();
      const size_t code = line.find(' ');
      m_status = code == std::string::npos ? 0 : std::atoi(line.c_str() + code + 1);
      const size_t reason = code == std::string::npos ? std::string::npos : line.find(' ', code + 1);
      m_reason = reason == std::string::npos ? std::string() : Trim(line.substr(reason + 1));
      return true;
    }
    if (Trim(line).empty()) {
      if (m_status >= 200 && !m_headersSent) return SendHead();
      return true;
    }
    const size_t colon = line.find(':');
    if (colon != std::string::npos) m_headers.emplace_back(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
    return true;
  }

  bool SendHead() {
    m_headersSent = true;
    try {
      m_client.SetStatus(m_status, m_reason.empty() ? "Status" : m_reason);
      for (const auto& [name, value] : m_headers) {
        if (IsHopByHopHeader(name)) continue;
        if (::strcasecmp(name.c_str(), "Content-Type") == 0) m_contentType = value;
        m_client.SetHeader(name, value);
      }
    } catch (const std::exception& e) {
      m_logger.Log(LogLevel::Error, "Exception during processing of admin request: " + Lampwick::Util::ExceptionTypeName(e) +
                                        " - " + e.what());
      m_clientGone = true;
      return false;
    }
    return true;
  }

  bool Body(std::string_view piece) {
    if (!m_headersSent && !SendHead()) return false;
    try {
      m_client.Write(piece);
      return true;
    } catch (const std::exception& e) {
      m_logger.Log(LogLevel::Warning, "Exception while forwarding data to client (" + Lampwick::Util::ExceptionTypeName(e) +
                                          " - " + e.what() +
                                          "). Assuming that connection has been closed by client and aborting process.");
      m_clientGone = true;
      return false;
    }
  }

  // The helper's body broke off: an event stream ends with one error event,
  // anything else fails as it is.
  void FailAfterHead(const std::runtime_error& error) {
    m_logger.Log(LogLevel::Error, "Exception during processing of admin request: " +
                                      Lampwick::Util::ExceptionTypeName(error) + " - " + error.what());
    if (m_contentType != "text/event-stream") throw error;
    try {
      const auto apiError = ApiException::FromCoreException(std::make_exception_ptr(error),
                                                            ApiException::Context::Default);
      m_client.Write("\n\ndata: " + Util::EventUtil::MakeErrorEvent(apiError) + "\n\n");
    } catch (const std::exception&) {
    }
  }

  LightServer::HttpResponse& m_client;
  IApiLogger& m_logger;
  const CancellationToken& m_token;
  int m_status = 0;
  std::string m_reason, m_contentType;
  std::vector<std::pair<std::string, std::string>> m_headers;
  bool m_headersSent = false, m_clientGone = false;
};

}  // namespace

RootHandler::RootHandler(std::function<void()> stopServer, std::shared_ptr<LampwickLib::Api::Api> api,
                         std::string languageId, RootHandlerOptions options)
    : m_api(std::move(api)), m_languageId(std::move(languageId)), m_options(options) {
  const RouteFamilyArgs args{m_api, *this, std::move(stopServer)};
  for (const char* family : kFamilies)
    if (auto handler = MakeRouteFamily(family, args)) Route(std::string(family) + "/**", std::move(handler));
  if (m_options.DevelopmentRoutes) Route("devTest/**", MakeDevelopmentTestRoutes(args));
}

Response RootHandler::HandleRequest(HandlerContext& context) {
  if (m_options.AdminHelper && !IsServedByAdminHelper(context.Method, context.Path, m_options.DevelopmentRoutes))
    return Response::InvalidUrlPath();
  return RoutingHandler::HandleRequest(context);
}

bool RootHandler::IsServedByAdminHelper(const std::string& method, const std::vector<std::string>& path,
                                        bool developmentRoutes) {
  if (developmentRoutes && !path.empty() && path[0] == "devTest") return true;
  for (const auto& route : HelperRoutes())
    if (Matches(route, method, path)) return true;
  return false;
}

std::optional<Response> RootHandler::HandleRequestException(HandlerContext& context, const std::exception& exception) {
  const auto* apiError = dynamic_cast<const ApiException*>(&exception);
  if (!apiError) return std::nullopt;
  if (apiError->Code() == ErrorCode::AdminAccessRequired)
    return HandleAdminRequest(context, apiError->AdminRequestBody().value_or(""));
  return Response::Error(apiError->HttpStatus(), apiError->HttpReason(), apiError->CodeWireString(),
                         apiError->ResponseMessageOrFull());
}

std::string RootHandler::GetAdminServerUrl() {
  std::string url;
  try {
    url = m_api->AdminExecutor().GetAdminHelperUrl();
  } catch (const Main::ElevationDeclinedError&) {
    m_api->Log(LogLevel::Error, "User declined admin elevation");
    throw LightServer::ResponseException(
        Response::FailedDependency("adminElevationDeclined", "User declined admin elevation"));
  } catch (const Main::AdminProcessExitedPrematurelyError& e) {
    m_api->Log(LogLevel::Error, "Admin process exited prematurely with exit code " + std::to_string(e.ExitCode));
    throw LightServer::ResponseException(Response::FailedDependency(
        LampwickLib::Util::ModelUtil::GetModelEnumStringValue(AdminProcessExitCodeToFailedDependencyCode(e.ExitCode)),
        "Admin process exited prematurely"));
  } catch (const std::exception& e) {
    m_api->Log(LogLevel::Error, std::string("Exception while starting admin process: ") + e.what());
    throw;
  }
  basq::CMutexLock lock(m_mutex);
  m_adminServerUrl = url;
  return url;
}

bool RootHandler::HasEstablishedAdminConnection() const {
  basq::CMutexLock lock(m_mutex);
  return m_adminServerUrl.has_value();
}

ErrorCode RootHandler::AdminProcessExitCodeToFailedDependencyCode(int exitCode) {
  switch (exitCode) {
    case 11: return ErrorCode::MissingAdminRights;
    case 12: return ErrorCode::AdminElevationDeclined;
    default: return ErrorCode::InternalError;
  }
}

Response RootHandler::HandleAdminRequest(HandlerContext& context, const std::string& body) {
  std::string path;
  for (const auto& segment : context.Path) path += (path.empty() ? "" : "/") + segment;
  std::string url = GetAdminServerUrl() + path;
  const auto& request = context.Context.Request;
  if (const auto query = request.Query()) url += "?" + *query;
  m_api->Log(LogLevel::Info, "Forwarding request to admin helper: " + path);
  Forwarding(context.Context.Response, *m_api->Logger(), context.CancellationToken)
      .Run(context.Method, url, body, request.ContentType(), request.Header("Authorization"));
  return Response::AlreadySent();
}

}  // namespace Lampwick::Handlers
