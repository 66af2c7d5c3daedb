#include "paneli/XMLLoader.h"

#include <expat.h>
#include <wx/intl.h>
#include <wx/log.h>
#include <wx/strconv.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <string>

namespace paneli {
namespace {

// expat takes an int count; larger input goes in pieces of this size.
constexpr size_t kMostBytesPerParse = size_t(1) << 30;

wxString textOf(const char* utf8, size_t count = wxString::npos) {
  return utf8 ? wxString(utf8, wxConvUTF8, count) : wxString();
}

// wx tests the converted piece for these four characters only.
bool isWhiteOnly(const char* s, int len) {
  return std::all_of(s, s + len, [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

// The handlers of one parse. Each mirrors wx's handler of the same event;
// the difference is that a text's pieces collect in m_textBytes and become
// the node's content once, when the text ends.
class CTreeBuilder {
 public:
  CTreeBuilder(XML_Parser parser, wxXmlDocument& doc, const CXMLLoadOptions& options)
      : m_parser(parser),
        m_doc(doc),
        m_keepWhitespace(options.keepWhitespaceNodes),
        m_maxDepth(options.maxDepth),
        m_maxNodes(options.maxNodes),
        m_root(new wxXmlNode(wxXML_DOCUMENT_NODE, wxEmptyString)),
        m_node(m_root.get()) {}

  void install() {
    XML_SetUserData(m_parser, this);
    XML_SetElementHandler(m_parser, guarded<&CTreeBuilder::onStart>, guarded<&CTreeBuilder::onEnd>);
    XML_SetCharacterDataHandler(m_parser, guarded<&CTreeBuilder::onText>);
    XML_SetCdataSectionHandler(m_parser, guarded<&CTreeBuilder::onCdataStart>, guarded<&CTreeBuilder::onCdataEnd>);
    XML_SetCommentHandler(m_parser, guarded<&CTreeBuilder::onComment>);
    XML_SetProcessingInstructionHandler(m_parser, guarded<&CTreeBuilder::onPI>);
    // A default handler also keeps expat from expanding entities the
    // document type declares in texts (not in attributes): as with wx.
    XML_SetDefaultHandler(m_parser, guarded<&CTreeBuilder::onDefault>);
    XML_SetUnknownEncodingHandler(m_parser, onUnknownEncoding, nullptr);
    XML_SetDoctypeDeclHandler(m_parser, guarded<&CTreeBuilder::onDoctype>, nullptr);
    XML_SetEntityDeclHandler(m_parser, onEntityDecl);
    XML_SetAttlistDeclHandler(m_parser, onAttlistDecl);
  }

  // Why the parse was stopped, when a declaration was refused.
  const char* refusal() const { return m_refusal; }

  // A handler's exception cannot cross expat's C frames: it stops the
  // parse and is thrown again once XML_Parse has returned.
  void rethrowCaught() {
    if (m_caught) std::rethrow_exception(m_caught);
  }

  // After a successful parse.
  void finish() {
    endText();
    if (!m_version.empty()) m_doc.SetVersion(m_version);
    if (!m_encoding.empty()) m_doc.SetFileEncoding(m_encoding);
    m_doc.SetDocumentNode(m_root.release());
  }

 private:
  template <auto member, class... A>
  static void XMLCALL guarded(void* self, A... args) {
    auto* builder = static_cast<CTreeBuilder*>(self);
    // expat may still call a handler or two once stopped (the end of an
    // empty element refused at its start): nothing more is built.
    if (builder->m_refusal || builder->m_caught) return;
    try {
      (builder->*member)(args...);
    } catch (...) {
      builder->m_caught = std::current_exception();
      XML_StopParser(builder->m_parser, XML_FALSE);
    }
  }

  int line() const { return static_cast<int>(XML_GetCurrentLineNumber(m_parser)); }

  void add(wxXmlNode* child) {
    m_node->InsertChildAfter(child, m_lastChild);
    m_lastChild = child;
  }

  // Counts nodes about to be built; false (the parse stopped) past the bound.
  bool count(size_t nodes) {
    if (nodes > m_maxNodes - std::min(m_nodes, m_maxNodes)) {
      m_bound = "the document holds more than " + std::to_string(m_maxNodes) + " nodes";
      refuse(m_bound.c_str());
      return false;
    }
    m_nodes += nodes;
    return true;
  }

  void endText() {
    if (!m_text) return;
    m_text->SetContent(textOf(m_textBytes.data(), m_textBytes.size()));
    m_textBytes.clear();
    m_text = nullptr;
  }

  void onStart(const XML_Char* name, const XML_Char** atts) {
    endText();
    if (m_depth >= m_maxDepth) {
      m_bound = "elements nested deeper than " + std::to_string(m_maxDepth) + " levels";
      return refuse(m_bound.c_str());
    }
    size_t attributes = 0;
    for (const XML_Char** a = atts; *a; a += 2) ++attributes;
    if (!count(1 + attributes)) return;
    ++m_depth;
    std::unique_ptr<wxXmlNode> node(new wxXmlNode(wxXML_ELEMENT_NODE, textOf(name), wxEmptyString, line()));
    wxXmlAttribute* last = nullptr;
    for (const XML_Char** a = atts; *a; a += 2) {
      auto* attribute = new wxXmlAttribute(textOf(a[0]), textOf(a[1]));
      if (last)
        last->SetNext(attribute);
      else
        node->SetAttributes(attribute);
      last = attribute;
    }
    add(node.get());
    m_node = node.release();
    m_lastChild = nullptr;
  }

  void onEnd(const XML_Char*) {
    endText();
    --m_depth;
    m_lastChild = m_node;
    m_node = m_node->GetParent();
  }

  void onText(const XML_Char* s, int len) {
    if (!m_text) {
      if (!m_keepWhitespace && isWhiteOnly(s, len)) return;
      if (!count(1)) return;
      add(m_text = new wxXmlNode(wxXML_TEXT_NODE, wxS("text"), wxEmptyString, line()));
    }
    m_textBytes.append(s, static_cast<size_t>(len));
  }

  void onCdataStart() {
    endText();
    if (!count(1)) return;
    add(m_text = new wxXmlNode(wxXML_CDATA_SECTION_NODE, wxS("cdata"), wxEmptyString, line()));
  }

  // Text after the section is a node of its own (or none, when it is white
  // space between elements).
  void onCdataEnd() { endText(); }

  void onComment(const XML_Char* data) {
    endText();
    if (!count(1)) return;
    add(new wxXmlNode(wxXML_COMMENT_NODE, wxS("comment"), textOf(data), line()));
  }

  void onPI(const XML_Char* target, const XML_Char* data) {
    endText();
    if (!count(1)) return;
    add(new wxXmlNode(wxXML_PI_NODE, textOf(target), textOf(data), line()));
  }

  // Straight into the document, as wx does: it stays when the parse fails.
  void onDoctype(const XML_Char* name, const XML_Char* systemId, const XML_Char* publicId, int) {
    m_doc.SetDoctype(wxXmlDoctype(textOf(name), textOf(systemId), textOf(publicId)));
  }

  // wx reads version and encoding from the declaration's text as it finds
  // it, quirks included: "version= '1.1'" gives the version "'1.1'", and
  // "encoding = ..." no encoding at all.
  void onDefault(const XML_Char* s, int len) {
    if (len <= 6 || std::char_traits<char>::compare(s, "<?xml ", 6) != 0) return;
    const wxString text = textOf(s, static_cast<size_t>(len));
    int pos = text.Find(wxS("encoding="));
    if (pos != wxNOT_FOUND) m_encoding = text.Mid(pos + 10).BeforeFirst(text[static_cast<size_t>(pos) + 9]);
    pos = text.Find(wxS("version="));
    if (pos != wxNOT_FOUND) m_version = text.Mid(pos + 9).BeforeFirst(text[static_cast<size_t>(pos) + 8]);
  }

  // What a document type declares can make the tree any multiple of the
  // document's size: an entity referenced many times, an attribute's
  // default given to every element. No document the system reads needs
  // either, so a declaration of them ends the parse.
  void refuse(const char* why) {
    if (!m_refusal) m_refusal = why;
    XML_StopParser(m_parser, XML_FALSE);
  }

  static void XMLCALL onEntityDecl(void* self, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                   const XML_Char*, const XML_Char*, const XML_Char*) {
    static_cast<CTreeBuilder*>(self)->refuse("the document type declares an entity");
  }

  static void XMLCALL onAttlistDecl(void* self, const XML_Char*, const XML_Char*, const XML_Char*,
                                    const XML_Char* defaultValue, int) {
    if (defaultValue) static_cast<CTreeBuilder*>(self)->refuse("the document type gives an attribute a default value");
  }

  // Encodings expat does not know, as single-byte encodings: each byte
  // alone through wx's converter of that name (which reads a name it does
  // not know as Latin-1). An encoding of wider units (UCS-2, UTF-32) is
  // none: expat cannot be told how to read it.
  static int XMLCALL onUnknownEncoding(void*, const XML_Char* name, XML_Encoding* info) {
    try {
      wxCSConv conv(textOf(name));
      if (conv.GetMBNulLen() != 1) return XML_STATUS_ERROR;
      info->map[0] = 0;
      for (int byte = 1; byte < 256; ++byte) {
        const char in[1] = {static_cast<char>(byte)};
        wchar_t out[10] = {};
        info->map[byte] = conv.ToWChar(out, 10, in, 1) == 1 ? static_cast<int>(out[0]) : -1;
      }
      info->data = nullptr;
      info->convert = nullptr;
      info->release = nullptr;
      return XML_STATUS_OK;
    } catch (...) {
      return XML_STATUS_ERROR;
    }
  }

  XML_Parser m_parser;
  wxXmlDocument& m_doc;
  const bool m_keepWhitespace;
  const size_t m_maxDepth, m_maxNodes;
  size_t m_depth = 0, m_nodes = 0;
  std::string m_bound;                // the text of a bound's refusal
  std::unique_ptr<wxXmlNode> m_root;  // until finish hands it to the document
  wxXmlNode* m_node;                  // the element (or the document) being filled
  wxXmlNode* m_lastChild = nullptr;   // of m_node
  wxXmlNode* m_text = nullptr;        // the text or CDATA node a further piece joins
  std::string m_textBytes;            // m_text's pieces so far, UTF-8
  wxString m_version;
  wxString m_encoding = wxS("UTF-8");
  std::exception_ptr m_caught;
  const char* m_refusal = nullptr;
};

struct ParserFree {
  void operator()(XML_Parser p) const { XML_ParserFree(p); }
};

}  // namespace

bool loadXMLDocument(wxXmlDocument& doc, const void* data, size_t size, const CXMLLoadOptions& options,
                     std::string* error) {
  std::unique_ptr<XML_ParserStruct, ParserFree> parser(XML_ParserCreate(nullptr));
  if (!parser) throw std::bad_alloc();
  CTreeBuilder builder(parser.get(), doc, options);
  builder.install();

  const char* next = static_cast<const char*>(data);
  size_t left = size;
  const size_t piece = options.feedBytes ? std::min(options.feedBytes, kMostBytesPerParse) : kMostBytesPerParse;
  bool done = false;
  while (!done) {
    const size_t count = std::min(left, piece);
    // wx's loader ends with the first feed shorter than its buffer.
    done = options.feedBytes ? count < piece : count == left;
    if (XML_Parse(parser.get(), next, static_cast<int>(count), done) != XML_STATUS_OK) {
      builder.rethrowCaught();
      const char* why = builder.refusal() ? builder.refusal() : XML_ErrorString(XML_GetErrorCode(parser.get()));
      const wxString message = wxString::Format(wxGetTranslation("XML parsing error: '%s' at line %d"),
                                                wxString(why, *wxConvCurrent),
                                                static_cast<int>(XML_GetCurrentLineNumber(parser.get())));
      wxLogError("%s", message);
      if (error) *error = std::string(message.utf8_str());
      return false;
    }
    next += count;
    left -= count;
  }
  builder.finish();
  return true;
}

}  // namespace paneli
