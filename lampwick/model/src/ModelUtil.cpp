#include "lampwick/ModelUtil.h"

namespace LampwickLib::Util {

Model::TaskProgressResult ModelUtil::MakeLongTaskResult(int status, const std::string& reason,
                                                        const ResponseBody& body) {
  Model::TaskProgressResult result;
  result.Status = status;
  result.Reason = reason;
  if (const auto* text = std::get_if<std::string>(&body))
    result.BodyJson = *text;
  else if (const auto* value = std::get_if<nlohmann::ordered_json>(&body))
    result.BodyJson = ModelToJson(*value);
  else
    result.BodyJson = "null";
  return result;
}

Model::TaskProgressResult ModelUtil::MakeLongTaskErrorResult(int httpStatus, Model::ErrorCode code,
                                                             const std::string& message,
                                                             const std::optional<std::vector<Model::LogEntry>>& log) {
  Model::ErrorResponse body;
  body.Error.emplace();
  body.Error->Message = message;
  body.Error->Code = code;
  body.Error->Log = log.value_or(std::vector<Model::LogEntry>{});
  return MakeLongTaskResult(httpStatus, GetModelEnumStringValue(code), ModelToJson(body));
}

}  // namespace LampwickLib::Util
