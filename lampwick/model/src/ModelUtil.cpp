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

int ModelUtil::HttpStatusOfErrorCode(Model::ErrorCode code) {
  using Model::ErrorCode;
  switch (code) {
    case ErrorCode::PlanNotFound:
    case ErrorCode::InvalidBackupHandle:
    case ErrorCode::InvalidFileSystemHandle:
    case ErrorCode::InvalidImageBackupRevision:
    case ErrorCode::InvalidFileSystemItemId:
    case ErrorCode::InvalidStorageType:
    case ErrorCode::DeviceNotFound:
      return 404;
    case ErrorCode::PlanHasNoBackupData:
      return 422;
    case ErrorCode::ErrorConnectingToBackupService:
    case ErrorCode::StorageUnavailable:
    case ErrorCode::StorageSpeedLimitExceeded:
      return 502;
    case ErrorCode::InvalidRequestData:
    case ErrorCode::InvalidBackupType:
      return 400;
    case ErrorCode::AdminAccessRequired:
      return 403;
    case ErrorCode::NotEnoughFreeSpace:
      return 507;
    case ErrorCode::AllImageBackupSourceVolumesInaccessible:
    case ErrorCode::InvalidLogin:
      return 409;
    case ErrorCode::PlanBlocked:
      return 423;
    default:
      return 500;
  }
}

}  // namespace LampwickLib::Util
