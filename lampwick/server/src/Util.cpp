#include "lampwick/Util.h"

#include <cxxabi.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "basq/String.h"

namespace Lampwick::Util {

using LightServer::Response;
using LightServer::ResponseException;

bool StringArrayHasPrefix(const std::vector<std::string>& array, const std::vector<std::string>& prefix) {
  return array.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), array.begin());
}

std::vector<std::string> SplitUrlPath(const std::string& target) {
  std::string path = target.substr(0, target.find_first_of("?#"));
  const size_t scheme = path.find("://");
  if (scheme != std::string::npos && path.find('/') > scheme) {
    const size_t pathStart = path.find('/', scheme + 3);
    path = pathStart == std::string::npos ? std::string() : path.substr(pathStart);
  }
  std::vector<std::string> segments;
  size_t start = 0;
  while (start <= path.size()) {
    const size_t slash = std::min(path.find('/', start), path.size());
    if (slash > start) segments.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return segments;
}

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return std::string();
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// Where the UTF-16 text starts (after a byte order mark) and its byte order.
struct Utf16Layout {
  size_t start = 0;
  bool bigEndian = false;
};

// A trailing odd byte is dropped; unpaired surrogates become U+FFFD.
std::string utf16ToUtf8(const std::string& bytes, Utf16Layout layout) {
  std::u16string units;
  for (size_t i = layout.start; i + 1 < bytes.size(); i += 2) {
    const auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
    units += static_cast<char16_t>(layout.bigEndian ? (a << 8 | b) : (b << 8 | a));
  }
  return basq::String(std::move(units)).toUTF8();
}

std::string charsetOf(const std::string& contentType) {
  const size_t semicolon = contentType.find(';');
  if (semicolon == std::string::npos) return std::string();
  std::string params = contentType.substr(semicolon + 1);
  size_t start = 0;
  while (start < params.size()) {
    const size_t end = std::min(params.find(';', start), params.size());
    const std::string param = trim(params.substr(start, end - start));
    const size_t eq = param.find('=');
    if (eq != std::string::npos && lower(trim(param.substr(0, eq))) == "charset") {
      std::string value = trim(param.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return lower(value);
    }
    start = end + 1;
  }
  return std::string();
}

}  // namespace

std::string ReadBodyText(const LightServer::HttpRequest& request) {
  const std::string& body = request.Body();
  // Bytes that are no UTF-8 read as U+FFFD, as a text reader gives them.
  const auto utf8 = [](std::string_view text) { return basq::String::fromUTF8(text).toUTF8(); };
  if (body.rfind("\xEF\xBB\xBF", 0) == 0) return utf8(std::string_view(body).substr(3));
  if (body.rfind("\xFF\xFE", 0) == 0) return utf16ToUtf8(body, {.start = 2});
  if (body.rfind("\xFE\xFF", 0) == 0) return utf16ToUtf8(body, {.start = 2, .bigEndian = true});
  const std::string charset = charsetOf(request.ContentType().value_or(std::string()));
  if (charset == "utf-16" || charset == "utf-16le") return utf16ToUtf8(body, {});
  if (charset == "utf-16be") return utf16ToUtf8(body, {.bigEndian = true});
  if (charset == "iso-8859-1" || charset == "latin1" || charset == "us-ascii")
    return basq::String::fromLatin1(body).toUTF8();
  return utf8(body);
}

std::string ReadJsonBodyText(const LightServer::HttpRequest& request) {
  const auto contentType = request.ContentType();
  if (!contentType || trim(contentType->substr(0, contentType->find(';'))) != "application/json")
    throw ResponseException(Response::UnsupportedMediaType());
  return ReadBodyText(request);
}

nlohmann::json ReadJsonBody(const LightServer::HttpRequest& request) {
  const std::string text = ReadJsonBodyText(request);
  try {
    return nlohmann::json::parse(text, [](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
      if ((event == nlohmann::json::parse_event_t::object_start ||
           event == nlohmann::json::parse_event_t::array_start) &&
          depth >= kMaxRequestJsonDepth)
        throw std::length_error("JSON nesting is deeper than " + std::to_string(kMaxRequestJsonDepth) + " levels");
      return true;
    });
  } catch (const std::exception& e) {
    throw ResponseException(Response::BadRequest(InvalidBodyMessage(e)));
  }
}

std::string InvalidBodyMessage(const std::exception& readingError) {
  return "Invalid request body: " + basq::String::fromUTF8(readingError.what()).toUTF8();
}

std::string ExceptionTypeName(const std::exception& e) {
  const char* mangled = typeid(e).name();
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(mangled);
}

}  // namespace Lampwick::Util
