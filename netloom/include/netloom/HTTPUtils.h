#pragma once
// Small text forms of HTTP: percent-encoding of URL parts and query strings,
// form bodies, status lines, raw response header blocks, HTTP dates,
// Content-Disposition values and a plain e-mail address check. Stateless;
// callable from any thread. The percent-encoders work on UTF-8 bytes.

#include <cstdint>
#include <list>
#include <map>
#include <utility>

#include "basq/Map.h"
#include "basq/Props.h"
#include "basq/String.h"
#include "basq/Time.h"

namespace netloom {

// Letters, digits and "-._~" stay; a space becomes "+" when spaceAsPlus;
// every other byte becomes "%" and two lower-case hex digits.
basq::String urlEscape(const basq::String& text, bool spaceAsPlus);
// Malformed escapes are copied through.
basq::String urlUnescape(const basq::String& text, bool plusAsSpace);
// "k1=v1&k2=v2" in key order, spaces as "+".
basq::String encodeURLParams(const basq::TMap<basq::String, basq::String>& params);
// Adds or overwrites entries; the map is not cleared.
void decodeURLParams(const basq::String& text, basq::TMap<basq::String, basq::String>& params);
// URI escaping (keepSlash as given), then "%20" as "+".
basq::String formURLEncode(const basq::String& text, bool keepSlash);
basq::String formURLEncode(const std::map<basq::String, basq::String>& params, bool keepSlash);
basq::String formURLEncode(const basq::CProps& params, bool keepSlash);

// "HTTP/1.1 404 Not Found" gives 404 and "Not Found". Throws basq::CError
// "Invalid HTTP status line: '<line>'" for a line without the "http/" prefix
// (any case), without a space or with a code that is not a number; then
// neither output changes.
void parseHTTPStatusLine(const basq::String& line, int32_t& code, basq::String& info);
int32_t getStatusCodeFromHTTPStatusLine(const basq::String& line);
basq::String getInfoFromHTTPStatusLine(const basq::String& line);

// Appends the "Name: value" lines of a block whose lines end with CR LF;
// lines without a colon (the status line) are skipped, folded lines joined.
void parseRawHeaderData(const basq::String& raw, std::list<std::pair<basq::String, basq::String>>& headers);

// An HTTP date in any of its three forms, as UTC fields. False (and default
// fields) when the text is not a date.
bool tryParseHttpDateTime(const basq::String& text, basq::CTimeFields& fields);

// The disposition type in lower case; quoted parameters go into the map
// under lower-case names (unquoted ones end the parsing). The map is not
// cleared.
basq::String parseContentDispositionHeader(const basq::String& value, basq::TMap<basq::String, basq::String>& params);

// One "@" after the first character, a "." after it, no blank, control
// character, double quote, "<" or ">".
bool isValidEmailAddress(const basq::String& text);

}  // namespace netloom
