/*
 * Finds a marker such as " [IO:5]" in an error text and splits the text into what stands before it
 * and the code.
 */
#include "lampwick/ExceptionUtil.h"

namespace LampwickLib::Util {

std::optional<ParsedDomainError> ExceptionUtil::TryExtractDomainErrorFromMessage(std::string_view message,
                                                                                std::string_view domain) {
  std::string marker = " [" + std::string(domain) + ":";
  auto at = message.find(marker);
  if (at == std::string_view::npos) {
    // The second form has a space for the colon: for the domain IO, " [IO 5]" also gives the code
    // "5".
    marker.back() = ' ';
    at = message.find(marker);
    if (at == std::string_view::npos) return std::nullopt;
  }
  const auto codeStart = at + marker.size();
  auto codeEnd = message.find_first_of("] ", codeStart);
  if (codeEnd == std::string_view::npos) codeEnd = message.size();
  return ParsedDomainError{std::string(domain), std::string(message.substr(0, at)),
                           std::string(message.substr(codeStart, codeEnd - codeStart))};
}

}  // namespace LampwickLib::Util
