/*
 * Builds or parses small wxXmlDocument trees, passes them through the loaders and savers, and
 * compares the results with literal text, with wx's own saver or with what xmllint and Python
 * read. Most tests make a round trip: a tree is saved, the bytes are loaded into a second
 * document, and the values there are checked. Refused input is checked by the error it throws and,
 * in places, by the error's message and fields. The fixture silences wx's log for the length of a
 * test. Tests that run an outside tool write the document to a temporary directory first.
 */
#include <gtest/gtest.h>

#include <wx/log.h>

#include "TestSupport.h"
#include "basq/Error.h"
#include "paneli/WXString.h"
#include "paneli/XMLElementFromWX.h"
#include "paneli/XMLLoader.h"
#include "paneli/XMLUtils.h"

using basq::String;
using namespace paneli;

namespace {

// wxWidgets reports parse errors through its log; keep them off stderr.
class XMLTest : public ::testing::Test {
 protected:
  // GoogleTest makes a new fixture object for every test, so logging is off from before the body
  // starts until after it ends, and then returns to its former state.
  wxLogNull m_quiet;
};

// Without a parent the node belongs to nobody until the caller hands it over, here through
// SetRoot. With a parent, AddChild appends it as the last child and the parent deletes it, so the
// returned pointer is just for further building.
wxXmlNode* element(const char* name, wxXmlNode* parent = nullptr) {
  auto* n = new wxXmlNode(wxXML_ELEMENT_NODE, name);
  if (parent) parent->AddChild(n);
  return n;
}

// The name stays empty and the text goes in as the content, the third argument. A text added after
// an element follows it in document order, since AddChild appends.
void addText(wxXmlNode* parent, const wxString& text) {
  parent->AddChild(new wxXmlNode(wxXML_TEXT_NODE, wxString(), text));
}

// Both characters lie above U+FFFF, so each takes two UTF-16 units and four UTF-8 bytes. U+1F600,
// for one, is the pair D83D DE00. The space between them shows whether neighbouring pairs stay
// separate.
const String kEmoji = String::fromCodePoint(0x1F600) + " " + String::fromCodePoint(0x1D11E);

}  // namespace

