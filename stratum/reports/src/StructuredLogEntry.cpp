/*
 * Handles the shape that log lines share: a time stamp, a type character and a part owned by the
 * subclass, parted by commas. A tokenizer walks the text with one forward position and throws on
 * what it does not expect. The static helpers for quoting, escaping and maps are written in pairs,
 * so that what one writes the other reads back. Escaping also keeps an entry on a single line,
 * which the line-based reader depends on.
 */
#include <algorithm>
#include <cstdio>

#include "basq/Error.h"
#include "basq/Log.h"
#include "strx/StructuredInfoLogEntry.h"
#include "strx/StructuredLogEntry.h"
#include "strx/StructuredLogEntryTokenizer.h"

namespace strx {

namespace {

const char16_t kUnsetTimeStamp[] = u"xxxx-xx-xxTxx:xx:xx";

// The digits of a stamp written straight into its text: a run writes two
// stamps per file into its report, and printf's parsing of the format was
// most of the line's cost. Years outside 0-9999 keep printf's widths.
void putDigits(char16_t* at, int value, int width) {
  // Fills from the last digit to the first, so 7 in width 2 becomes "07". The value must not be
  // negative, and digits beyond the width are dropped; putSeconds therefore checks the year first.
  for (int i = width - 1; i >= 0; --i, value /= 10) at[i] = static_cast<char16_t>(u'0' + value % 10);
}

bool putSeconds(char16_t (&out)[19], const basq::CTimeFields& f) {
  // On false the buffer is left unset, and the callers format with snprintf instead.
  if (f.getYear() < 0 || f.getYear() > 9999) return false;
  // The pattern supplies the separators; the digits then go to offsets 0, 5, 8, 11, 14 and 17. Its
  // terminating null is not copied.
  const char16_t pattern[] = u"0000-00-00T00:00:00";
  std::copy(pattern, pattern + 19, out);
  putDigits(out, f.getYear(), 4);
  putDigits(out + 5, f.getMonth(), 2);
  putDigits(out + 8, f.getDay(), 2);
  putDigits(out + 11, f.getHour(), 2);
  putDigits(out + 14, f.getMinute(), 2);
  putDigits(out + 17, f.getSecond(), 2);
  return true;
}

[[noreturn]] void throwTokenizerError(const char* message, const char* action, const basq::String& text,
                                      int32_t pos, const char* charsKey, const basq::String& chars) {
  basq::CError error(message);
  error.setProp("action", action);
  error.setProp("entry", text);
  error.setProp("pos", basq::toString(static_cast<int64_t>(pos)));
  error.setProp(charsKey, chars);
  throw error;
}

}  // namespace

// Consumes the character only if it is one of chars. A mismatch returns 0 and leaves the position
// alone, while the end of the text throws.
char16_t CStructuredLogEntryTokenizer::tryOneOf(const basq::String& chars) {
  if (isEOS())
    throwTokenizerError("Unexpected end of string.", "CStructuredLogEntryTokenizer::tryOneOf", m_text, m_pos,
                        "tryChars", chars);
  char16_t c = m_text[static_cast<size_t>(m_pos)];
  if (!chars.contains(c)) return 0;
  ++m_pos;
  return c;
}

char16_t CStructuredLogEntryTokenizer::expectOneOf(const basq::String& chars) {
  char16_t c = tryOneOf(chars);
  if (c == 0)
    throwTokenizerError("Unexpected character.", "CStructuredLogEntryTokenizer::expectOneOf", m_text, m_pos,
                        "expectedChars", chars);
  return c;
}

// Here 0 may mean either the end or a character that did not match, so callers that must tell them
// apart have to ask isEOS.
char16_t CStructuredLogEntryTokenizer::tryOneOfOrEOS(const basq::String& chars) {
  return isEOS() ? 0 : tryOneOf(chars);
}

char16_t CStructuredLogEntryTokenizer::expectOneOfOrEOS(const basq::String& chars) {
  return isEOS() ? 0 : expectOneOf(chars);
}

// Stops in front of c without consuming it; the caller has to take the separator itself. If c does
// not occur, the rest of the text is returned.
basq::String CStructuredLogEntryTokenizer::getStringUntilCharOrEOS_NoUnescaping(char16_t c) {
  if (isEOS()) return basq::String();
  size_t start = static_cast<size_t>(m_pos);
  size_t end = m_text.find(c, start);
  if (end == basq::String::npos) end = m_text.length();
  m_pos = static_cast<int32_t>(end);
  return m_text.substr(start, end - start);
}

basq::String CStructuredLogEntryTokenizer::getStringUntilEOS_NoUnescaping() {
  if (isEOS()) return basq::String();
  basq::String rest = m_text.substr(static_cast<size_t>(m_pos));
  m_pos = static_cast<int32_t>(m_text.length());
  return rest;
}

basq::String CStructuredLogEntryTokenizer::getStringUntilOneOfOrEOS_WithUnescaping(const basq::String& endChars) {
  return readUnescaped(endChars, false);
}

basq::String CStructuredLogEntryTokenizer::getStringUntilOneOf_WithUnescaping(const basq::String& endChars) {
  return readUnescaped(endChars, true);
}

basq::String CStructuredLogEntryTokenizer::readUnescaped(const basq::String& endChars, bool endCharRequired) {
  basq::String out;
  for (;;) {
    if (isEOS()) {
      if (endCharRequired)
        throwTokenizerError("Unexpected end of string.", "CStructuredLogEntryTokenizer::getStringUntilOneOf_WithUnescaping",
                            m_text, m_pos, "endChars", endChars);
      return out;
    }
    char16_t c = m_text[static_cast<size_t>(m_pos)];
    // Tested before the backslash is handled, and an escaped character is consumed together with
    // its backslash. So in x\"y" the first quote becomes part of the text and only the second one
    // ends it.
    if (endChars.contains(c)) return out;
    ++m_pos;
    if (c != u'\\') {
      out += c;
      continue;
    }
    // A backslash with nothing behind it is an error even when the end of the text is allowed as a
    // terminator.
    if (isEOS()) throw basq::CError("Unexpected end of string");
    char16_t next = m_text[static_cast<size_t>(m_pos++)];
    switch (next) {
      case u'"': out += u'"'; break;
      case u'\\': out += u'\\'; break;
      // A comma is stored as \; so that a raw search for commas still finds the field borders:
      // a\;b,c yields "a,b" and stops at the real comma.
      case u';': out += u','; break;
      case u'n': out += u'\n'; break;
      case u'r': out += u'\r'; break;
      // An unknown pair is kept whole, backslash included.
      default: out += c; out += next; break;
    }
  }
}

// Reads just the two leading fields; subclasses get the remainder through getSubclassPart. An
// empty type field gives the type character 0 here, whereas parseTypeChar rejects it.
CStructuredLogEntry::CStructuredLogEntry(const basq::String& line, bool mustFlush) : m_mustFlush(mustFlush) {
  CStructuredLogEntryTokenizer tokenizer(line);
  basq::String stamp = tokenizer.getStringUntilCharOrEOS_NoUnescaping(u',');
  tokenizer.expectOneOfOrEOS(u",");
  m_time = getTimeStampFromString(stamp);
  basq::String type = parseCommaSeparatedString(tokenizer, false);
  m_typeChar = type.empty() ? 0 : type[0];
}

basq::String CStructuredLogEntry::toString() const {
  basq::String line = getTimeStampString(m_time);
  line += u',';
  line += m_typeChar;
  line += u',';
  line += toStringSubclass();
  // Last safeguard for a subclass that did not escape its text: a raw line break would split the
  // entry in two when read. The breaks are removed, not escaped, so they are lost from the text.
  if (line.contains(u'\n') || line.contains(u'\r')) {
    basq::logError(basq::String("INTERNAL ERROR: found line break in structured log entry string generation. "
                                "Removing line breaks and continuing. (entryString: '") +
                   line + basq::String("')"));
    basq::String kept;
    for (size_t i = 0; i < line.length(); ++i)
      if (line[i] != u'\n' && line[i] != u'\r') kept += line[i];
    line = kept;
  }
  return line;
}

// Gives UTC to the whole second. The text for an invalid time has the same 19 characters as a
// normal stamp, so the width stays fixed for years 0 to 9999.
basq::String CStructuredLogEntry::getTimeStampString(basq::CTime time) {
  if (!time.isValid()) return basq::String(kUnsetTimeStamp);
  basq::CTimeFields f = basq::CTimeFields::fromTimeUTC(time);
  char16_t text[19];
  if (putSeconds(text, f)) return basq::String(text, 19);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", f.getYear(), f.getMonth(), f.getDay(),
                f.getHour(), f.getMinute(), f.getSecond());
  return basq::String(buf);
}

