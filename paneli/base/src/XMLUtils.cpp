#include "paneli/XMLUtils.h"

#include <wx/mstream.h>

#include <vector>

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

basq::String saveXMLDocumentToString(const wxXmlDocument& doc) {
  wxMemoryOutputStream out;
  if (!doc.Save(out, 2)) throw basq::CError("wxXMLDocument::Save failed", basq::String(), -1);
  std::vector<char> bytes(out.GetSize());
  if (!bytes.empty()) out.CopyTo(bytes.data(), bytes.size());
  return basq::String::fromUTF8(std::string_view(bytes.data(), bytes.size()));
}

}  // namespace paneli