TEST_F(XMLTest, SaveIndentsByTwoAndReadsBack) {
  wxXmlDocument doc;
  wxXmlNode* root = element("r");
  doc.SetRoot(root);
  wxXmlNode* a = element("a", root);
  a->AddAttribute("k", "v");
  addText(element("b", a), "t");
  element("c", root);

  const String saved = saveXMLDocumentToString(doc);
  // The expected text pins the layout: an element holding just text stays on one line, an empty
  // one shrinks to <c/>, each level of elements adds two spaces, and the document ends with a line
  // feed.
  EXPECT_EQ(saved.toUTF8(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<r>\n  <a k=\"v\">\n    <b>t</b>\n  </a>\n  <c/>\n</r>\n");

  wxXmlDocument back;
  loadXMLDocumentFromString(back, saved);
  // An ASSERT rather than an EXPECT, because the lines below dereference the root.
  ASSERT_TRUE(back.GetRoot());
  EXPECT_EQ(back.GetRoot()->GetName(), "r");
  wxXmlNode* backA = findXMLChildElement(back.GetRoot(), "a");
  ASSERT_TRUE(backA);
  EXPECT_EQ(backA->GetAttribute("k"), "v");
  // The default differs from the content, so a lookup that missed the element would return "none"
  // and fail here.
  EXPECT_EQ(getXMLChildElementContent(backA, "b", "none"), String("t"));
  EXPECT_TRUE(findXMLChildElement(back.GetRoot(), "c"));
}

TEST_F(XMLTest, TextOutsideTheBasicPlaneSurvivesSaveAndLoad) {
  wxXmlDocument doc;
  wxXmlNode* root = element("r");
  doc.SetRoot(root);
  root->AddAttribute("a", toWX(kEmoji));
  addText(root, toWX(kEmoji));

  const String saved = saveXMLDocumentToString(doc);
  EXPECT_TRUE(saved.contains(kEmoji));
  // Looks for the four-byte forms directly. Had each surrogate been encoded by itself, a character
  // would take six bytes, beginning with ED, and this search would fail.
  EXPECT_NE(saved.toUTF8().find("\xF0\x9F\x98\x80 \xF0\x9D\x84\x9E"), std::string::npos);

  // An outside parser reads the same characters from our bytes.
  paneli_test::TempDir dir;
  paneli_test::writeFile(dir.file("doc.xml"), saved.toUTF8());
  ASSERT_EQ(strxtest::runTool("xmllint --noout " + dir.file("doc.xml")).exitCode, 0);
  // Python prints the code points of the text and then of the attribute in hexadecimal. Both hold
  // the same three characters, so the expected line is the same sequence twice.
  const strxtest::ToolResult python = strxtest::runTool(
      "python3 -c \"import sys, xml.etree.ElementTree as E; r=E.parse(sys.argv[1]).getroot();"
      " print(' '.join('%x' % ord(c) for c in r.text + r.get('a')))\" " +
      dir.file("doc.xml"));
  ASSERT_EQ(python.exitCode, 0);
  const std::string& out = python.out;
  EXPECT_EQ(out, "1f600 20 1d11e 1f600 20 1d11e\n");

  wxXmlDocument back;
  loadXMLDocumentFromString(back, saved);
  EXPECT_EQ(fromWX(back.GetRoot()->GetNodeContent()), kEmoji);
  EXPECT_EQ(fromWX(back.GetRoot()->GetAttribute("a")), kEmoji);

  // The same characters once more, this time as raw bytes that never pass through String, so the
  // byte loader is tested without the saver's help.
  const std::string bytes = "<r>\xF0\x9F\x98\x80 \xF0\x9D\x84\x9E</r>";
  wxXmlDocument fromBytes;
  loadXMLDocumentFromUTF8Data(fromBytes, bytes.data(), static_cast<int>(bytes.size()));
  EXPECT_EQ(fromWX(fromBytes.GetRoot()->GetNodeContent()), kEmoji);
}

TEST_F(XMLTest, MalformedTextIsRefusedWithTheLoadError) {
  // In order: empty input, an element left open, an end tag that does not match, no markup, an
  // attribute given twice, and a second root element.
  const char* cases[] = {"", "<a>", "<a></b>", "plain words", "<a x='1' x='2'/>", "<a/><b/>"};
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(isValidXMLData(text));
    wxXmlDocument doc;
    try {
      loadXMLDocumentFromString(doc, text);
      ADD_FAILURE() << "no error";
    } catch (const basq::CError& e) {
      // The whole error is pinned, not just its type: fixed message, empty domain, code -1, no
      // properties and no cause. Code that fills in any of these changes what callers see.
      EXPECT_EQ(e.getMessage(), String("wxXMLDocument::Load failed"));
      EXPECT_EQ(e.getDomain(), String());
      EXPECT_EQ(e.getCode(), -1);
      EXPECT_TRUE(e.getProps().isEmpty());
      EXPECT_FALSE(e.getCause());
    }
    // The copy supplies the byte count. For the empty case the loader gets a count of 0, which
    // must end in the load error as well. The document is the one the failed load above was given.
    const std::string bytes = text;
    EXPECT_THROW(loadXMLDocumentFromUTF8Data(doc, bytes.data(), static_cast<int>(bytes.size())), basq::CError);
    EXPECT_THROW(loadXMLDocumentFromBuggyWCharedUTF8String(doc, text), basq::CError);
  }
  EXPECT_TRUE(isValidXMLData("<a/>"));
  EXPECT_TRUE(isValidXMLData("<?xml version=\"1.0\"?><a><b>x</b></a>"));
}

TEST_F(XMLTest, LoadFromBytesTakesExactlyTheCountGiven) {
  const std::string bytes = "<a>x</a>trailing garbage";
  wxXmlDocument doc;
  // "<a>x</a>" is 8 bytes long, so the loader must stop right before "trailing". With the full
  // count the extra text follows the root element and the load fails.
  loadXMLDocumentFromUTF8Data(doc, bytes.data(), 8);
  EXPECT_EQ(doc.GetRoot()->GetNodeContent(), "x");
  EXPECT_THROW(loadXMLDocumentFromUTF8Data(doc, bytes.data(), static_cast<int>(bytes.size())), basq::CError);
  // A negative count is reported as a bad argument, before any question of whether the text is
  // well formed.
  EXPECT_THROW(loadXMLDocumentFromUTF8Data(doc, bytes.data(), -1), basq::CInvalidArgError);
}

