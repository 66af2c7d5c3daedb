/*
 * Reads and writes wx XML documents as UTF-8 held in memory, and looks up child elements by name.
 * Loading brings its input to UTF-8 bytes and hands them to loadXMLDocument; the load functions
 * turn a failure into an exception, while the validity check returns it. Saving to UTF-8 first
 * refuses characters that XML forbids, then writes through a fast saver if the document qualifies
 * and through wx's own saver if not. A caller that would rather lose such characters than have the
 * save fail runs the replacing function on the tree beforehand.
 */
#include "paneli/XMLUtils.h"

#include <wx/stream.h>

#include <cstdio>
#include <string>
#include <vector>

#include "basq/Error.h"
#include "paneli/WXString.h"
#include "paneli/XMLLoader.h"

namespace paneli {
namespace {

[[noreturn]] void throwLoadFailed() { throw basq::CError("wxXMLDocument::Load failed", basq::String(), -1); }

bool loadUTF8(wxXmlDocument& doc, const void* data, size_t count) { return loadXMLDocument(doc, data, count); }

}  // namespace

// Looks at direct children, not deeper ones, and returns the first match in document order. Names
// are compared case-sensitively. A null parent gives null, so lookups can be chained without a
// test between them.
wxXmlNode* findXMLChildElement(wxXmlNode* parent, const basq::String& name) {
  if (!parent) return nullptr;
  const wxString wanted = toWX(name);
  for (wxXmlNode* child = parent->GetChildren(); child; child = child->GetNext()) {
    if (child->GetType() == wxXML_ELEMENT_NODE && child->GetName() == wanted) return child;
  }
  return nullptr;
}

basq::String getXMLChildElementContent(wxXmlNode* parent, const basq::String& name,
                                       const basq::String& defaultValue) {
  wxXmlNode* child = findXMLChildElement(parent, name);
  // The default stands for a missing element, not for an empty one: <a/> gives an empty string.
  return child ? fromWX(child->GetNodeContent()) : defaultValue;
}

bool isValidXMLData(const basq::String& text) {
  const std::string utf8 = text.toUTF8();
  // The document is parsed in full and thrown away; what counts is whether the parse succeeds.
  wxXmlDocument doc;
  return loadUTF8(doc, utf8.data(), utf8.size());
}

void loadXMLDocumentFromString(wxXmlDocument& doc, basq::String text) {
  const std::string utf8 = text.toUTF8();
  if (!loadUTF8(doc, utf8.data(), utf8.size())) throwLoadFailed();
}

void loadXMLDocumentFromUTF8Data(wxXmlDocument& doc, const void* data, int count) {
  // Tested before the cast below, where a negative count would turn into a huge size_t. A null
  // pointer is accepted with a count of 0.
  if (count < 0 || (count > 0 && !data))
    throw basq::CInvalidArgError("paneli::loadXMLDocumentFromUTF8Data", "Invalid data or byte count");
  if (!loadUTF8(doc, data, static_cast<size_t>(count))) throwLoadFailed();
}

void loadXMLDocumentFromBuggyWCharedUTF8String(wxXmlDocument& doc, basq::String text) {
  std::string bytes(text.size(), '\0');
  // Takes each character as one byte of UTF-8 text that was widened without decoding. An e-acute
  // arrives as the two characters U+00C3 and U+00A9, becomes the bytes C3 A9 and is then decoded
  // to U+00E9. Bits above the low eight are dropped.
  for (size_t i = 0; i < text.size(); ++i) bytes[i] = static_cast<char>(text[i] & 0xFF);
  loadXMLDocumentFromString(doc, basq::String::fromUTF8(bytes));
}

bool isXMLCharacter(char32_t c) {
  if (c < 0x20) return c == '\t' || c == '\n' || c == '\r';
  // Leaves out the surrogates 0xD800 to 0xDFFF, the two values 0xFFFE and 0xFFFF, and whatever
  // lies above 0x10FFFF. So 0xFFFD passes the first half, 0xFFFE fails both halves, and 0x10000
  // passes the second.
  return (c < 0xD800 || (c > 0xDFFF && c < 0xFFFE)) || (c > 0xFFFF && c <= 0x10FFFF);
}

std::optional<char32_t> findCharacterXMLCannotCarry(const wxString& text) {
  // Stops at the first forbidden character; an empty text has none and gives nullopt.
  for (wxUniChar c : text)
    if (!isXMLCharacter(static_cast<char32_t>(c.GetValue()))) return static_cast<char32_t>(c.GetValue());
  return std::nullopt;
}

namespace {

wxString replaced(const wxString& text) {
  // The common case, a text with nothing to replace, is returned without being rebuilt.
  if (!findCharacterXMLCannotCarry(text)) return text;
  wxString out;
  out.reserve(text.length());
  // One U+FFFD stands in for each forbidden character, so the number of characters stays the same.
  for (wxUniChar c : text) out += isXMLCharacter(static_cast<char32_t>(c.GetValue())) ? c : wxUniChar(0xFFFD);
  return out;
}

// Iterative: a document's depth is no bound on the stack.
template <class Visit>
void forEachNode(wxXmlNode* top, Visit visit) {
  // Visits a node before its children. For a top with children a and c, where a holds b, the order
  // is top, a, b, c: after b the walk climbs to a and steps to c, and after c it climbs to top and
  // ends. The visitor may change a node's contents but must not delete it, as its links are read
  // after the visit.
  for (wxXmlNode* node = top; node;) {
    visit(node);
    if (node->GetChildren()) {
      node = node->GetChildren();
      continue;
    }
    while (node != top && !node->GetNext()) node = node->GetParent();
    // Being back at top ends the walk, so the siblings of top are not visited.
    node = node == top ? nullptr : node->GetNext();
  }
}

std::string hexOf(char32_t c) {
  char text[16];
  // Pads to at least four digits: 1 becomes "U+0001" and 0x1F600 becomes "U+1F600". The longest
  // 32-bit result takes 10 characters and its terminator, which fits the buffer.
  std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(c));
  return text;
}

void refuseCharactersXMLCannotCarry(const wxXmlDocument& doc) {
  wxXmlNode* top = doc.GetDocumentNode();
  if (!top) return;
  // Throws at the first forbidden character in document order. A parent is visited before its
  // texts, so the element name quoted in the message for a text has already passed the check.
  forEachNode(top, [](wxXmlNode* node) {
    // A text is named by the element it stands in.
    const wxXmlNode* element = node->GetType() == wxXML_ELEMENT_NODE || !node->GetParent() ? node : node->GetParent();
    auto check = [element](const wxString& text, const wxString& where) {
      if (const auto c = findCharacterXMLCannotCarry(text))
        throw basq::CError(basq::String::fromUTF8("XML cannot carry the character " + hexOf(*c) + " of " +
                                                  std::string(where.utf8_str()) + " in <" +
                                                  std::string(element->GetName().utf8_str()) + ">"),
                           basq::String(), -1);
    };
    check(node->GetName(), "the name");
    check(node->GetContent(), "the text");
    for (const wxXmlAttribute* a = node->GetAttributes(); a; a = a->GetNext()) {
      // Checked before the value, because the message about the value quotes this name.
      check(a->GetName(), "an attribute's name");
      check(a->GetValue(), "the attribute " + a->GetName());
    }
  });
}

// wxMemoryOutputStream grows its buffer by each write's size, and wx's
// saver writes every name and value on its own: realloc copied the whole
// document again for each of them.
class CStringOutputStream : public wxOutputStream {
 public:
  // Keeps a reference, so the string must outlive the stream.
  explicit CStringOutputStream(std::string& out) : m_out(out) {}

