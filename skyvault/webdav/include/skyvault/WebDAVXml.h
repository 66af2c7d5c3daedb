#pragma once
// The element tree of a WebDAV XML body, read with expat in namespace
// mode: every element's name is its expanded form, "{" namespace URI "}"
// local name ("{DAV:}response"), or the plain local name when it has no
// namespace. Only elements and their text are kept; comments and
// processing instructions are dropped. A body with a document type
// declaration is refused (no DTD or entity is ever read), as is one nested
// deeper than a WebDAV answer ever is.

#include <memory>
#include <string>
#include <vector>

#include "basq/Buffer.h"
#include "basq/String.h"

namespace skyvault {

class CXmlNode {
 public:
  // Null when the bytes are not well-formed XML, declare a DTD or nest
  // too deeply.
  static std::unique_ptr<CXmlNode> parseDocument(const unsigned char* data, size_t size);
  static std::unique_ptr<CXmlNode> parseDocument(const basq::TBuffer<unsigned char>& buffer);

  const basq::String& getName() const { return m_name; }
  const std::vector<std::unique_ptr<CXmlNode>>& getChildren() const { return m_children; }
  // The text directly inside the element, white-space runs condensed to one
  // blank and trimmed.
  basq::String getContent() const;

  // Chosen: far deeper than any multistatus answer nests, so a hostile one is refused before
  // its nesting costs stack.
  static constexpr int maxDepth = 64;

 private:
  friend struct CXmlNodeBuilder;
  basq::String m_name;
  std::string m_text;  // UTF-8, as received
  std::vector<std::unique_ptr<CXmlNode>> m_children;
};

// Runs of white space become one blank; leading and trailing white space
// goes.
basq::String condenseAndTrim(const basq::String& text);

}  // namespace skyvault