TEST_F(XMLTest, WronglyWidenedUTF8IsRepaired) {
  // Each character holds one byte of the UTF-8 of "é" (and of U+1F600).
  String widened = "<r>";
  // Going through unsigned char matters: as a signed char, 0xC3 would widen to 0xFFC3 instead of
  // 0x00C3. The six bytes become six characters, which the loader has to join into two.
  for (unsigned char c : std::string("\xC3\xA9\xF0\x9F\x98\x80")) widened += static_cast<char16_t>(c);
  widened += "</r>";
  wxXmlDocument doc;
  loadXMLDocumentFromBuggyWCharedUTF8String(doc, widened);
  EXPECT_EQ(fromWX(doc.GetRoot()->GetNodeContent()), String("\xC3\xA9") + String::fromCodePoint(0x1F600));

  // Plain ASCII comes through unchanged; bits above the low byte are dropped.
  loadXMLDocumentFromBuggyWCharedUTF8String(doc, "<r>ascii</r>");
  EXPECT_EQ(doc.GetRoot()->GetNodeContent(), "ascii");
  String high = "<r>";
  // 'z' is 0x7A, so this is the single character U+417A. Its low byte alone reaches the parser,
  // hence the "z" below.
  high += static_cast<char16_t>(0x4100 | 'z');
  high += "</r>";
  loadXMLDocumentFromBuggyWCharedUTF8String(doc, high);
  EXPECT_EQ(doc.GetRoot()->GetNodeContent(), "z");
}

TEST_F(XMLTest, ChildElementsAreFoundByExactNameAmongDirectChildren) {
  wxXmlDocument doc;
  // The document is full of near misses ahead of the wanted element: a text, a comment, a name in
  // another case and a "name" one level too deep. Two matching siblings follow, to show that the
  // first one wins.
  loadXMLDocumentFromString(doc, "<p>text<!-- note --><Name>upper</Name><inner><name>deep</name></inner>"
                                 "<name>first</name><name>second</name><empty/></p>");
  wxXmlNode* p = doc.GetRoot();
  wxXmlNode* found = findXMLChildElement(p, "name");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->GetNodeContent(), "first");
  EXPECT_EQ(findXMLChildElement(p, "NAME"), nullptr);
  EXPECT_EQ(findXMLChildElement(p, "missing"), nullptr);
  EXPECT_EQ(findXMLChildElement(nullptr, "name"), nullptr);

  EXPECT_EQ(getXMLChildElementContent(p, "Name", "dflt"), String("upper"));
  EXPECT_EQ(getXMLChildElementContent(p, "missing", "dflt"), String("dflt"));
  // An element that is present but empty gives an empty string. The default stands for a missing
  // element or, as below, a null parent.
  EXPECT_EQ(getXMLChildElementContent(p, "empty", "dflt"), String());
  EXPECT_EQ(getXMLChildElementContent(nullptr, "name", "dflt"), String("dflt"));
}

TEST_F(XMLTest, AnElementTakesNameAttributesTextAndElementChildrenOfItsNode) {
  wxXmlDocument doc;
  loadXMLDocumentFromString(doc, "<r x=\"1\" y=\"2\">t<c/><!-- note --><?pi data?><d>v<e/></d></r>");
  CXMLElementFromWX r(doc.GetRoot());
  EXPECT_EQ(r.getName(), String("r"));
  // Checked with ASSERT since the entries are indexed next. They must keep the order in which the
  // attributes were written.
  ASSERT_EQ(r.getAttributes().size(), 2u);
  EXPECT_EQ(r.getAttributes().entries()[0], basq::CProps::Entry("x", "1"));
  EXPECT_EQ(r.getAttributes().entries()[1], basq::CProps::Entry("y", "2"));
  // The text of child elements is left out: "v" belongs to <d>. The comment and the processing
  // instruction give neither text nor children.
  EXPECT_EQ(r.getText(), String("t"));
  ASSERT_EQ(r.getChildren().size(), 2u);
  EXPECT_EQ(r.getChildren()[0]->getName(), String("c"));
  EXPECT_EQ(r.getChildren()[0]->getText(), String());
  EXPECT_EQ(r.getChildren()[1]->getName(), String("d"));
  EXPECT_EQ(r.getChildren()[1]->getText(), String("v"));
  ASSERT_EQ(r.getChildren()[1]->getChildren().size(), 1u);
  EXPECT_EQ(r.getChildren()[1]->getChildren()[0]->getName(), String("e"));

  wxXmlDocument cdata;
  // A CDATA section counts as text, and the "<" inside it stays a plain character instead of
  // opening a tag.
  loadXMLDocumentFromString(cdata, "<q><![CDATA[a<b]]></q>");
  EXPECT_EQ(CXMLElementFromWX(cdata.GetRoot()).getText(), String("a<b"));
}

