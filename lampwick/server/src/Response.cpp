#include "lampwick/Response.h"

#include <algorithm>
#include <cctype>

#include "lampwick/Handler.h"
#include "lampwick/HttpExchange.h"

namespace Lampwick::LightServer {

using ErrorCodes::internalError;
using ErrorCodes::invalidRequestData;

std::string Response::MakeBodyString() const {
  if (auto text = std::get_if<std::string>(&m_body)) return *text;
  if (auto value = std::get_if<nlohmann::ordered_json>(&m_body)) return value->dump();
  return "null";
}

nlohmann::ordered_json Response::MakeErrorBodyObject(const std::string& code, const std::string& message,
                                             const std::optional<nlohmann::ordered_json>& log) {
  nlohmann::ordered_json description;
  description["message"] = message;
  description["code"] = code;
  description["log"] = log ? *log : nlohmann::ordered_json::array();
  nlohmann::ordered_json body;
  body["error"] = std::move(description);
  return body;
}

Response Response::NoContent() { return Response(204, "No Content", std::string()); }
Response Response::InvalidUrlPath() { return Error(404, "Not Found", invalidRequestData, "Invalid URL path"); }
Response Response::InternalServerError() {
  return Error(500, "Internal Server Error", internalError, "Internal error");
}
Response Response::MethodNotAllowed() {
  return Error(405, "Method Not Allowed", invalidRequestData, "Method not allowed");
}
Response Response::UnsupportedMediaType() {
  return Error(415, "Unsupported Media Type", invalidRequestData, "Unsupported media type");
}
Response Response::BadRequest(const std::optional<std::string>& message) {
  return Error(400, "Bad Request", invalidRequestData, message);
}
Response Response::PayloadTooLarge(const std::string& message) {
  return Error(413, "Payload Too Large", invalidRequestData, message);
}
Response Response::FailedDependency(const std::string& code, const std::optional<std::string>& message,
                                    const std::optional<nlohmann::ordered_json>& log) {
  return Error(424, "Failed Dependency", code, message, log);
}
Response Response::Error(int status, const std::string& reason, const std::string& code,
                         const std::optional<std::string>& message, const std::optional<nlohmann::ordered_json>& log) {
  return Response(status, reason, MakeErrorBodyObject(code, message.value_or(reason), log));
}
Response Response::AlreadySent() { return Response(-1, std::string(), std::string()); }

std::ostream& operator<<(std::ostream& out, const Response& r) {
  return out << "Response { Status = " << r.m_status << ", Reason = " << r.m_reason
             << ", Body = " << r.MakeBodyString() << ", WasAlreadySent = " << (r.WasAlreadySent() ? "True" : "False")
             << " }";
}

HandlerContext HandlerContext::NewSubHandlerContext(size_t n) const {
  HandlerContext sub(Context, std::vector<std::string>(Path.begin() + std::min(n, Path.size()), Path.end()),
                     CancellationToken);
  sub.PathParams = PathParams;
  return sub;
}

namespace {
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}
}  // namespace

HttpRequest::HttpRequest(std::string method, std::string target, std::multimap<std::string, std::string> headers,
                         std::string body)
    : m_method(std::move(method)), m_target(std::move(target)), m_body(std::move(body)) {
  for (auto& [name, value] : headers) m_headers.emplace(lower(name), std::move(value));
}

std::string HttpRequest::Path() const { return m_target.substr(0, m_target.find('?')); }

std::optional<std::string> HttpRequest::Query() const {
  const size_t q = m_target.find('?');
  if (q == std::string::npos) return std::nullopt;
  return m_target.substr(q + 1);
}

std::optional<std::string> HttpRequest::Header(const std::string& name) const {
  auto it = m_headers.find(lower(name));
  if (it == m_headers.end()) return std::nullopt;
  return it->second;
}

}  // namespace Lampwick::LightServer
