/*
 * Turns the start of an HTTP error body into readable text, stripping markup when the content type
 * or an "<html" in the text marks it as HTML.
 */
#include <algorithm>
#include <exception>
#include <string_view>

#include "netloom/NetRequest.h"

namespace netloom {

using basq::String;

namespace {

// Repeats until a pass replaces nothing, since one pass can turn four spaces into two; `to` must
// not contain `from`, or the loop would not end.
void replaceRepeatedly(String& s, const String& from, const String& to) {
  while (s.replace(from, to) > 0) {
  }
}

String cleanHTML(String text) {
  size_t lt;
  while ((lt = text.find(u'<')) != String::npos) {
    // With no closing '>', as when the size limit cuts a tag in half, everything from '<' on is
    // dropped.
    size_t gt = text.find(u'>', lt);
    text = gt == String::npos ? text.left(lt) + " " : text.left(lt) + " " + text.mid(gt + 1);
  }
  text.replace("\r\n", "\n");
  text.replace("\t", " ");
  text = text.trim();
  // Goes first, so that at most one space is left beside a newline for the two single replacements
  // below.
  replaceRepeatedly(text, "  ", " ");
  text.replace(" \n", "\n");
  text.replace("\n ", "\n");
  replaceRepeatedly(text, "\n\n", "\n");
  return text;
}

}  // namespace

String CNetRequest::getServerErrorMessageFromResponseData(const void* data, int32_t count,
                                                          const basq::TMap<String, String>& headers) {
  try {
    // The first 4096 bytes say what went wrong; the rest of a large error body is not shown.
    size_t n = data ? static_cast<size_t>(std::clamp<int32_t>(count, 0, 4096)) : 0;
    String text = String::fromUTF8(std::string_view(static_cast<const char*>(data), n));
    const String* contentType = headers.find("content-type");
    if ((contentType && contentType->startsWith("text/html")) || text.contains("<html")) return cleanHTML(text);
    return text;
  } catch (const std::exception&) {
    return String();
  }
}

}  // namespace netloom
