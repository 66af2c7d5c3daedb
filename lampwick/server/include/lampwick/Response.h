#pragma once
// What a handler answers: status, reason and a body that is either JSON text
// already or a value written as JSON. Status -1 says the handler has
// written the whole answer itself. Error answers carry the error body
// {"error": {"message", "code", "log"}}.

#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <variant>

namespace Lampwick::LightServer {

// Wire strings of the API's error codes the server itself answers with.
namespace ErrorCodes {
inline constexpr const char* invalidRequestData = "invalidRequestData";
inline constexpr const char* internalError = "internalError";
inline constexpr const char* unknownError = "unknownError";
}  // namespace ErrorCodes

class Response {
 public:
  // A text (taken as JSON text unchanged), a JSON value (members in the
  // order given), or absent ("null").
  using BodyType = std::variant<std::monostate, std::string, nlohmann::ordered_json>;

  Response(int status, std::string reason, BodyType body = {})
      : m_status(status), m_reason(std::move(reason)), m_body(std::move(body)) {}

  int Status() const { return m_status; }
  const std::string& Reason() const { return m_reason; }
  const BodyType& Body() const { return m_body; }
  bool WasAlreadySent() const { return m_status == -1; }
  std::string MakeBodyString() const;

  static Response NoContent();
  static Response InvalidUrlPath();
  static Response InternalServerError();
  static Response MethodNotAllowed();
  static Response UnsupportedMediaType();
  static Response BadRequest(const std::optional<std::string>& message = std::nullopt);
  static Response PayloadTooLarge(const std::string& message);
  static Response FailedDependency(const std::string& code, const std::optional<std::string>& message = std::nullopt,
                                   const std::optional<nlohmann::ordered_json>& log = std::nullopt);
  static Response Error(int status, const std::string& reason, const std::string& code,
                        const std::optional<std::string>& message = std::nullopt,
                        const std::optional<nlohmann::ordered_json>& log = std::nullopt);
  static Response AlreadySent();
  // {"error": {"message": ..., "code": ..., "log": [...]}}; no log is [].
  static nlohmann::ordered_json MakeErrorBodyObject(const std::string& code, const std::string& message,
                                            const std::optional<nlohmann::ordered_json>& log = std::nullopt);

  bool operator==(const Response& other) const = default;
  friend std::ostream& operator<<(std::ostream& out, const Response& r);

 private:
  int m_status;
  std::string m_reason;
  BodyType m_body;
};

// Answers from anywhere inside a handler; what() is status, blank, reason.
class ResponseException : public std::runtime_error {
 public:
  explicit ResponseException(Response response)
      : std::runtime_error(std::to_string(response.Status()) + " " + response.Reason()),
        m_response(std::move(response)) {}
  const Lampwick::LightServer::Response& GetResponse() const { return m_response; }

 private:
  Lampwick::LightServer::Response m_response;
};

}  // namespace Lampwick::LightServer
