#include "lampwick/RouteUtil.h"

#include <algorithm>

#include "lampwick/ApiException.h"
#include "lampwick/TaskUtil.h"

namespace Lampwick::Handlers {

namespace {

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lowerAscii(x) == lowerAscii(y); });
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lowerAscii(c);
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// An escape that is not two hex digits stays as it stands.
std::string decodeQueryPart(std::string_view part) {
  std::string out;
  out.reserve(part.size());
  for (size_t i = 0; i < part.size(); ++i) {
    if (part[i] == '+') {
      out += ' ';
    } else if (part[i] == '%' && i + 2 < part.size() && hexValue(part[i + 1]) >= 0 && hexValue(part[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(part[i + 1]) * 16 + hexValue(part[i + 2]));
      i += 2;
    } else {
      out += part[i];
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> QueryValue(const LightServer::HttpRequest& request, std::string_view name) {
  const auto query = request.Query();
  if (!query) return std::nullopt;
  std::optional<std::string> joined;
  std::string_view rest = *query;
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    const size_t eq = pair.find('=');
    const std::string key = decodeQueryPart(pair.substr(0, eq));
    if (!equalsIgnoringAsciiCase(key, name)) continue;
    const std::string value = eq == std::string_view::npos ? std::string() : decodeQueryPart(pair.substr(eq + 1));
    joined = joined ? *joined + "," + value : value;
  }
  return joined;
}

std::optional<bool> ParseBooleanText(std::string_view text) {
  const auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  if (equalsIgnoringAsciiCase(text, "true")) return true;
  if (equalsIgnoringAsciiCase(text, "false")) return false;
  return std::nullopt;
}

bool ReadDeleteBackupDataFlag(const LightServer::HttpRequest& request) {
  const auto value = QueryValue(request, "deleteBackupData");
  if (!value || value->empty()) return false;
  if (const auto flag = ParseBooleanText(*value)) return *flag;
  throw LampwickLib::Api::ApiException(LampwickLib::Model::ErrorCode::InvalidRequestData,
                                       "Invalid value for deleteData query parameter");
}

const std::string& PathParam(const HandlerContext& context, const std::string& name) {
  return context.PathParams.at(name);
}

namespace {

// An answer that a route's reading raised (415, 400), as the error of a
// one-event stream.
class AnswerError : public std::runtime_error, public LightServer::IApiError {
 public:
  explicit AnswerError(const Response& answer)
      : std::runtime_error(answer.Reason()), m_status(answer.Status()), m_code(LightServer::ErrorCodes::invalidRequestData),
        m_message(answer.Reason()) {
    const auto* body = std::get_if<nlohmann::ordered_json>(&answer.Body());
    if (body && body->contains("error")) {
      m_code = body->at("error").value("code", m_code);
      m_message = body->at("error").value("message", m_message);
    }
  }
  int HttpStatus() const override { return m_status; }
  std::string CodeWireString() const override { return m_code; }
  std::string ResponseMessageOrFull() const override { return m_message; }

 private:
  int m_status;
  std::string m_code, m_message;
};

}  // namespace

Response ProgressStream(api_t& api, HandlerContext& context, const SequenceFactory& begin, EarlyErrors early) {
  std::unique_ptr<Util::IProgressSequence> sequence;
  if (early == EarlyErrors::AsAnswer) {
    sequence = begin();
  } else {
    try {
      sequence = begin();
    } catch (const LightServer::ResponseException& e) {
      return Util::EventUtil::HandleLongTaskInstantError(*api.Logger(), context, AnswerError(e.GetResponse()));
    } catch (const std::exception& e) {
      return Util::EventUtil::HandleLongTaskInstantError(*api.Logger(), context, e);
    }
  }
  return Util::EventUtil::HandleProgressEventStreamRequest(*api.Logger(), context, *sequence);
}

Response LongTaskStream(api_t& api, HandlerContext& context, const LongTaskFactory& begin) {
  return ProgressStream(
      api, context,
      [&] {
        return LampwickLib::Util::TaskUtil::LongTaskToProgressEvents(api.Logger(), begin(), &api.UserConfirmations(),
                                                                     context.CancellationToken);
      },
      EarlyErrors::AsStream);
}

Response OkTextAnswer() { return Response(200, "OK", std::string("OK")); }

Response BooleanAnswer(bool value) { return Response(200, "OK", std::string(value ? "true" : "false")); }

}  // namespace Lampwick::Handlers
