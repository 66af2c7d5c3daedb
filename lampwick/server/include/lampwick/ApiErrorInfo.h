#pragma once
// What an answer and a final error event say of an API error: its HTTP
// status, its code's wire string and its message. The API's error type
// implements IApiError; any other exception counts as internalError.

#include <stdexcept>
#include <string>

namespace Lampwick::LightServer {

class IApiError {
 public:
  virtual ~IApiError() = default;
  virtual int HttpStatus() const = 0;
  virtual std::string CodeWireString() const = 0;
  // The message for the client: the error's own text, or its full message
  // where it has none.
  virtual std::string ResponseMessageOrFull() const = 0;
  // Not answered here: the root handler forwards such a request to the
  // administrator helper.
  bool IsAdminAccessRequired() const { return CodeWireString() == "adminAccessRequired"; }
};

// The stand-in for the API's error type where the server meets a failure of
// its own: an internalError (500) with the failure's message.
class InternalApiError : public std::runtime_error, public IApiError {
 public:
  explicit InternalApiError(const std::string& message) : std::runtime_error(message) {}
  int HttpStatus() const override { return 500; }
  std::string CodeWireString() const override { return "internalError"; }
  std::string ResponseMessageOrFull() const override { return what(); }
};

}  // namespace Lampwick::LightServer
