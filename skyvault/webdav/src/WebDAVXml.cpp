/*
 * Turns an XML document into a tree of CXmlNode and reads tidied text from it. parseDocument feeds
 * the bytes to expat, whose callbacks fill a CXmlNodeBuilder: root owns the tree, and stack points
 * at the open elements from the root down. A document with a doctype, an entity declaration or too
 * deep a nesting yields null, as malformed XML does. getContent then hands a node's raw text to
 * condenseAndTrim.
 */
#include "skyvault/WebDAVXml.h"

#include <expat.h>

namespace skyvault {

namespace {
// expat joins namespace URI and local name with this; a namespace URI is an
// attribute value, in which a line feed is normalised to a blank, so it
// never holds one.
constexpr char kSeparator = '\n';
}  // namespace

struct CXmlNodeBuilder {
  XML_Parser parser = nullptr;
  std::unique_ptr<CXmlNode> root;
  std::vector<CXmlNode*> stack;
  bool failed = false;

  void stop() {
    // The flag is needed besides the stop: expat may still make a callback or two after
    // XML_StopParser, and the handlers must then leave the tree alone.
    failed = true;
    XML_StopParser(parser, XML_FALSE);
  }

  static void onStart(void* self, const XML_Char* name, const XML_Char**) {
    auto* b = static_cast<CXmlNodeBuilder*>(self);
    if (b->failed) return;
    if (b->stack.size() >= CXmlNode::maxDepth) return b->stop();
    auto node = std::make_unique<CXmlNode>();
    std::string n(name);
    size_t sep = n.find(kSeparator);
    // With namespaces on, href in DAV: arrives as "DAV:", a line feed and "href", and is stored as
    // "{DAV:}href". A name without namespace stays bare.
    node->m_name = sep == std::string::npos ? basq::String(n)
                                             : basq::String("{" + n.substr(0, sep) + "}" + n.substr(sep + 1));
    CXmlNode* raw = node.get();
    if (b->stack.empty())
      b->root = std::move(node);
    else
      b->stack.back()->m_children.push_back(std::move(node));
    b->stack.push_back(raw);
  }
  static void onEnd(void* self, const XML_Char*) {
    auto* b = static_cast<CXmlNodeBuilder*>(self);
    if (!b->failed && !b->stack.empty()) b->stack.pop_back();
  }
  static void onText(void* self, const XML_Char* text, int length) {
    auto* b = static_cast<CXmlNodeBuilder*>(self);
    // One run of text may come in several calls, hence the append.
    if (!b->failed && !b->stack.empty()) b->stack.back()->m_text.append(text, static_cast<size_t>(length));
  }
  static void onDoctype(void* self, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<CXmlNodeBuilder*>(self)->stop();
  }
  static void onEntityDecl(void* self, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                           const XML_Char*, const XML_Char*) {
    static_cast<CXmlNodeBuilder*>(self)->stop();
  }
};

std::unique_ptr<CXmlNode> CXmlNode::parseDocument(const unsigned char* data, size_t size) {
  CXmlNodeBuilder b;
  b.parser = XML_ParserCreateNS("UTF-8", kSeparator);
  if (!b.parser) return nullptr;
  XML_SetUserData(b.parser, &b);
  XML_SetElementHandler(b.parser, &CXmlNodeBuilder::onStart, &CXmlNodeBuilder::onEnd);
  XML_SetCharacterDataHandler(b.parser, &CXmlNodeBuilder::onText);
  XML_SetStartDoctypeDeclHandler(b.parser, &CXmlNodeBuilder::onDoctype);
  XML_SetEntityDeclHandler(b.parser, &CXmlNodeBuilder::onEntityDecl);
  XML_SetParamEntityParsing(b.parser, XML_PARAM_ENTITY_PARSING_NEVER);
  bool ok = true;
  // Fed in pieces: expat takes an int length. 1 MiB is chosen; any size an int holds works.
  constexpr size_t kPiece = 1 << 20;
  size_t offset = 0;
  do {
    size_t n = std::min(kPiece, size - offset);
    // Empty input still makes one final call with n = 0, which expat refuses as a document without
    // a root element.
    bool last = offset + n == size;
    if (XML_Parse(b.parser, reinterpret_cast<const char*>(data) + offset, static_cast<int>(n), last) !=
        XML_STATUS_OK) {
      ok = false;
      break;
    }
    offset += n;
  } while (offset < size);
  XML_ParserFree(b.parser);
  // A broken document may have left a partial root, so its presence alone proves nothing.
  if (!ok || b.failed || !b.root) return nullptr;
  return std::move(b.root);
}

std::unique_ptr<CXmlNode> CXmlNode::parseDocument(const basq::TBuffer<unsigned char>& buffer) {
  return parseDocument(buffer.getData(), buffer.getUsed());
}

basq::String CXmlNode::getContent() const { return condenseAndTrim(basq::String(m_text)); }

basq::String condenseAndTrim(const basq::String& text) {
  basq::String out;
  bool pendingBlank = false;
  for (size_t i = 0; i < text.length(); ++i) {
    char16_t c = text[i];
    if (basq::String::isSpace(c)) {
      // Leading blanks set nothing and trailing ones are never written: "  a \n b " gives "a b".
      pendingBlank = !out.isEmpty();
      continue;
    }
    if (pendingBlank) out += u' ';
    pendingBlank = false;
    out += c;
  }
  return out;
}

}  // namespace skyvault
