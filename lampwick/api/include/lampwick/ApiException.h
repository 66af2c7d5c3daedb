#pragma once
// The one error type of the API: an ErrorCode, the message for the client,
// for adminAccessRequired the body that the administrator helper gets in
// place of the client's, and the error it was made from. Its HTTP status
// comes from its code. The conversions turn every failure of the bridge
// (the "[domain:code]" marker at the end of its text) into one.

#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "lampwick/ApiErrorInfo.h"
#include "lampwick/ApiLogger.h"
#include "lampwick/ExceptionUtil.h"
#include "lampwick/ModelEnums.h"

namespace LampwickLib::Api {

using Model::ErrorCode;

class ApiException : public std::runtime_error, public Lampwick::LightServer::IApiError {
 public:
  // Where a failure arose: ParseRequest while a request record is turned
  // into a bridge record, Default everywhere else.
  enum class Context { Default = 0, ParseRequest = 1 };

  ApiException(ErrorCode code, std::optional<std::string> message, std::exception_ptr cause = nullptr,
               std::optional<std::string> adminRequestBody = std::nullopt);

  ErrorCode Code() const { return m_code; }
  const std::optional<std::string>& ResponseMessage() const { return m_responseMessage; }
  const std::optional<std::string>& AdminRequestBody() const { return m_adminRequestBody; }
  std::exception_ptr Cause() const { return m_cause; }
  // what(): the full message, the code's wire string, ": " and the message.

  int HttpStatus() const override { return HttpStatusFromCode(m_code); }
  // The code's wire string; "unknownError" for a code without one.
  std::string HttpReason() const { return ReasonOf(m_code); }
  std::string CodeWireString() const override { return HttpReason(); }
  std::string ResponseMessageOrFull() const override { return m_responseMessage ? *m_responseMessage : what(); }

  static int HttpStatusFromCode(ErrorCode code);
  static std::string ReasonOf(ErrorCode code);

  static ApiException AdminAccessRequired(std::string adminRequestBody);
  static ApiException InternalError(const std::string& text);
  static ApiException InvalidRequestData(const std::string& text);
  static ApiException InvalidBackupHandle();
  static ApiException InvalidFileSystemHandle();
  static ApiException InvalidImageBackupRevision();
  static ApiException InvalidBackupType(const std::string& text);
  static ApiException InvalidFileSystemItemId();
  static ApiException InvalidStorageType();
  static ApiException BitLockerVolumeNotUnlocked();

  // Never fail: what is not recognised ends in unknownError.
  static ApiException FromCoreException(std::exception_ptr error, Context context);
  static ApiException FromCoreExceptionMessage(const std::string& message, Context context, std::exception_ptr cause);
  static ApiException FromLwkError(const Util::ParsedDomainError& error, std::exception_ptr cause);
  static ApiException FromStartBackupError(const Util::ParsedDomainError& error, std::exception_ptr cause);
  static ApiException FromSysError(const Util::ParsedDomainError& error, std::exception_ptr cause);
  // An error of a plan's structured run log: its domain, code and properties.
  static ApiException FromBackupError(const std::string& domain, std::int64_t code,
                                      const std::map<std::string, std::string>& properties);

  // The failure wrapper of every facade operation: logs "Api." + operation +
  // " failed: " + the error's message to standard error and to the logger
  // (level error), and gives FromCoreException of the error.
  static ApiException LogAndMakeApiException(Lampwick::IApiLogger& logger, const std::string& operationName,
                                             std::exception_ptr error, Context context);

 private:
  ErrorCode m_code;
  std::optional<std::string> m_responseMessage;
  std::optional<std::string> m_adminRequestBody;
  std::exception_ptr m_cause;
};

// The message of any caught error, for logs and the conversions.
std::string MessageOf(std::exception_ptr error);

}  // namespace LampwickLib::Api