basq::CTime CStructuredLogEntry::getTimeStampFromString(const basq::String& text) {
  if (text == basq::String(kUnsetTimeStamp)) return basq::CTime();
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  std::string utf8 = text.toUTF8();
  // sscanf returns the number of fields it filled, so fewer than 6 means that the text broke off
  // or did not match.
  if (std::sscanf(utf8.c_str(), "%04d-%02d-%02dT%02d:%02d:%02d", &y, &mo, &d, &h, &mi, &s) < 6)
    throw basq::CError("Invalid time stamp format.");
  basq::CTimeFields fields;
  fields.setDate(y, mo, d);
  fields.setTime(h, mi, s);
  return fields.toTime();
}

namespace {

const char16_t kUnsetPreciseTimeStamp[] = u"xxxx-xx-xxTxx:xx:xx.xxxxxx";

}  // namespace

basq::String CStructuredLogEntry::getPreciseTimeStampString(basq::CTime time) {
  if (!time.isValid()) return basq::String(kUnsetPreciseTimeStamp);
  basq::CTimeFields f = basq::CTimeFields::fromTimeUTC(time);
  int64_t micros = time.toMicros() % 1000000;
  // The remainder is negative for times before the epoch: -1 becomes 999999, which keeps the
  // fraction within six digits.
  if (micros < 0) micros += 1000000;
  char16_t text[19];
  if (putSeconds(text, f)) {
    std::u16string precise(text, 19);
    precise += u'.';
    // 19 characters and the point make 20; growing to 26 leaves room for six digits from index 20
    // on. 12 microseconds thus end as ".000012".
    precise.resize(26);
    putDigits(precise.data() + 20, static_cast<int>(micros), 6);
    return basq::String(std::move(precise));
  }
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06d", f.getYear(), f.getMonth(), f.getDay(),
                f.getHour(), f.getMinute(), f.getSecond(), static_cast<int>(micros));
  return basq::String(buf);
}