TEST_F(XMLTest, AssigningAnotherNodeDropsWhatTheFirstGave) {
  wxXmlDocument first, second;
  loadXMLDocumentFromString(first, "<a k=\"v\">old<b/><c/></a>");
  loadXMLDocumentFromString(second, "<z/>");
  CXMLElementFromWX e(first.GetRoot());
  // The second element has no attributes, text or children, so anything left over from the first
  // would show in the checks below.
  e = second.GetRoot();
  EXPECT_EQ(e.getName(), String("z"));
  EXPECT_TRUE(e.getAttributes().isEmpty());
  EXPECT_EQ(e.getText(), String());
  EXPECT_TRUE(e.getChildren().empty());
  // The cast gives the null the type of a node pointer, so the assignment tested is the one that
  // takes a node.
  EXPECT_THROW(e = static_cast<const wxXmlNode*>(nullptr), basq::CInvalidArgError);
  EXPECT_THROW(CXMLElementFromWX(nullptr), basq::CInvalidArgError);
}

// XML 1.0 carries no control character but tab, line feed and carriage
// return, no surrogate, neither U+FFFE nor U+FFFF, not even as a
// reference: a document holding one is refused on save, naming it and
// where it stands, and nothing is written. Every other character is
// written so that our loader and xmllint read it back as it was.
TEST_F(XMLTest, ACharacterXMLCannotCarryIsRefusedOnSaveAndEveryOtherReadsBack) {
  // The values sit on both sides of each limit: 0x1F and 0x20, 0xD7FF and 0xD800, 0xDFFF and
  // 0xE000, 0xFFFD and 0xFFFE. 0x7F and 0x85 are control characters too, yet XML 1.0 allows them.
  const struct {
    char32_t c;
    bool carried;
  } cases[] = {
      {0x0, false},     {0x1, false},     {0x8, false},      {0xB, false},     {0xC, false},
      {0x1F, false},    {0xD800, false},  {0xDFFF, false},   {0xFFFE, false},  {0xFFFF, false},
      {0x9, true},      {0xA, true},      {0xD, true},       {0x20, true},     {0x7F, true},
      {0x85, true},     {0xD7FF, true},   {0xE000, true},    {0xFFFD, true},   {0x10000, true},
      {0x10FFFF, true},
  };
  paneli_test::TempDir dir;
  for (const auto& c : cases) {
    char hex[16];
    // At least four digits, so 0x1 gives "U+0001" and 0x10FFFF gives "U+10FFFF". The same string
    // labels the trace and is expected in the error message.
    std::snprintf(hex, sizeof hex, "U+%04X", static_cast<unsigned>(c.c));
    SCOPED_TRACE(hex);
    EXPECT_EQ(isXMLCharacter(c.c), c.carried);
    wxString text = "a";
    // The character stands between two letters, so a value cut short at it, as might happen at
    // U+0000, differs from the expected one.
    text += wxUniChar(static_cast<wxUint32>(c.c));
    text += "b";
    for (bool inAttribute : {false, true}) {
      wxXmlDocument doc;
      wxXmlNode* root = element("r");
      doc.SetRoot(root);
      if (inAttribute)
        root->AddAttribute("k", text);
      else
        addText(root, text);
      if (!c.carried) {
        try {
          saveXMLDocumentToUTF8(doc);
          ADD_FAILURE() << "saved";
        } catch (const basq::CError& e) {
          // For U+0001 in the attribute this reads "XML cannot carry the character U+0001 of the
          // attribute k in <r>".
          EXPECT_EQ(e.getMessage().toUTF8(), std::string("XML cannot carry the character ") + hex + " of " +
                                                 (inAttribute ? "the attribute k" : "the text") + " in <r>");
        }
        EXPECT_THROW(saveXMLDocumentToString(doc), basq::CError);
        // What a writer of descriptions does instead.
        replaceCharactersXMLCannotCarry(doc.GetRoot());
        const wxString replaced = inAttribute ? doc.GetRoot()->GetAttribute("k") : doc.GetRoot()->GetNodeContent();
        EXPECT_EQ(replaced, wxString(L"a\uFFFDb"));
        continue;
      }
      const std::string bytes = saveXMLDocumentToUTF8(doc);
      wxXmlDocument back;
      loadXMLDocumentFromUTF8Data(back, bytes.data(), static_cast<int>(bytes.size()));
      // A parser turns a raw carriage return into a line feed, and a raw tab or line feed in an
      // attribute into a space. Equality therefore requires that the saver writes these as
      // character references.
      EXPECT_EQ(inAttribute ? back.GetRoot()->GetAttribute("k") : back.GetRoot()->GetNodeContent(), text);
      paneli_test::writeFile(dir.file("doc.xml"), bytes);
      EXPECT_EQ(strxtest::runTool("xmllint --noout " + dir.file("doc.xml")).exitCode, 0) << bytes;
    }
  }
}

