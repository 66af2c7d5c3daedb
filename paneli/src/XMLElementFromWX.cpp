#include "paneli/XMLElementFromWX.h"

#include "basq/Error.h"
#include "paneli/WXString.h"

namespace paneli {

CXMLElementFromWX::CXMLElementFromWX(const wxXmlNode* node) { *this = node; }

CXMLElementFromWX& CXMLElementFromWX::operator=(const wxXmlNode* node) {
  if (!node) throw basq::CInvalidArgError("CXMLElementFromWX::operator=", "The XML node is null");
  basq::CXMLElement::operator=(basq::CXMLElement());
  setName(fromWX(node->GetName()));
  setText(fromWX(node->GetNodeContent()));
  for (const wxXmlAttribute* a = node->GetAttributes(); a; a = a->GetNext())
    getAttributes().set(fromWX(a->GetName()), fromWX(a->GetValue()));
  for (const wxXmlNode* child = node->GetChildren(); child; child = child->GetNext()) {
    if (child->GetType() != wxXML_ELEMENT_NODE) continue;
    basq::P<CXMLElementFromWX> element(new CXMLElementFromWX());
    addChild(element.get());
    *element = child;
  }
  return *this;
}

}  // namespace paneli