basq::CTime CStructuredLogEntry::getPreciseTimeStampFromString(const basq::String& text) {
  if (text == basq::String(kUnsetPreciseTimeStamp)) return basq::CTime();
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, us = 0;
  std::string utf8 = text.toUTF8();
  if (std::sscanf(utf8.c_str(), "%04d-%02d-%02dT%02d:%02d:%02d.%06d", &y, &mo, &d, &h, &mi, &s, &us) < 7)
    throw basq::CError("Invalid precise time stamp format.");
  basq::CTimeFields fields;
  fields.setDate(y, mo, d);
  fields.setTime(h, mi, s);
  return fields.toTime() + basq::CTimeSpan::fromMicros(us);
}

// Commas stay as they are, since the closing quote ends the text and not a separator. Backslash
// and quote must be escaped for parseQuotedString to find that end.
basq::String CStructuredLogEntry::quoteString(const basq::String& text) {
  basq::String out(u"\"");
  for (char16_t c : text) {
    switch (c) {
      case u'\\': out += u"\\\\"; break;
      case u'"': out += u"\\\""; break;
      case u'\n': out += u"\\n"; break;
      case u'\r': out += u"\\r"; break;
      default: out += c; break;
    }
  }
  out += u'"';
  return out;
}

// For fields that end at a comma. Quotes need no escape here, but a comma does: "a,b" is written
// as a\;b.
basq::String CStructuredLogEntry::escapeNonQuotedString(const basq::String& text) {
  basq::String out;
  for (char16_t c : text) {
    switch (c) {
      case u'\\': out += u"\\\\"; break;
      case u'\n': out += u"\\n"; break;
      case u'\r': out += u"\\r"; break;
      case u',': out += u"\\;"; break;
      default: out += c; break;
    }
  }
  return out;
}

