// XML bytes as our loader reads every stored or received document (plans,
// storage layouts, service messages), checked against wxWidgets' own
// loader, but where ours refuses what wx should not read (XMLLoader.h);
// what ours reads, our saver writes as wx's saver does. Fed as wx feeds, ours builds the very tree wx builds for every
// input wx reads, and fails where wx fails; fed at once, the same but for
// white space that begins a text where a feed ends (XMLLoader.h). The
// selector's low bit keeps white space only texts.

#include <expat.h>
#include <wx/log.h>
#include <wx/mstream.h>
#include <wx/strconv.h>
#include <wx/xml/xml.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "../FuzzSupport.h"
#include "XMLTreeText.h"
#include "basq/Error.h"
#include "paneli/XMLLoader.h"
#include "paneli/XMLUtils.h"

namespace {

// What the input declares that wx reads and ours refuses, by expat alone.
struct Declared {
  bool unknownEncoding = false;  // expat asks for it: wx reads a byte it leaves undefined, ours refuses it
  bool wideEncoding = false;     // of units wider than a byte: wx's table for it reads past its input
  bool typeAddsToTree = false;   // an entity, an attribute's default value
  size_t depth = 0, deepest = 0;  // elements open, and most open at once
  size_t nodes = 0;               // elements and attributes (ours counts texts too)
  bool tooDeep() const { return deepest > paneli::kMaxXMLDepth; }
  // Near the bound of nodes, where whether ours reads depends on its count
  // of texts.
  bool manyNodes() const { return nodes > paneli::kMaxXMLNodes / 2; }
};

Declared declared(const uint8_t* data, size_t size) {
  Declared d;
  XML_Parser parser = XML_ParserCreate(nullptr);
  XML_SetUserData(parser, &d);
  // Read on as Latin-1, so that what a single-byte encoding's document
  // declares is seen too.
  XML_SetUnknownEncodingHandler(
      parser,
      [](void* self, const XML_Char* name, XML_Encoding* info) -> int {
        auto* d = static_cast<Declared*>(self);
        d->unknownEncoding = true;
        if (wxCSConv(wxString::FromUTF8(name)).GetMBNulLen() != 1) {
          d->wideEncoding = true;
          return XML_STATUS_ERROR;
        }
        for (int i = 0; i < 256; ++i) info->map[i] = i;
        info->data = nullptr;
        info->convert = nullptr;
        info->release = nullptr;
        return XML_STATUS_OK;
      },
      &d);
  XML_SetEntityDeclHandler(parser, [](void* self, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                      const XML_Char*, const XML_Char*, const XML_Char*) {
    static_cast<Declared*>(self)->typeAddsToTree = true;
  });
  XML_SetAttlistDeclHandler(parser, [](void* self, const XML_Char*, const XML_Char*, const XML_Char*,
                                       const XML_Char* defaultValue, int) {
    if (defaultValue) static_cast<Declared*>(self)->typeAddsToTree = true;
  });
  XML_SetElementHandler(
      parser,
      [](void* self, const XML_Char*, const XML_Char** atts) {
        auto* d = static_cast<Declared*>(self);
        d->deepest = std::max(d->deepest, ++d->depth);
        ++d->nodes;
        for (const XML_Char** a = atts; *a; a += 2) ++d->nodes;
      },
      [](void* self, const XML_Char*) { --static_cast<Declared*>(self)->depth; });
  XML_Parse(parser, reinterpret_cast<const char*>(data), static_cast<int>(size), 1);
  XML_ParserFree(parser);
  return d;
}

bool isWhite(const wxString& text) {
  for (wxUniChar c : text)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  return true;
}

// One content ends with the other and what is more is white space.
bool sameButLeadingWhiteSpace(const wxString& a, const wxString& b) {
  const wxString& longer = a.length() >= b.length() ? a : b;
  const wxString& shorter = a.length() >= b.length() ? b : a;
  const size_t more = longer.length() - shorter.length();
  return longer.Mid(more) == shorter && isWhite(longer.Left(more));
}

bool sameAttributes(const wxXmlNode* a, const wxXmlNode* b) {
  const wxXmlAttribute *x = a->GetAttributes(), *y = b->GetAttributes();
  for (; x && y; x = x->GetNext(), y = y->GetNext())
    if (x->GetName() != y->GetName() || x->GetValue() != y->GetValue()) return false;
  return !x && !y;
}

bool sameNode(const wxXmlNode* a, const wxXmlNode* b) {
  if (a->GetType() != b->GetType() || a->GetName() != b->GetName() || a->GetLineNumber() != b->GetLineNumber() ||
      !sameAttributes(a, b))
    return false;
  return a->GetContent() == b->GetContent() ||
         (a->GetType() == wxXML_TEXT_NODE && sameButLeadingWhiteSpace(a->GetContent(), b->GetContent()));
}

// The nodes from one on, in document order, with their depths: a tree's
// shape and nodes, listed without recursion.
std::vector<std::pair<const wxXmlNode*, size_t>> inOrder(const wxXmlNode* node) {
  std::vector<std::pair<const wxXmlNode*, size_t>> out;
  size_t depth = 0;
  while (node) {
    out.emplace_back(node, depth);
    if (node->GetChildren()) {
      node = node->GetChildren();
      ++depth;
      continue;
    }
    while (depth > 0 && !node->GetNext()) {
      node = node->GetParent();
      --depth;
    }
    node = node->GetNext();
  }
  return out;
}

// The trees of one input fed at once and fed as wx feeds.
bool sameButWhereAFeedEnded(const wxXmlNode* a, const wxXmlNode* b) {
  const auto x = inOrder(a), y = inOrder(b);
  if (x.size() != y.size()) return false;
  for (size_t i = 0; i < x.size(); ++i)
    if (x[i].second != y[i].second || !sameNode(x[i].first, y[i].first)) return false;
  return true;
}

[[noreturn]] void differ(const char* what) {
  std::fprintf(stderr, "xml_loader: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const bool keep = strxfuzz::selector(data, size) & 1;
  wxLogNull quiet;

  wxXmlDocument fed, once;
  const bool byFed = paneli::loadXMLDocument(fed, data, size, {.keepWhitespaceNodes = keep, .feedBytes = 1024});
  const bool byOnce = paneli::loadXMLDocument(once, data, size, {.keepWhitespaceNodes = keep});

  // wx is not asked: it would read past its table, build a tree of a
  // hundred times the input, or one so deep that freeing it overflows the
  // stack.
  const Declared d = declared(data, size);
  if (d.wideEncoding || d.typeAddsToTree) {
    if (byFed || byOnce) differ("read a wide encoding or what a document type adds to the tree");
    return 0;
  }
  if (d.tooDeep()) {
    if (byFed || byOnce) differ("read a document nested deeper than its bound");
    return 0;
  }
  if (d.manyNodes()) return 0;

  wxXmlDocument wx;
  wxMemoryInputStream in(data, size);
  const bool byWX = wx.Load(in, "UTF-8", keep ? wxXMLDOC_KEEP_WHITESPACE_NODES : wxXMLDOC_NONE);

  if (byFed != byWX && (byFed || !d.unknownEncoding)) differ("read where wx fails or fails where wx reads");
  if (byOnce != byFed) differ("fed at once and fed as wx feeds disagree on failing");
  if (byFed && byWX && paneli_test::xmlTreeText(fed) != paneli_test::xmlTreeText(wx)) differ("another tree than wx's");
  if (byOnce && byFed) {
    if (once.GetVersion() != fed.GetVersion() || once.GetFileEncoding() != fed.GetFileEncoding() ||
        once.GetDoctype().GetFullString() != fed.GetDoctype().GetFullString())
      differ("fed at once, another declaration");
    if (!sameButWhereAFeedEnded(once.GetDocumentNode(), fed.GetDocumentNode())) differ("fed at once, another tree");
  }
  if (byOnce) {
    // Our saver writes the bytes wx's writes, or fails where it fails.
    std::string ours, theirs;
    bool oursSaved = true, theirsSaved = true;
    try {
      ours = paneli::saveXMLDocumentToUTF8(once);
    } catch (const basq::CError&) {
      oursSaved = false;
    }
    try {
      theirs = paneli::saveXMLDocumentWithWXToUTF8(once);
    } catch (const basq::CError&) {
      theirsSaved = false;
    }
    if (oursSaved != theirsSaved || ours != theirs) differ("saved other bytes than wx's saver");
  }
  return 0;
}

extern "C" void StrxFuzzSeeds(strxfuzz::SeedPut put) {
  auto seed = [&](const char* name, unsigned selector, const std::string& text) {
    strxfuzz::putSeed(put, std::string("ours-") + name, selector, text.data(), text.size());
  };
  // As our saver writes a document.
  wxXmlDocument doc;
  auto* root = new wxXmlNode(wxXML_ELEMENT_NODE, "backupplan");
  root->AddAttribute("name", wxString::FromUTF8("caf\xC3\xA9 & <co>"));
  auto* child = new wxXmlNode(root, wxXML_ELEMENT_NODE, "path");
  child->AddChild(new wxXmlNode(wxXML_TEXT_NODE, wxString(), "C:\\Users\n  second line"));
  new wxXmlNode(root, wxXML_ELEMENT_NODE, "empty");
  doc.SetRoot(root);
  wxMemoryOutputStream out;
  doc.Save(out, 2);
  std::string saved(out.GetLength(), '\0');
  out.CopyTo(saved.data(), saved.size());
  seed("saved", 0, saved);
  seed("saved-keep-white-space", 1, saved);
  seed("kinds-of-nodes", 0,
       "<!-- before --><?pi data?>\n<!DOCTYPE r SYSTEM \"r.dtd\" [<!ENTITY e \"v\">]>\n"
       "<r a=\"&e;&#10;x\">t&e;<![CDATA[<c>]]>  <b/>\n  &#32;u<!--c--><?q?></r>\n<!-- after -->");
  seed("document-type-adding-nothing", 0,
       "<!DOCTYPE r SYSTEM \"r.dtd\" [<!ELEMENT r ANY><!ATTLIST r a CDATA #IMPLIED>]>\n<r a=\"x\">&undeclared;</r>");
  seed("latin-1", 0, "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r a=\"\xE9\">\xE9</r>");
  seed("windows-1252", 0, "<?xml version='1.0' encoding='windows-1252'?><r>\x80\x81</r>");
  // A feed of wx's ends in the spaces that begin the text.
  seed("white-space-across-a-feed", 0, "<r>" + std::string(1030, ' ') + "x</r>");
  seed("cut-off", 0, "<?xml version=\"1.0\"?><r><a>text");
  // Nested one level past the bound, and as deep as overflowed the stack
  // of wx's nodes freeing their children.
  auto nested = [](size_t depth) {
    std::string text;
    for (size_t i = 0; i < depth; ++i) text += "<a>";
    for (size_t i = 0; i < depth; ++i) text += "</a>";
    return text;
  };
  seed("nested-at-the-bound", 0, nested(paneli::kMaxXMLDepth));
  seed("nested-past-the-bound", 0, nested(paneli::kMaxXMLDepth + 1));
  seed("nested-200000", 0, nested(200000));
  // A large document of small elements: 64 Ki nodes in 256 KiB.
  std::string many = "<r>";
  for (int i = 0; i < 65536; ++i) many += "<e/>";
  seed("many-elements", 0, many + "</r>");
}
