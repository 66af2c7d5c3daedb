#pragma once
// Reading XML bytes into a wxWidgets document in one pass.
//
// wxXmlDocument::Load feeds expat 1 KiB at a time, and expat scans a token
// that a feed leaves unfinished again on every later feed; wx also joins a
// text's pieces by copying all it holds for each piece. A text of MiBs then
// costs time quadratic in its length. loadXMLDocument hands expat all the
// bytes at once and gathers each text in one buffer, and builds the tree
// wx's loader builds for the same bytes: the same nodes in the same order
// (elements, texts, CDATA sections, comments, processing instructions,
// before and after the root too), names, contents, attributes in document
// order and line numbers; references to entities that an external document
// type may declare are dropped from texts as wx drops them; the declaration's
// version and encoding and the document type go to the document as wx
// puts them there. Encodings other than expat's own are read byte by byte
// through wxCSConv, as wx reads them.
//
// Where it differs from wx, on purpose:
// - A text piece that is white space only is dropped when it is the first
//   piece of a text (unless white space is kept), as wx does, where expat
//   ends a piece: at a line break, a reference, and, in a document not in
//   UTF-8, every 1024 converted bytes. wx's 1 KiB feeds end pieces too, so
//   wx also dropped the white space that began a text up to where a feed
//   ended inside it (the text "   x" read as " x" when a feed ended after
//   its second space); here a text keeps it wherever it lies in the file.
// - A byte that a single-byte encoding leaves undefined (0x81 in
//   windows-1252) is an error here; wx read it as the character of the
//   nearest defined byte below it (0x81 as the euro sign of 0x80).
// - A document whose type declares an entity, or gives an attribute a
//   default value, is an error here: either lets a small document stand
//   for a tree of any size, and nothing the system reads needs them. wx
//   expanded entities in attributes up to expat's bound (a hundred times
//   the document).
// - A declared encoding of units wider than a byte that expat does not
//   know itself (UCS-2, UCS-4, UTF-32) is an error here; wx's converter
//   table for it read past its own input.
// - A document that nests elements deeper than maxDepth, or holds more
//   nodes (elements, attributes, texts, comments, instructions) than
//   maxNodes, is an error here, found at the element past the bound before
//   it is built. wx built any depth, and its nodes free their children by
//   recursion: 200,000 levels overflowed the stack. Every tree a load
//   gives is therefore at most maxDepth deep, and a walk of it may recurse.

#include <wx/xml/xml.h>

#include <cstddef>
#include <string>

namespace paneli {

// Every document the system stores or receives nests a few levels (a plan
// about ten) and holds a few thousand nodes; a tree node costs some 200
// bytes, so the node bound holds a tree to about 200 MiB whatever the
// document's shape.
inline constexpr size_t kMaxXMLDepth = 256;
inline constexpr size_t kMaxXMLNodes = size_t(1) << 20;

struct CXMLLoadOptions {
  // wxXMLDOC_KEEP_WHITESPACE_NODES: texts that are white space only stay.
  bool keepWhitespaceNodes = false;
  // Feeds expat this many bytes at a time, as wx's loader does with 1024,
  // so that a comparison with wx's loader can expect the very same tree;
  // 0, the default, feeds all at once.
  size_t feedBytes = 0;
  // Elements nested deeper, or nodes beyond the count, fail the load.
  size_t maxDepth = kMaxXMLDepth;
  size_t maxNodes = kMaxXMLNodes;
};

// Parses size bytes (data may be null when size is 0). On success the
// document holds the new tree, its version when the declaration names one
// and its encoding (UTF-8 without a declaration), and returns true. On
// malformed input it returns false, leaves the document's tree, version and
// encoding as they were, logs wx's own message ("XML parsing error: '...'
// at line N") to wx's active log target and, when error is given, puts
// that message there. Either way a document type declaration, once read,
// has replaced the document's (wx does the same). Throws only what
// allocation throws.
bool loadXMLDocument(wxXmlDocument& doc, const void* data, size_t size, const CXMLLoadOptions& options = {},
                     std::string* error = nullptr);

}  // namespace paneli