// std::map iterates in key order, so equal maps give equal text whatever the order of insertion.
// An empty map is written as {}.
basq::String CStructuredLogEntry::mapToString(const std::map<basq::String, basq::String>& map) {
  basq::String out(u"{");
  bool first = true;
  for (const auto& [key, value] : map) {
    if (!first) out += u',';
    first = false;
    out += quoteString(key);
    out += u':';
    out += quoteString(value);
  }
  out += u'}';
  return out;
}

basq::String CStructuredLogEntry::parseQuotedString(CStructuredLogEntryTokenizer& tokenizer) {
  tokenizer.expectOneOf(u"\"");
  basq::String text = tokenizer.getStringUntilOneOf_WithUnescaping(u"\"");
  tokenizer.expectOneOf(u"\"");
  return text;
}

std::map<basq::String, basq::String> CStructuredLogEntry::parseMap(CStructuredLogEntryTokenizer& tokenizer) {
  std::map<basq::String, basq::String> map;
  tokenizer.expectOneOf(u"{");
  // The empty map is settled first because the loop below demands at least one pair.
  if (tokenizer.tryOneOf(u"}")) return map;
  do {
    basq::String key = parseQuotedString(tokenizer);
    tokenizer.expectOneOf(u":");
    // If a key occurs twice, the later value wins.
    map[key] = parseQuotedString(tokenizer);
  } while (tokenizer.expectOneOf(u",}") != u'}');
  return map;
}

// Also consumes the comma behind the field. At the end of the text it returns an empty string and
// does not throw, so callers see missing trailing fields as empty ones.
basq::String CStructuredLogEntry::parseCommaSeparatedString(CStructuredLogEntryTokenizer& tokenizer, bool unescape) {
  basq::String field = unescape ? tokenizer.getStringUntilOneOfOrEOS_WithUnescaping(u",")
                                : tokenizer.getStringUntilCharOrEOS_NoUnescaping(u',');
  tokenizer.expectOneOfOrEOS(u",");
  return field;
}

// Lets a parser choose the entry class before it builds one. The type field must be exactly one
// character long.
char16_t CStructuredLogEntry::parseTypeChar(const basq::String& line) {
  CStructuredLogEntryTokenizer tokenizer(line);
  tokenizer.getStringUntilCharOrEOS_NoUnescaping(u',');
  tokenizer.expectOneOfOrEOS(u",");
  basq::String type = parseCommaSeparatedString(tokenizer, false);
  if (type.length() != 1) throw basq::CError("Unexpected type");
  return type[0];
}

// Skips stamp and type and returns the rest raw, with its commas and escapes: from
// "stamp,E,io,5,{}" it gives "io,5,{}".
basq::String CStructuredLogEntry::getSubclassPart(const basq::String& line) {
  CStructuredLogEntryTokenizer tokenizer(line);
  for (int field = 0; field < 2; ++field) {
    tokenizer.getStringUntilCharOrEOS_NoUnescaping(u',');
    tokenizer.expectOneOfOrEOS(u",");
  }
  return tokenizer.getStringUntilEOS_NoUnescaping();
}

CStructuredInfoLogEntry::CStructuredInfoLogEntry(const basq::String& line, bool mustFlush)
    : CStructuredLogEntry(line, mustFlush) {
  // The qualified call asks the base class, whose constructor took the type from the line; the
  // other call gives the type this class stands for.
  if (CStructuredLogEntry::getTypeChar() != getTypeChar())
    throw basq::CError(basq::String("Unexpected structured log entry type (expected ") + basq::String(u"I") +
                       basq::String(")"));
  // The info code is the whole remainder of the line, taken without unescaping, so commas in it
  // survive.
  m_infoCode = getSubclassPart(line);
}

}  // namespace strx
