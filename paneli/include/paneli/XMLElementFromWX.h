#pragma once
// A basq XML element filled from a wxWidgets node tree: name, attributes in
// node order, the node's text (its first text or CDATA child) and, in
// document order, one child element per element node below it. Text,
// comment and processing-instruction nodes give no child element.

#include <wx/xml/xml.h>

#include "basq/XMLElement.h"

namespace paneli {

class CXMLElementFromWX : public basq::CXMLElement {
 public:
  // The node must not be null (basq::CInvalidArgError).
  explicit CXMLElementFromWX(const wxXmlNode* node);
  CXMLElementFromWX(const CXMLElementFromWX&) = default;
  CXMLElementFromWX& operator=(const CXMLElementFromWX&) = default;

  // Drops every attribute and child, then fills from the node.
  CXMLElementFromWX& operator=(const wxXmlNode* node);

 private:
  CXMLElementFromWX() = default;  // the blank that children start from
};

}  // namespace paneli