 protected:
  size_t OnSysWrite(const void* buffer, size_t size) override {
    m_out.append(static_cast<const char*>(buffer), size);
    // Reporting the full size tells wx that the whole block was written; a smaller number would
    // count as a write error.
    return size;
  }
  wxFileOffset OnSysTell() const override { return static_cast<wxFileOffset>(m_out.size()); }

 private:
  std::string& m_out;
};

}  // namespace

void replaceCharactersXMLCannotCarry(wxXmlNode* node) {
  if (!node) return;
  // Changes the node and its descendants in place; its siblings stay as they are. Afterwards this
  // subtree passes the check made by saveXMLDocumentToUTF8.
  forEachNode(node, [](wxXmlNode* n) {
    n->SetName(replaced(n->GetName()));
    n->SetContent(replaced(n->GetContent()));
    for (wxXmlAttribute* a = n->GetAttributes(); a; a = a->GetNext()) {
      a->SetName(replaced(a->GetName()));
      a->SetValue(replaced(a->GetValue()));
    }
  });
}

namespace {

void appendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    // Two bytes: U+00E9 gives 0xC0 | 0x03 = C3 and 0x80 | 0x29 = A9.
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    // Three bytes: U+20AC gives E2 82 AC, from the bit groups 0x2, 0x02 and 0x2C.
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    // Four bytes: U+1F600 gives F0 9F 98 80, from the bit groups 0x0, 0x1F, 0x18 and 0x00.
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

void appendPlain(std::string& out, const wxString& text) {
  // Does no escaping. It serves names, comments, CDATA, processing instructions and the document's
  // header, where a reference such as &lt; would not be read as one.
  for (wxUniChar c : text) appendUTF8(out, static_cast<char32_t>(c.GetValue()));
}

// The references wx's saver writes: in both kinds of text for markup and a
// carriage return, in an attribute also for the quote, tab and line feed
// (which a reader would otherwise read as blanks).
void appendEscaped(std::string& out, const wxString& text, bool attribute) {
  for (wxUniChar u : text) {
    const auto c = static_cast<char32_t>(u.GetValue());
    // One pass over the source characters, so the ampersand of a reference just written is not
    // escaped again. The value a"< becomes a&quot;&lt; in an attribute and a"&lt; in a text.
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '\r': out += "&#xD;"; break;
      case '"': out += attribute ? "&quot;" : "\""; break;
      case '\t': out += attribute ? "&#x9;" : "\t"; break;
      case '\n': out += attribute ? "&#xA;" : "\n"; break;
      default: appendUTF8(out, c);
    }
  }
}

