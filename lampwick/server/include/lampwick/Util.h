#pragma once
// Helpers of the server and its handlers: the path prefix check, reading a
// request body as JSON (415 for another media type, 400 for what cannot be
// read, nesting bounded) and the readable type name of an exception.

#include <exception>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "lampwick/HttpExchange.h"
#include "lampwick/ModelUtil.h"
#include "lampwick/Response.h"

namespace Lampwick::Util {

// Deep enough for the API's deepest record (a selection tree of 1,024
// levels takes two JSON levels a tree level), shallow enough for the stack.
inline constexpr int kMaxRequestJsonDepth = LampwickLib::Model::kMaxJsonDepth;

// Ordinal, element-wise; an empty prefix is a prefix of everything.
bool StringArrayHasPrefix(const std::vector<std::string>& array, const std::vector<std::string>& prefix);

// The segments of a URL path as they stand (percent escapes intact), empty
// ones dropped; an absolute target loses its scheme and host first.
std::vector<std::string> SplitUrlPath(const std::string& target);

// The body's text as UTF-8: a byte-order mark decides, else the charset of
// the content type (UTF-8 when it names none or one we do not know). Bytes
// that are no UTF-8 become U+FFFD.
std::string ReadBodyText(const LightServer::HttpRequest& request);

// The body as JSON after the media type check ("application/json", exactly,
// parameters allowed): ResponseException 415, or 400 "Invalid request body:
// " and the reader's message.
nlohmann::json ReadJsonBody(const LightServer::HttpRequest& request);
// The body's text after the same media type check.
std::string ReadJsonBodyText(const LightServer::HttpRequest& request);

// "Invalid request body: " and the reader's message, whose quotes of the
// body may end inside a character: such bytes become U+FFFD, so that the
// error body can be written.
std::string InvalidBodyMessage(const std::exception& readingError);

// T read from the JSON body: a model record (or list, enumeration, plain
// value) by the model's strict reader, any other type by its from_json; a
// reading error is 400 "Invalid request body: " and the reader's message.
template <class T>
T ParseBody(const LightServer::HttpRequest& request) {
  if constexpr (requires { LampwickLib::Model::ReaderOf<T>::Get(); }) {
    const std::string text = ReadJsonBodyText(request);
    try {
      return LampwickLib::Util::ModelUtil::ParseModelJson<T>(text);
    } catch (const LampwickLib::Model::ModelJsonException& e) {
      throw LightServer::ResponseException(LightServer::Response::BadRequest(InvalidBodyMessage(e)));
    }
  } else {
    const nlohmann::json json = ReadJsonBody(request);
    try {
      return json.get<T>();
    } catch (const nlohmann::json::exception& e) {
      throw LightServer::ResponseException(LightServer::Response::BadRequest(InvalidBodyMessage(e)));
    }
  }
}

// The demangled dynamic type of the exception.
std::string ExceptionTypeName(const std::exception& e);

}  // namespace Lampwick::Util
