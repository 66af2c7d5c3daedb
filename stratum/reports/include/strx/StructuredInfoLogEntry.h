#pragma once

#include "strx/StructuredLogEntry.h"

namespace strx {

// Entry 'I': its subclass part is an info code, written as is.
class CStructuredInfoLogEntry : public CStructuredLogEntry {
 public:
  CStructuredInfoLogEntry(const basq::String& infoCode, basq::CTime time, bool mustFlush)
      : CStructuredLogEntry(getTypeChar(), time, mustFlush), m_infoCode(infoCode) {}
  // Refuses a line of another type.
  CStructuredInfoLogEntry(const basq::String& line, bool mustFlush);
  CStructuredInfoLogEntry(const CStructuredInfoLogEntry&) = default;
  CStructuredInfoLogEntry(CStructuredInfoLogEntry&&) = default;
  CStructuredInfoLogEntry& operator=(const CStructuredInfoLogEntry&) = default;
  CStructuredInfoLogEntry& operator=(CStructuredInfoLogEntry&&) = default;
  ~CStructuredInfoLogEntry() override = default;

  static char16_t getTypeChar() { return u'I'; }
  const basq::String& getInfoCode() const { return m_infoCode; }
  basq::String toStringSubclass() const override { return m_infoCode; }

 private:
  basq::String m_infoCode;
};

}  // namespace strx
