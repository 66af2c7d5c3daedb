#pragma once
// Small helpers of the plan XML readers and writers: element children
// only, attributes with their absent defaults, text elements, and node
// trees that are freed when a writer fails half way.

#include <wx/xml/xml.h>

#include <memory>

#include "basq/String.h"
#include "paneli/WXString.h"

namespace strx::planxml {

using NodePtr = std::unique_ptr<wxXmlNode>;

inline bool isNamed(const wxXmlNode* node, const char* name) { return node->GetName() == wxString(name); }

// Calls f for each child that is an element; comments and text between
// elements are no part of the stored form.
template <class F>
void forEachElement(const wxXmlNode* parent, F f) {
  for (wxXmlNode* child = parent->GetChildren(); child; child = child->GetNext())
    if (child->GetType() == wxXML_ELEMENT_NODE) f(child);
}

inline basq::String attribute(const wxXmlNode* node, const char* name, const char* absent = "") {
  return paneli::fromWX(node->GetAttribute(name, absent));
}
inline bool hasAttribute(const wxXmlNode* node, const char* name) { return node->HasAttribute(name); }
// Only "true" is true.
inline bool exactBool(const basq::String& text) { return text == u"true"; }
inline const char* boolText(bool value) { return value ? "true" : "false"; }

// The text of an element (empty without a text child).
inline basq::String text(const wxXmlNode* node) { return paneli::fromWX(node->GetNodeContent()); }

inline NodePtr element(const char* name) { return NodePtr(new wxXmlNode(wxXML_ELEMENT_NODE, name)); }
inline void addAttribute(wxXmlNode* node, const char* name, const basq::String& value) {
  node->AddAttribute(name, paneli::toWX(value));
}
inline void addChild(wxXmlNode* parent, NodePtr child) { parent->AddChild(child.release()); }
inline void addTextElement(wxXmlNode* parent, const char* name, const basq::String& value) {
  NodePtr e = element(name);
  e->AddChild(new wxXmlNode(wxXML_TEXT_NODE, wxString(), paneli::toWX(value)));
  addChild(parent, std::move(e));
}

}  // namespace strx::planxml