// wx's saver, byte for byte, for the documents it writes in UTF-8: wx
// converts every name and value on its own through iconv, at some 25 MB/s.
// False for a document this does not write (another encoding, raw text,
// a node of another type): wx's saver writes it then.
class CFastSaver {
 public:
  CFastSaver(std::string& out, int indentStep, const wxString& eol)
      : m_out(out), m_step(indentStep), m_eol(eol.utf8_string()) {}

  // Must be true before document() is called: start() takes a node type it does not know for a
  // processing instruction.
  static bool writes(const wxXmlDocument& doc) {
    // The case of the name does not matter, and a document without an encoding is left to wx's
    // saver.
    if (doc.GetFileEncoding().Lower() != "utf-8") return false;
    bool ok = true;
    forEachNode(doc.GetDocumentNode(), [&ok](wxXmlNode* node) {
      switch (node->GetType()) {
        case wxXML_TEXT_NODE: ok = ok && !node->GetNoConversion(); break;
        case wxXML_ELEMENT_NODE:
        case wxXML_CDATA_SECTION_NODE:
        case wxXML_COMMENT_NODE:
        case wxXML_PI_NODE: break;
        // A document node is accepted as the root of the tree, not inside it.
        case wxXML_DOCUMENT_NODE: ok = ok && !node->GetParent(); break;
        default: ok = false;
      }
    });
    return ok;
  }

  void document(const wxXmlDocument& doc) {
    m_out += "<?xml version=\"";
    appendPlain(m_out, doc.GetVersion());
    m_out += "\" encoding=\"";
    appendPlain(m_out, doc.GetFileEncoding());
    m_out += "\"?>" + m_eol;
    const wxString doctype = doc.GetDoctype().GetFullString();
    if (!doctype.empty()) {
      m_out += "<!DOCTYPE ";
      appendPlain(m_out, doctype);
      m_out += ">" + m_eol;
    }
    // Comments and processing instructions beside the root element are children of the document
    // node too, so the loop covers them along with the root, ending each with a line break.
    for (const wxXmlNode* node = doc.GetDocumentNode()->GetChildren(); node; node = node->GetNext()) {
      tree(node);
      m_out += m_eol;
    }
  }

 private:
  void indentation(int indent) {
    m_out += m_eol;
    // Callers test for m_step >= 0 first. A negative step would make indent negative, and the cast
    // would turn that into a huge count.
    m_out.append(static_cast<size_t>(indent), ' ');
  }

