#pragma once
// The error-domain marker at the end of an error text from the bridge:
// "message [domain:code]" (or "[domain code ...]"). Stateless; any thread.

#include <optional>
#include <string>
#include <string_view>

namespace LampwickLib::Util {

struct ParsedDomainError {
  std::string Domain;
  std::string Message;     // the text before the marker
  std::string CodeString;  // up to the first "]" or blank; may be empty
};

class ExceptionUtil {
 public:
  static std::optional<ParsedDomainError> TryExtractDomainErrorFromMessage(std::string_view message,
                                                                          std::string_view domain);
};

}  // namespace LampwickLib::Util
