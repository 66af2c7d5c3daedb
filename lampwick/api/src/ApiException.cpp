#include "lampwick/ApiException.h"

#include <cctype>
#include <charconv>

#include "lampwick/ModelUtil.h"

namespace LampwickLib::Api {

using Util::ExceptionUtil;
using Util::ParsedDomainError;

namespace {

std::string FullMessage(ErrorCode code, const std::optional<std::string>& message) {
  return ApiException::ReasonOf(code) + ": " + message.value_or("");
}

// A decimal integer with white space around it and a sign; -1 when the text
// is none.
std::int64_t ParseCodeNumber(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return -1;
  return value;
}

}  // namespace

ApiException::ApiException(ErrorCode code, std::optional<std::string> message, std::exception_ptr cause,
                           std::optional<std::string> adminRequestBody)
    : std::runtime_error(FullMessage(code, message)),
      m_code(code),
      m_responseMessage(std::move(message)),
      m_adminRequestBody(std::move(adminRequestBody)),
      m_cause(std::move(cause)) {}

int ApiException::HttpStatusFromCode(ErrorCode code) { return Util::ModelUtil::HttpStatusOfErrorCode(code); }

std::string ApiException::ReasonOf(ErrorCode code) {
  const auto wire = Model::WireStringOf(code);
  return wire ? std::string(*wire) : "unknownError";
}

ApiException ApiException::AdminAccessRequired(std::string adminRequestBody) {
  return {ErrorCode::AdminAccessRequired, "Admin access required", nullptr, std::move(adminRequestBody)};
}
ApiException ApiException::InternalError(const std::string& text) { return {ErrorCode::InternalError, text}; }
ApiException ApiException::InvalidRequestData(const std::string& text) {
  return {ErrorCode::InvalidRequestData, "Invalid request data: " + text};
}
ApiException ApiException::InvalidBackupHandle() { return {ErrorCode::InvalidBackupHandle, "Invalid backup handle"}; }
ApiException ApiException::InvalidFileSystemHandle() {
  return {ErrorCode::InvalidFileSystemHandle, "Invalid file system handle"};
}
ApiException ApiException::InvalidImageBackupRevision() {
  return {ErrorCode::InvalidImageBackupRevision, "Invalid image backup revision id"};
}
ApiException ApiException::InvalidBackupType(const std::string& text) { return {ErrorCode::InvalidBackupType, text}; }
ApiException ApiException::InvalidFileSystemItemId() {
  return {ErrorCode::InvalidFileSystemItemId, "Invalid filesystem item id."};
}
ApiException ApiException::InvalidStorageType() { return {ErrorCode::InvalidStorageType, "Invalid storage type."}; }
ApiException ApiException::BitLockerVolumeNotUnlocked() {
  return {ErrorCode::BitLockerVolumeNotUnlocked, "BitLocker volume was not unlocked."};
}

ApiException ApiException::FromCoreException(std::exception_ptr error, Context context) {
  try {
    std::rethrow_exception(error);
  } catch (const ApiException& e) {
    return e;
  } catch (const std::invalid_argument& e) {
    // The bridge binding's refusal of an absent text or a repeated map key.
    return {ErrorCode::InvalidRequestData, e.what(), error};
  } catch (const std::out_of_range& e) {
    return {ErrorCode::InvalidRequestData, e.what(), error};
  } catch (const std::exception& e) {
    return FromCoreExceptionMessage(e.what(), context, error);
  } catch (...) {
    return {ErrorCode::UnknownError, MessageOf(error), error};
  }
}

ApiException ApiException::FromCoreExceptionMessage(const std::string& message, Context context,
                                                    std::exception_ptr cause) {
  if (context == Context::ParseRequest && message.starts_with("[json.exception."))
    return {ErrorCode::InvalidRequestData, "Invalid request data: invalid json", cause};
  if (const auto e = ExceptionUtil::TryExtractDomainErrorFromMessage(message, "lwk")) return FromLwkError(*e, cause);
  if (const auto e = ExceptionUtil::TryExtractDomainErrorFromMessage(message, "startBackup"))
    return FromStartBackupError(*e, cause);
  if (const auto e = ExceptionUtil::TryExtractDomainErrorFromMessage(message, "sys")) return FromSysError(*e, cause);
  return {ErrorCode::UnknownError, message, cause};
}

ApiException ApiException::FromLwkError(const ParsedDomainError& error, std::exception_ptr cause) {
  auto code = ErrorCode::UnknownError;
  try {
    code = Util::ModelUtil::ParseModelEnumStringValue<ErrorCode>(error.CodeString);
  } catch (const std::exception&) {
  }
  return {code, error.Message, cause};
}

ApiException ApiException::FromStartBackupError(const ParsedDomainError& error, std::exception_ptr cause) {
  // The service's backup activation results.
  ErrorCode code;
  switch (ParseCodeNumber(error.CodeString)) {
    case 1: code = ErrorCode::PlanNotFound; break;
    case 5: code = ErrorCode::StorageUnavailable; break;
    case 6: code = ErrorCode::NotEnoughFreeSpace; break;
    case 9: code = ErrorCode::AllImageBackupSourceVolumesInaccessible; break;
    case 10: code = ErrorCode::PlanBlocked; break;
    case 12: code = ErrorCode::StorageSpeedLimitExceeded; break;
    default: code = ErrorCode::UnknownError; break;
  }
  return {code, error.Message, cause};
}

ApiException ApiException::FromSysError(const ParsedDomainError& error, std::exception_ptr cause) {
  // 12029: could not connect; 12007: the host name could not be resolved.
  const auto number = ParseCodeNumber(error.CodeString);
  const auto code = number == 12029 || number == 12007 ? ErrorCode::InternetConnectionError : ErrorCode::UnknownError;
  return {code, error.Message, cause};
}

ApiException ApiException::FromBackupError(const std::string& domain, std::int64_t code,
                                           const std::map<std::string, std::string>& properties) {
  const auto msg = properties.find("-msg-");
  std::string text = msg == properties.end() ? std::string() : msg->second;
  if (!domain.empty()) text += " [" + domain + ":" + std::to_string(code) + "]";
  return FromCoreExceptionMessage(text, Context::Default, nullptr);
}

ApiException ApiException::LogAndMakeApiException(Lampwick::IApiLogger& logger, const std::string& operationName,
                                                  std::exception_ptr error, Context context) {
  const std::string line = "Api." + operationName + " failed: " + MessageOf(error);
  Lampwick::WriteStderrLine(line);
  logger.Log(Lampwick::LogLevel::Error, line);
  return FromCoreException(error, context);
}

std::string MessageOf(std::exception_ptr error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "Unknown error";
}

}  // namespace LampwickLib::Api
