#include "paneli/XMLUtils.h"

#include <wx/stream.h>

#include <cstdio>
#include <string>

#include "basq/Error.h"
#include "paneli/WXString.h"
#include "paneli/XMLLoader.h"

namespace paneli {
namespace {

[[noreturn]] void throwLoadFailed() { throw basq::CError("wxXMLDocument::Load failed", basq::String(), -1); }

bool loadUTF8(wxXmlDocument& doc, const void* data, size_t count) { return loadXMLDocument(doc, data, count); }

}  // namespace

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
  return child ? fromWX(child->GetNodeContent()) : defaultValue;
}

bool isValidXMLData(const basq::String& text) {
  const std::string utf8 = text.toUTF8();
  wxXmlDocument doc;
  return loadUTF8(doc, utf8.data(), utf8.size());
}

void loadXMLDocumentFromString(wxXmlDocument& doc, basq::String text) {
  const std::string utf8 = text.toUTF8();
  if (!loadUTF8(doc, utf8.data(), utf8.size())) throwLoadFailed();
}

void loadXMLDocumentFromUTF8Data(wxXmlDocument& doc, const void* data, int count) {
  if (count < 0 || (count > 0 && !data))
    throw basq::CInvalidArgError("paneli::loadXMLDocumentFromUTF8Data", "Invalid data or byte count");
  if (!loadUTF8(doc, data, static_cast<size_t>(count))) throwLoadFailed();
}

void loadXMLDocumentFromBuggyWCharedUTF8String(wxXmlDocument& doc, basq::String text) {
  std::string bytes(text.size(), '\0');
  for (size_t i = 0; i < text.size(); ++i) bytes[i] = static_cast<char>(text[i] & 0xFF);
  loadXMLDocumentFromString(doc, basq::String::fromUTF8(bytes));
}

bool isXMLCharacter(char32_t c) {
  if (c < 0x20) return c == '\t' || c == '\n' || c == '\r';
  return (c < 0xD800 || (c > 0xDFFF && c < 0xFFFE)) || (c > 0xFFFF && c <= 0x10FFFF);
}

std::optional<char32_t> findCharacterXMLCannotCarry(const wxString& text) {
  for (wxUniChar c : text)
    if (!isXMLCharacter(static_cast<char32_t>(c.GetValue()))) return static_cast<char32_t>(c.GetValue());
  return std::nullopt;
}

namespace {

wxString replaced(const wxString& text) {
  if (!findCharacterXMLCannotCarry(text)) return text;
  wxString out;
  out.reserve(text.length());
  for (wxUniChar c : text) out += isXMLCharacter(static_cast<char32_t>(c.GetValue())) ? c : wxUniChar(0xFFFD);
  return out;
}

// Iterative: a document's depth is no bound on the stack.
template <class Visit>
void forEachNode(wxXmlNode* top, Visit visit) {
  for (wxXmlNode* node = top; node;) {
    visit(node);
    if (node->GetChildren()) {
      node = node->GetChildren();
      continue;
    }
    while (node != top && !node->GetNext()) node = node->GetParent();
    node = node == top ? nullptr : node->GetNext();
  }
}

std::string hexOf(char32_t c) {
  char text[16];
  std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(c));
  return text;
}

void refuseCharactersXMLCannotCarry(const wxXmlDocument& doc) {
  wxXmlNode* top = doc.GetDocumentNode();
  if (!top) return;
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
  explicit CStringOutputStream(std::string& out) : m_out(out) {}

 protected:
  size_t OnSysWrite(const void* buffer, size_t size) override {
    m_out.append(static_cast<const char*>(buffer), size);
    return size;
  }
  wxFileOffset OnSysTell() const override { return static_cast<wxFileOffset>(m_out.size()); }

 private:
  std::string& m_out;
};

}  // namespace

void replaceCharactersXMLCannotCarry(wxXmlNode* node) {
  if (!node) return;
  forEachNode(node, [](wxXmlNode* n) {
    n->SetName(replaced(n->GetName()));
    n->SetContent(replaced(n->GetContent()));
    for (wxXmlAttribute* a = n->GetAttributes(); a; a = a->GetNext()) {
      a->SetName(replaced(a->GetName()));
      a->SetValue(replaced(a->GetValue()));
    }
  });
}

std::string saveXMLDocumentToUTF8(const wxXmlDocument& doc) {
  refuseCharactersXMLCannotCarry(doc);
  std::string bytes;
  CStringOutputStream out(bytes);
  if (!doc.Save(out, 2)) throw basq::CError("wxXMLDocument::Save failed", basq::String(), -1);
  return bytes;
}

basq::String saveXMLDocumentToString(const wxXmlDocument& doc) { return basq::String::fromUTF8(saveXMLDocumentToUTF8(doc)); }

}  // namespace paneli
