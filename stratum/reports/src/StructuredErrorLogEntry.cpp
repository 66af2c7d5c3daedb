/*
 * Turns an error into the last fields of a log line and back: domain, code, and a map in braces.
 * Message and cause have no fields of their own; they travel in the map under reserved keys beside
 * the error's properties. A cause is written as the same kind of text inside a map value, so both
 * directions recurse along the chain of causes.
 */
#include "strx/StructuredErrorLogEntry.h"

namespace strx {

namespace {

const char16_t kNoError[] = u"_,_,{}";
const char16_t kMessageKey[] = u"-msg-";
const char16_t kCauseKey[] = u"-cause-";

}  // namespace

CStructuredErrorLogEntry::CStructuredErrorLogEntry(const basq::CError& error, basq::CTime time, bool mustFlush)
    : CStructuredLogEntry(getTypeChar(), time, mustFlush), m_error(error) {}

CStructuredErrorLogEntry::CStructuredErrorLogEntry(const basq::String& line, bool mustFlush)
    : CStructuredLogEntry(line, mustFlush) {
  CStructuredLogEntryTokenizer tokenizer(getSubclassPart(line));
  basq::PC<basq::CError> error = parseError(tokenizer);
  if (!error)
    throw basq::CParseError(
        basq::String("Invalid string for structured error log entry (error must not be NULL): '") + line + "'.");
  m_error = *error;
}

basq::String CStructuredErrorLogEntry::getErrorString(const basq::CError* error) {
  if (!error) return basq::String(kNoError);
  std::map<basq::String, basq::String> map;
  // The properties go in first, so a property that bears a reserved key is overwritten by the real
  // message or cause.
  for (const auto& [key, value] : error->getProps()) map[key] = value;
  map[kMessageKey] = error->getMessage();
  if (basq::PC<basq::CError> cause = error->getCause()) map[kCauseKey] = getErrorString(cause.get());
  return escapeNonQuotedString(error->getDomain()) + "," + basq::toString(error->getCode()) + "," + mapToString(map);
}

basq::PC<basq::CError> CStructuredErrorLogEntry::parseError(CStructuredLogEntryTokenizer& tokenizer) {
  basq::String domain = parseCommaSeparatedString(tokenizer, true);
  basq::String codeText = parseCommaSeparatedString(tokenizer, false);
  // Both fields must be "_" for the null error. A domain of "_" alone is no clash, since a real
  // code is written as a number. The braces are still consumed, which leaves the tokenizer behind
  // the error for fields that follow.
  if (domain == "_" && codeText == "_") {
    tokenizer.expectOneOf(u"{");
    tokenizer.expectOneOf(u"}");
    return nullptr;
  }
  int64_t code = basq::parseInt64(codeText, false);
  std::map<basq::String, basq::String> map = parseMap(tokenizer);
  basq::PC<basq::CError> cause;
  if (auto it = map.find(kCauseKey); it != map.end()) {
    basq::String causeText = it->second;
    // Reserved keys are taken out of the map so that what remains is just the properties.
    map.erase(it);
    if (!causeText.empty()) cause = parseError(causeText);
  }
  basq::String message;
  if (auto it = map.find(kMessageKey); it != map.end()) {
    message = it->second;
    map.erase(it);
  }
  basq::CProps props;
  for (const auto& [key, value] : map) props.set(key, value);
  return basq::PC<basq::CError>(new basq::CError(message, domain, code, props, cause.get()));
}

basq::PC<basq::CError> CStructuredErrorLogEntry::parseError(const basq::String& text) {
  CStructuredLogEntryTokenizer tokenizer(text);
  return parseError(tokenizer);
}

}  // namespace strx
