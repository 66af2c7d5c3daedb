#pragma once
// A document as one text that names everything a loader decides: the
// version, encoding and document type, then every node in order, one a
// line, indented by depth, with its type, name, line number, content and
// attributes in order. Two loaders built the same tree when their texts
// are equal. Header only: the fuzz harness of the loader uses it too.

#include <wx/xml/xml.h>

#include <cstdio>
#include <string>

namespace paneli_test {

// Quoted, with control characters and the quote escaped, so that a
// difference in white space shows.
inline std::string quotedXMLText(const wxString& text) {
  const wxScopedCharBuffer utf8 = text.utf8_str();
  std::string out = "\"";
  for (size_t i = 0; i < utf8.length(); ++i) {
    const unsigned char c = static_cast<unsigned char>(utf8.data()[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Iterative: wx's own loader builds a tree of any depth.
inline void appendXMLNodes(std::string& out, const wxXmlNode* first, int depth) {
  const int top = depth;
  const wxXmlNode* node = first;
  while (node) {
    out += std::string(2 * static_cast<size_t>(depth), ' ') + std::to_string(node->GetType()) + " " +
           quotedXMLText(node->GetName()) + " L" + std::to_string(node->GetLineNumber()) + " " +
           quotedXMLText(node->GetContent());
    for (const wxXmlAttribute* a = node->GetAttributes(); a; a = a->GetNext())
      out += " @" + quotedXMLText(a->GetName()) + "=" + quotedXMLText(a->GetValue());
    out += "\n";
    if (node->GetChildren()) {
      node = node->GetChildren();
      ++depth;
      continue;
    }
    // On to the next sibling of the node or of the nearest parent that has one.
    while (depth > top && !node->GetNext()) {
      node = node->GetParent();
      --depth;
    }
    node = node->GetNext();
  }
}

inline std::string xmlTreeText(const wxXmlDocument& doc) {
  const wxXmlDoctype& type = doc.GetDoctype();
  std::string out = "version " + quotedXMLText(doc.GetVersion()) + " encoding " +
                    quotedXMLText(doc.GetFileEncoding()) + " doctype " + quotedXMLText(type.GetRootName()) + " " +
                    quotedXMLText(type.GetSystemId()) + " " + quotedXMLText(type.GetPublicId()) + "\n";
  appendXMLNodes(out, doc.GetDocumentNode(), 0);
  return out;
}

}  // namespace paneli_test
