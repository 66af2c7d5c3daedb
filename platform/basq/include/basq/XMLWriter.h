#pragma once
// CXMLWriter: writes well-formed UTF-8 XML to an output stream, element by
// element or from a CXMLElement tree. Text and attribute values are
// escaped, and characters XML cannot hold become U+FFFD.

#include <vector>

#include "basq/Stream.h"
#include "basq/String.h"
#include "basq/XMLElement.h"

namespace basq {

class CXMLWriter {
 public:
  // The stream is not owned. With declaration, the first write is an XML
  // declaration.
  explicit CXMLWriter(IOutStream* out, bool declaration = true, bool indent = false);
  ~CXMLWriter();
  CXMLWriter(const CXMLWriter&) = delete;
  CXMLWriter& operator=(const CXMLWriter&) = delete;

  CXMLWriter& startElement(const String& name);
  // Only between startElement and the first text or child.
  CXMLWriter& addAttribute(const String& name, const String& value);
  CXMLWriter& addText(const String& text);
  CXMLWriter& endElement();
  CXMLWriter& writeElement(const CXMLElement& element);
  // Ends every open element.
  void finish();

  // Escapes text for element content and attribute values, dropping what
  // XML 1.0 forbids.
  static String escape(const String& text);
  // Checks a name: letters, digits, '_', '-', '.', ':', not starting with a digit.
  static bool isValidName(const String& name);

 private:
  void closeStartTag();
  void put(const String& s);
  IOutStream* m_out;
  bool m_declaration;
  bool m_indent;
  bool m_startOpen = false;
  bool m_hadChild = false;
  std::vector<String> m_open;
};

}  // namespace basq
