#pragma once

#include <cstdint>

#include "basq/String.h"

namespace strx {

// Reads one structured log line left to right; never moves back.
class CStructuredLogEntryTokenizer {
 public:
  explicit CStructuredLogEntryTokenizer(const basq::String& text) : m_text(text) {}

  // The next character when it is one of chars (consumed), else 0; throws at the end.
  char16_t tryOneOf(const basq::String& chars);
  // As tryOneOf, but a character not among chars throws.
  char16_t expectOneOf(const basq::String& chars);
  char16_t tryOneOfOrEOS(const basq::String& chars);
  char16_t expectOneOfOrEOS(const basq::String& chars);

  // Up to (not past) the next c, or to the end.
  basq::String getStringUntilCharOrEOS_NoUnescaping(char16_t c);
  basq::String getStringUntilEOS_NoUnescaping();
  // Up to an unescaped end character (not consumed) or the end.
  basq::String getStringUntilOneOfOrEOS_WithUnescaping(const basq::String& endChars);
  // As the previous one, but the end of the text before an end character throws.
  basq::String getStringUntilOneOf_WithUnescaping(const basq::String& endChars);

  bool isEOS() const { return m_pos < 0 || static_cast<size_t>(m_pos) >= m_text.length(); }
  int32_t getPos() const { return m_pos; }

 private:
  basq::String readUnescaped(const basq::String& endChars, bool endCharRequired);
  basq::String m_text;
  int32_t m_pos = 0;
};

}  // namespace strx
