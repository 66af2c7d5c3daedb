#pragma once

#include <map>

#include "basq/Base.h"
#include "basq/String.h"
#include "basq/Time.h"
#include "strx/StructuredLogEntryTokenizer.h"

namespace strx {

// One line of a structured log: "<time stamp>,<type character>,<subclass part>".
class CStructuredLogEntry : public basq::CBase {
 public:
  CStructuredLogEntry(char16_t typeChar, basq::CTime time, bool mustFlush)
      : m_time(time), m_typeChar(typeChar), m_mustFlush(mustFlush) {}
  CStructuredLogEntry(const CStructuredLogEntry&) = default;
  CStructuredLogEntry(CStructuredLogEntry&&) = default;
  CStructuredLogEntry& operator=(const CStructuredLogEntry&) = default;
  CStructuredLogEntry& operator=(CStructuredLogEntry&&) = default;
  ~CStructuredLogEntry() override = default;

  virtual basq::String toStringSubclass() const = 0;

  // The whole line without its line end; a line break from a subclass is
  // logged and dropped so that an entry never spans two lines.
  basq::String toString() const;

  basq::CTime getTime() const { return m_time; }
  char16_t getTypeChar() const { return m_typeChar; }
  bool mustFlushAfterWritingEntry() const { return m_mustFlush; }

  // "YYYY-MM-DDThh:mm:ss" in UTC; "xxxx-xx-xxTxx:xx:xx" for the unset time.
  static basq::String getTimeStampString(basq::CTime time);
  static basq::CTime getTimeStampFromString(const basq::String& text);
  // The plain form with ".uuuuuu" microseconds; "xxxx-xx-xxTxx:xx:xx.xxxxxx" unset.
  static basq::String getPreciseTimeStampString(basq::CTime time);
  static basq::CTime getPreciseTimeStampFromString(const basq::String& text);

  // "..." with backslash, double quote, line feed and carriage return escaped.
  static basq::String quoteString(const basq::String& text);
  // Backslash, line feed, carriage return and comma escaped: no comma remains.
  static basq::String escapeNonQuotedString(const basq::String& text);
  // {"key":"value",...} in key order.
  static basq::String mapToString(const std::map<basq::String, basq::String>& map);
  static basq::String parseQuotedString(CStructuredLogEntryTokenizer& tokenizer);
  // A key that occurs twice keeps its last value.
  static std::map<basq::String, basq::String> parseMap(CStructuredLogEntryTokenizer& tokenizer);
  // Up to the next comma or the end, then past that comma.
  static basq::String parseCommaSeparatedString(CStructuredLogEntryTokenizer& tokenizer, bool unescape);
  // The type field of a line, which must be exactly one character.
  static char16_t parseTypeChar(const basq::String& line);

 protected:
  // Reads the time and the type character; the subclass reads the rest.
  CStructuredLogEntry(const basq::String& line, bool mustFlush);
  static basq::String getSubclassPart(const basq::String& line);

 private:
  basq::CTime m_time;
  char16_t m_typeChar = 0;
  bool m_mustFlush = false;
};

}  // namespace strx
