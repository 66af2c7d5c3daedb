#pragma once
// Reading and writing model records and enumerations, and the outcome of a
// long task in the form of an HTTP answer. Stateless; any thread.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "lampwick/ModelEnums.h"
#include "lampwick/ModelRecord.h"
#include "lampwick/StatusRecords.h"

namespace LampwickLib::Util {

class ModelUtil {
 public:
  // The settings of client bodies: strict.
  static Model::ModelJsonSerializerOptions GetModelJsonSerializerOptions() { return {}; }
  // The settings of the bridge's JSON text: as strict, but an enumeration
  // the bridge left unset (written as null) reads as 0.
  static Model::ModelJsonSerializerOptions GetBridgeJsonSerializerOptions() {
    Model::ModelJsonSerializerOptions options;
    options.NullEnumerationIsNone = true;
    return options;
  }

  // T is a record, std::optional of a record (null gives nullopt; a plain
  // record refuses null), a list, an enumeration, a plain value or a JSON
  // value. Throws Model::ModelJsonException.
  template <class T>
  static T ParseModelJson(std::string_view json,
                          const Model::ModelJsonSerializerOptions& options = GetModelJsonSerializerOptions()) {
    T value{};
    Model::ReadModelJson(json, Model::ReaderOf<T>::Get(), &value, options);
    return value;
  }

  template <class T>
  static std::string ModelToJson(const T& value) {
    using Model::WriteJsonValue;
    std::string out;
    WriteJsonValue(out, value);
    return out;
  }

  // The text read as the content of a JSON string: escapes are decoded, a
  // text that is no wire string of E throws Model::ModelJsonException.
  template <Model::ModelEnum E>
  static E ParseModelEnumStringValue(std::string_view text) {
    std::string json;
    json.reserve(text.size() + 2);
    json += '"';
    json += text;
    json += '"';
    return ParseModelJson<E>(json);
  }

  // Throws std::logic_error for a value without wire string (such as 0).
  template <Model::ModelEnum E>
  static std::string GetModelEnumStringValue(E value) {
    if (const auto wire = Model::WireStringOf(value)) return std::string(*wire);
    throw std::logic_error("No wire string of " + std::string(Model::EnumTraits<E>::Name) + " for the value " +
                           std::to_string(static_cast<std::int32_t>(value)));
  }

  // A handler's answer: a body that is text already is JSON text; a JSON
  // value is written compactly; none is "null".
  using ResponseBody = std::variant<std::monostate, std::string, nlohmann::ordered_json>;
  static Model::TaskProgressResult MakeLongTaskResult(int status, const std::string& reason, const ResponseBody& body);
  // Any response with Status(), Reason() and Body() (the server's Response).
  template <class Response>
  static Model::TaskProgressResult MakeLongTaskResult(const Response& response) {
    return MakeLongTaskResult(response.Status(), response.Reason(), response.Body());
  }

  // The HTTP status of an API error of the code (500 for most).
  static int HttpStatusOfErrorCode(Model::ErrorCode code);

  // The error answer of a failed task: reason is the code's wire string, the
  // body {"error": {"message", "code", "log"}} with the log, [] when none.
  static Model::TaskProgressResult MakeLongTaskErrorResult(int httpStatus, Model::ErrorCode code,
                                                           const std::string& message,
                                                           const std::optional<std::vector<Model::LogEntry>>& log);
  // Any API error with HttpStatus(), CodeWireString() and
  // ResponseMessageOrFull() (the server's IApiError).
  template <class ApiError>
  static Model::TaskProgressResult MakeLongTaskErrorResult(
      const ApiError& error, const std::optional<std::vector<Model::LogEntry>>& log = std::nullopt) {
    return MakeLongTaskErrorResult(error.HttpStatus(), ParseModelEnumStringValue<Model::ErrorCode>(error.CodeWireString()),
                                   error.ResponseMessageOrFull(), log);
  }
};

}  // namespace LampwickLib::Util