  // A child is indented unless it is text; so is the end tag after a last
  // child that is no text.
  void tree(const wxXmlNode* top) {
    struct Open {
      const wxXmlNode* element;
      int indent;
    };
    // Holds the elements whose end tag is still due, innermost last, with the indent each began
    // at. With step 2, <a> holding <b/> and the text x comes out as <a>, a line break, two blanks,
    // <b/>x</a>: neither the text nor the end tag after it gets a line of its own.
    std::vector<Open> open;
    const wxXmlNode* node = top;
    int indent = 0;
    for (;;) {
      if (start(node)) {
        open.push_back({node, indent});
        // Not null, since start() returns true just for an element with children.
        node = node->GetChildren();
        indent += m_step;
        if (m_step >= 0 && node->GetType() != wxXML_TEXT_NODE) indentation(indent);
        continue;
      }
      // The node is written whole: on to its next sibling, or end the
      // elements it was the last child of.
      for (;;) {
        // Tested before the siblings are looked at, so that those of top are left to document().
        if (open.empty()) return;
        if (const wxXmlNode* next = node->GetNext()) {
          node = next;
          if (m_step >= 0 && node->GetType() != wxXML_TEXT_NODE) indentation(indent);
          break;
        }
        const Open closed = open.back();
        open.pop_back();
        indent = closed.indent;
        // Here node is still the last child of the element being closed, and its type decides
        // whether the end tag goes on a new line.
        if (m_step >= 0 && node->GetType() != wxXML_TEXT_NODE) indentation(indent);
        m_out += "</";
        appendPlain(m_out, closed.element->GetName());
        m_out += ">";
        // The closed element now counts as written, and the loop goes on to its next sibling at
        // the restored indent.
        node = closed.element;
      }
    }
  }

  // Writes a node that has no children whole, and the start tag of an
  // element that has; true for the latter.
  bool start(const wxXmlNode* node) {
    switch (node->GetType()) {
      case wxXML_ELEMENT_NODE:
        m_out += "<";
        appendPlain(m_out, node->GetName());
        for (const wxXmlAttribute* a = node->GetAttributes(); a; a = a->GetNext()) {
          m_out += " ";
          appendPlain(m_out, a->GetName());
          m_out += "=\"";
          appendEscaped(m_out, a->GetValue(), true);
          m_out += "\"";
        }
        if (node->GetChildren()) {
          m_out += ">";
          return true;
        }
        m_out += "/>";
        return false;
      case wxXML_TEXT_NODE: appendEscaped(m_out, node->GetContent(), false); return false;
      case wxXML_CDATA_SECTION_NODE:
        m_out += "<![CDATA[";
        appendPlain(m_out, node->GetContent());
        m_out += "]]>";
        return false;
      case wxXML_COMMENT_NODE:
        m_out += "<!--";
        appendPlain(m_out, node->GetContent());
        m_out += "-->";
        return false;
      default:  // a processing instruction: writes() let nothing else through
        m_out += "<?";
        appendPlain(m_out, node->GetName());
        m_out += " ";
        appendPlain(m_out, node->GetContent());
        m_out += "?>";
        return false;
    }
  }

  std::string& m_out;
  const int m_step;
  const std::string m_eol;
};

}  // namespace

std::string saveXMLDocumentToUTF8(const wxXmlDocument& doc) {
  // Runs before a byte is written and throws, so the caller gets either a whole document or an
  // exception.
  refuseCharactersXMLCannotCarry(doc);
  std::string bytes;
  // The order matters: document() dereferences the document node, which a document that is not OK
  // may lack.
  if (doc.IsOk() && CFastSaver::writes(doc)) {
    CFastSaver(bytes, 2, doc.GetEOL()).document(doc);
    return bytes;
  }
  CStringOutputStream out(bytes);
  if (!doc.Save(out, 2)) throw basq::CError("wxXMLDocument::Save failed", basq::String(), -1);
  return bytes;
}

std::string saveXMLDocumentWithWXToUTF8(const wxXmlDocument& doc) {
  // Takes wx's saver whatever the document is, and makes no check for forbidden characters
  // beforehand.
  std::string bytes;
  CStringOutputStream out(bytes);
  if (!doc.Save(out, 2)) throw basq::CError("wxXMLDocument::Save failed", basq::String(), -1);
  return bytes;
}

basq::String saveXMLDocumentToString(const wxXmlDocument& doc) { return basq::String::fromUTF8(saveXMLDocumentToUTF8(doc)); }

}  // namespace paneli