// The saver writes what wx's own saver writes, byte for byte, without wx's
// conversion of each name and value: every kind of node, every character
// wx escapes, indentation around texts and elements, nodes before and
// after the root, a document type, another version, other line ends.
TEST_F(XMLTest, SavesTheBytesWXSaves) {
  // End tags are put in front of the earlier ones, so they close in reverse order. The text starts
  // "<d0 k='v'>t<d1><d2><d0>": names repeat every three levels, and every seventh level has an
  // attribute and a text.
  const std::string deep = [] {
    std::string open, close;
    // As deep as the loader reads.
    for (size_t i = 0; i < paneli::kMaxXMLDepth; ++i) {
      open += "<d" + std::to_string(i % 3) + (i % 7 == 0 ? " k='v'>t" : ">");
      close = "</d" + std::to_string(i % 3) + ">" + close;
    }
    return open + "x" + close;
  }();
  const struct {
    const char* what;
    std::string xml;
  } cases[] = {
      {"one empty element", "<r/>"},
      {"nested elements", "<r><a k='v'><b>t</b></a><c/></r>"},
      {"every character wx escapes, in text and attributes",
       "<r a='&lt;&gt;&amp;&quot;&apos;&#9;&#10;&#13; x'>&lt;&gt;&amp;\"'&#9;&#10;&#13; x</r>"},
      {"mixed content", "<p>one <b>two</b> three<br/>four<i>five</i></p>"},
      {"a text between elements and at the end", "<r><a/>middle<b/>end</r>"},
      {"CDATA, comments and processing instructions", "<r><![CDATA[<x>&]]><!-- c --><?pi  data ?><?empty?>t</r>"},
      {"nodes before and after the root", "<!-- first --><?style x?>\n<r/>\n<!-- last --><?tail?>"},
      {"a document type", "<!DOCTYPE r PUBLIC \"-//p//EN\" \"http://x/r.dtd\"><r/>"},
      {"version 1.1", "<?xml version='1.1'?><r/>"},
      {"non-ASCII names, attributes and texts",
       "<r\xC3\xA9 \xC3\xB1='\xC3\xBC \xF0\x9F\x98\x80'>\xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80 \xEF\xBF\xBD</r\xC3\xA9>"},
      {"white space texts", "<r>  <a> </a>\n\t<b/>\n</r>"},
      {"nesting as deep as the loader reads", deep},
  };
  // The bytes, or that the save failed.
  const auto saved = [](auto save) {
    try {
      return save();
    } catch (const basq::CError& e) {
      return "failed: " + e.getMessage().toUTF8();
    }
  };
  const auto ours = [&](const wxXmlDocument& d) { return saved([&] { return saveXMLDocumentToUTF8(d); }); };
  const auto wx = [&](const wxXmlDocument& d) { return saved([&] { return saveXMLDocumentWithWXToUTF8(d); }); };
  for (const auto& c : cases) {
    // Kept white space becomes text nodes in the tree, and these change where a saver may indent,
    // so each document is compared in both forms.
    for (bool keepWhitespace : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (keepWhitespace ? ", white space kept" : ""));
      wxXmlDocument doc;
      ASSERT_TRUE(loadXMLDocument(doc, c.xml.data(), c.xml.size(), {.keepWhitespaceNodes = keepWhitespace}));
      EXPECT_EQ(saveXMLDocumentToUTF8(doc), saveXMLDocumentWithWXToUTF8(doc));
      // The file type stays set on the document, so the Latin-1 comparison further down also runs
      // with CR LF.
      doc.SetFileType(wxTextFileType_Dos);
      EXPECT_EQ(saveXMLDocumentToUTF8(doc), saveXMLDocumentWithWXToUTF8(doc)) << "with CR LF";
      // Another encoding is left to wx (which fails where Latin-1 lacks a
      // character).
      doc.SetFileEncoding("ISO-8859-1");
      EXPECT_EQ(ours(doc), wx(doc)) << "in Latin-1";
    }
  }
  // Built in memory: a text without a name, an element with only a text.
  wxXmlDocument built;
  wxXmlNode* root = element("r");
  built.SetRoot(root);
  addText(element("a", root), "t");
  // The order of the calls puts "tail" between <a> and <b>, so the root mixes a text with
  // elements. The attribute of <b> has an empty value, which must still be written.
  addText(root, "tail");
  element("b", root)->AddAttribute("k", "");
  EXPECT_EQ(saveXMLDocumentToUTF8(built), saveXMLDocumentWithWXToUTF8(built));
}
