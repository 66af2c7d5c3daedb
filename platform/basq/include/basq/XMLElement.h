#pragma once
// CXMLElement: a small XML element tree (name, attributes in order, text,
// children in document order).

#include <vector>

#include "basq/Base.h"
#include "basq/Props.h"
#include "basq/String.h"

namespace basq {

class CXMLElement : public CBase {
 public:
  CXMLElement() = default;
  explicit CXMLElement(const String& name, const CProps& attributes = CProps(), const String& text = String());
  CXMLElement(const CXMLElement& o);
  CXMLElement& operator=(const CXMLElement& o);

  const String& getName() const { return m_name; }
  void setName(const String& name) { m_name = name; }
  const CProps& getAttributes() const { return m_attributes; }
  CProps& getAttributes() { return m_attributes; }
  String getAttribute(const String& name, const String& fallback = String()) const {
    return m_attributes.get(name, fallback);
  }
  bool hasAttribute(const String& name) const { return m_attributes.has(name); }
  void setAttribute(const String& name, const String& value) { m_attributes.set(name, value); }
  const String& getText() const { return m_text; }
  void setText(const String& text) { m_text = text; }

  const std::vector<P<CXMLElement>>& getChildren() const { return m_children; }
  CXMLElement* addChild(CXMLElement* child);
  P<CXMLElement> addChild(const String& name, const String& text = String());
  // The first child of that name, or null.
  P<CXMLElement> findChild(const String& name) const;

 private:
  String m_name;
  CProps m_attributes;
  String m_text;
  std::vector<P<CXMLElement>> m_children;
};

}  // namespace basq
