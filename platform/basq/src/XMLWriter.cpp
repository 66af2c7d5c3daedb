/*
 * Holds XML elements as a tree and writes XML as UTF-8 to a stream. The writer keeps a stack of
 * open element names and leaves the latest start tag unfinished until text, a child or the end
 * arrives, so attributes can still be added to it. Calls therefore go in order: startElement,
 * addAttribute, then text or children, then endElement. writeElement drives the same calls from a
 * tree.
 */
#include "basq/XMLWriter.h"

#include "basq/Error.h"

namespace basq {

CXMLElement::CXMLElement(const String& name, const CProps& attributes, const String& text)
    : m_name(name), m_attributes(attributes), m_text(text) {}

// Copies the whole subtree, so changing a child of the copy does not touch the source.
CXMLElement::CXMLElement(const CXMLElement& o) : CBase(), m_name(o.m_name), m_attributes(o.m_attributes), m_text(o.m_text) {
  for (const auto& c : o.m_children) m_children.emplace_back(new CXMLElement(*c));
}

CXMLElement& CXMLElement::operator=(const CXMLElement& o) {
  // Without this check, clearing the children would also empty the source.
  if (this == &o) return *this;
  m_name = o.m_name;
  m_attributes = o.m_attributes;
  m_text = o.m_text;
  m_children.clear();
  for (const auto& c : o.m_children) m_children.emplace_back(new CXMLElement(*c));
  return *this;
}

CXMLElement* CXMLElement::addChild(CXMLElement* child) {
  m_children.emplace_back(child);
  return child;
}

P<CXMLElement> CXMLElement::addChild(const String& name, const String& text) {
  P<CXMLElement> c(new CXMLElement(name, CProps(), text));
  m_children.push_back(c);
  return c;
}

// Looks at direct children only and returns the first match, or null if there is none.
P<CXMLElement> CXMLElement::findChild(const String& name) const {
  for (const auto& c : m_children)
    if (c->getName() == name) return c;
  return nullptr;
}

CXMLWriter::CXMLWriter(IOutStream* out, bool declaration, bool indent)
    : m_out(out), m_declaration(declaration), m_indent(indent) {}

// Closes nothing: elements still open stay that way in the stream, which CXMLLog::sessionStart
// depends on.
CXMLWriter::~CXMLWriter() = default;

void CXMLWriter::put(const String& s) {
  std::string u = s.toUTF8();
  m_out->write(u.data(), static_cast<int64_t>(u.size()));
}

String CXMLWriter::escape(const String& text) {
  String r;
  r.reserve(text.size());
  const size_t n = text.size();
  for (size_t i = 0; i < n; ++i) {
    char16_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 < n && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
        r += c;
        // Moving past the second half matters, as the check below would take it for a lone
        // surrogate. 0xD83D followed by 0xDE00 is copied as a pair; 0xD83D alone becomes one
        // U+FFFD.
        r += text[++i];
      } else {
        r += u'\uFFFD';
      }
      continue;
    }
    // XML 1.0 does not allow these characters even as references, so a replacement character
    // stands in for them.
    if ((c >= 0xDC00 && c <= 0xDFFF) || c == 0xFFFE || c == 0xFFFF || (c < 0x20 && c != '\t' && c != '\n' && c != '\r')) {
      r += u'\uFFFD';
      continue;
    }
    switch (c) {
      case '<': r += "&lt;"; break;
      case '>': r += "&gt;"; break;
      case '&': r += "&amp;"; break;
      case '"': r += "&quot;"; break;
      case '\'': r += "&apos;"; break;
      // Written as references because a parser turns a plain carriage return into a newline, and a
      // plain tab in an attribute into a space.
      case '\r': r += "&#13;"; break;
      case '\t': r += "&#9;"; break;
      default: r += c;
    }
  }
  return r;
}

// Looser than the XML standard, as any character from 0x80 up passes. "a1" is valid, "1a" is not.
bool CXMLWriter::isValidName(const String& name) {
  if (name.isEmpty() || (name[0] >= '0' && name[0] <= '9') || name[0] == '-' || name[0] == '.') return false;
  for (char16_t c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
              c == '.' || c == ':' || c >= 0x80;
    if (!ok) return false;
  }
  return true;
}

void CXMLWriter::closeStartTag() {
  if (m_startOpen) {
    put(">");
    m_startOpen = false;
  }
}

CXMLWriter& CXMLWriter::startElement(const String& name) {
  // Checked before any output, so a bad name leaves both stream and state as they were.
  if (!isValidName(name)) throw CInvalidArgError("CXMLWriter::startElement", "invalid XML element name: " + name);
  if (m_declaration) {
    put("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
    m_declaration = false;
  }
  closeStartTag();
  if (m_indent && !m_open.empty()) put("\n" + String(m_open.size() * 2, u' '));
  put("<" + name);
  m_open.push_back(name);
  m_startOpen = true;
  // The flag speaks of the innermost open element: a new one has no child yet, and endElement sets
  // it for the parent. It keeps the end tag of an element with text alone on the same line.
  m_hadChild = false;
  return *this;
}

CXMLWriter& CXMLWriter::addAttribute(const String& name, const String& value) {
  if (!m_startOpen) throw CBadStateError("XML attribute outside a start tag: " + name);
  if (!isValidName(name)) throw CInvalidArgError("CXMLWriter::addAttribute", "invalid XML attribute name: " + name);
  String v = escape(value);
  // Done after escape, which would otherwise escape the ampersand of this reference. In attributes
  // a parser would read a plain newline as a space.
  v.replace("\n", "&#10;");
  put(" " + name + "=\"" + v + "\"");
  return *this;
}

// Even empty text finishes the start tag, so the element then gets a separate end tag instead of
// the short form.
CXMLWriter& CXMLWriter::addText(const String& text) {
  if (m_open.empty()) throw CBadStateError("XML text outside an element");
  closeStartTag();
  put(escape(text));
  return *this;
}

CXMLWriter& CXMLWriter::endElement() {
  if (m_open.empty()) throw CBadStateError("XML end without an open element");
  // A copy, since pop_back destroys the stored name before it is written.
  String name = m_open.back();
  m_open.pop_back();
  if (m_startOpen) {
    put("/>");
    m_startOpen = false;
  } else {
    if (m_indent && m_hadChild) put("\n" + String(m_open.size() * 2, u' '));
    put("</" + name + ">");
  }
  m_hadChild = true;
  return *this;
}

CXMLWriter& CXMLWriter::writeElement(const CXMLElement& e) {
  startElement(e.getName());
  for (const auto& [k, v] : e.getAttributes()) addAttribute(k, v);
  // Skipping empty text lets an element without children end in the short form.
  if (!e.getText().isEmpty()) addText(e.getText());
  for (const auto& c : e.getChildren()) writeElement(*c);
  return endElement();
}

void CXMLWriter::finish() {
  while (!m_open.empty()) endElement();
  if (m_indent) put("\n");
}

}  // namespace basq
