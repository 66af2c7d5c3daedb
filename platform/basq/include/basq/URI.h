#pragma once
// CURI: a resource locator for local paths, network paths and cloud
// locations. This is the core form every stream reports; parsing, joining
// and normalising live in the files part of the library.

#include "basq/String.h"

namespace basq {

class CURI {
 public:
  CURI() = default;
  explicit CURI(const String& text) : m_text(text) {}

  bool isEmpty() const { return m_text.isEmpty(); }
  // The text form. `full` keeps user name and other parts that the short
  // display form may leave out.
  String toString(bool full = true) const {
    (void)full;
    return m_text;
  }
  bool operator==(const CURI& o) const { return m_text == o.m_text; }
  auto operator<=>(const CURI& o) const { return m_text <=> o.m_text; }

 private:
  String m_text;
};

}  // namespace basq
