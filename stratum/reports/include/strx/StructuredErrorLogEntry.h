#pragma once

#include "basq/Error.h"
#include "strx/StructuredLogEntry.h"

namespace strx {

// Entry 'E': an error with its domain, code, message, properties and cause
// chain. Its severity travels as the error property "severity".
class CStructuredErrorLogEntry : public CStructuredLogEntry {
 public:
  CStructuredErrorLogEntry(const basq::CError& error, basq::CTime time, bool mustFlush);
  // Does not check the type character; the no-error form is refused.
  CStructuredErrorLogEntry(const basq::String& line, bool mustFlush);
  CStructuredErrorLogEntry(const CStructuredErrorLogEntry&) = default;
  CStructuredErrorLogEntry(CStructuredErrorLogEntry&&) = default;
  CStructuredErrorLogEntry& operator=(const CStructuredErrorLogEntry&) = default;
  CStructuredErrorLogEntry& operator=(CStructuredErrorLogEntry&&) = default;
  ~CStructuredErrorLogEntry() override = default;

  static char16_t getTypeChar() { return u'E'; }
  const basq::CError& getError() const { return m_error; }
  basq::String getSeverity() const { return m_error.getProp("severity"); }
  void setSeverity(const basq::String& severity) { m_error.setProp("severity", severity); }
  basq::String toStringSubclass() const override { return getErrorString(&m_error); }

  // "<escaped domain>,<code>,<map>" with "-msg-" and "-cause-" in the map;
  // "_,_,{}" for no error.
  static basq::String getErrorString(const basq::CError* error);
  // Null for the no-error form. Only the base class comes back.
  static basq::PC<basq::CError> parseError(CStructuredLogEntryTokenizer& tokenizer);
  static basq::PC<basq::CError> parseError(const basq::String& text);

 private:
  basq::CError m_error;
};

}  // namespace strx
