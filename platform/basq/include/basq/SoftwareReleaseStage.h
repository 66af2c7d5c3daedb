#pragma once
// CSoftwareReleaseStage: the release stage of a product build ("alpha",
// "beta", "rc", "release", ...), read from a version file and passed on in
// URLs and headers as its text.

#include "basq/String.h"

namespace basq {

class CSoftwareReleaseStage {
 public:
  CSoftwareReleaseStage() = default;
  // Blanks around the text are dropped; the text is kept as written.
  explicit CSoftwareReleaseStage(const String& text) : m_text(text.trim()) {}

  bool isEmpty() const { return m_text.isEmpty(); }
  bool isFinalRelease() const { return m_text.equalsNoCase(u"release") || m_text.equalsNoCase(u"final"); }
  String toString() const { return m_text; }
  bool operator==(const CSoftwareReleaseStage& o) const { return m_text == o.m_text; }

 private:
  String m_text;
};

}  // namespace basq
