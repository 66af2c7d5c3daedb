#pragma once
// Plan XML in tests: an element saved as a document (owned by it), loaded
// back, checked by xmllint and read by python's xml.etree.

#include <gtest/gtest.h>
#include <wx/xml/xml.h>

#include <memory>
#include <string>

#include "basq/Error.h"
#include "paneli/WXString.h"
#include "paneli/XMLUtils.h"
#include "strxtest/RunTool.h"
#include "strxtest/TempDir.h"

namespace strxtest::plans {

// The document text of an element, which the call takes over.
inline std::string saveXML(wxXmlNode* root) {
  wxXmlDocument doc;
  doc.SetRoot(root);
  return paneli::saveXMLDocumentToString(doc).toUTF8();
}

inline std::unique_ptr<wxXmlDocument> loadXML(const std::string& text) {
  auto doc = std::make_unique<wxXmlDocument>();
  paneli::loadXMLDocumentFromString(*doc, basq::String(text));
  return doc;
}

// The lines xml_dump.py prints, made from our own node tree.
inline void dumpNode(const wxXmlNode* node, int depth, std::string& out) {
  out += std::to_string(depth) + " " + paneli::fromWX(node->GetName()).toUTF8();
  for (const wxXmlAttribute* a = node->GetAttributes(); a; a = a->GetNext())
    out += " " + paneli::fromWX(a->GetName()).toUTF8() + "=\"" + paneli::fromWX(a->GetValue()).toUTF8() + "\"";
  std::string text = paneli::fromWX(node->GetNodeContent()).toUTF8();
  const size_t b = text.find_first_not_of(" \t\r\n"), e = text.find_last_not_of(" \t\r\n");
  if (b != std::string::npos) out += " text=" + text.substr(b, e - b + 1);
  out += "\n";
  for (const wxXmlNode* c = node->GetChildren(); c; c = c->GetNext())
    if (c->GetType() == wxXML_ELEMENT_NODE) dumpNode(c, depth + 1, out);
}

// Saves the element (taken over), checks the document with xmllint and
// has python read it back; both must see what the node tree holds.
// Returns the document text.
inline std::string checkWithTools(wxXmlNode* root) {
  std::string expected;
  dumpNode(root, 0, expected);
  const std::string text = saveXML(root);
  strxtest::TempDir dir;
  const std::string file = dir.file("plan.xml");
  strxtest::writeFile(file, text);
  const ToolResult lint = runTool("xmllint --noout " + shellQuote(file));
  EXPECT_EQ(lint.exitCode, 0) << text;
  const ToolResult py = runTool("python3 plans/tests/xml_dump.py " + shellQuote(file));
  EXPECT_EQ(py.exitCode, 0);
  EXPECT_EQ(py.out, expected) << text;
  return text;
}

// Runs f, which must throw a basq::CError with that message; returns it.
template <class F>
basq::CError expectError(F f, const std::string& message, const std::string& where = std::string()) {
  try {
    f();
  } catch (const basq::CError& e) {
    EXPECT_EQ(e.getMessage().toUTF8(), message) << where;
    return e;
  }
  ADD_FAILURE() << where << ": no error";
  return basq::CError();
}

}  // namespace strxtest::plans
