#include <gtest/gtest.h>

#include <wx/log.h>
#include <wx/mstream.h>

#include <algorithm>
#include <string>
#include <vector>

#include "XMLTreeText.h"
#include "paneli/XMLLoader.h"

using namespace paneli;
using paneli_test::xmlTreeText;

namespace {

// What a load left in a document, and what it logged.
struct Loaded {
  bool ok = false;
  std::string tree;
  std::vector<std::string> logged;
};

// Keeps what the loaders log, in place of the active log target.
class CCapturedLog : public wxLog {
 public:
  CCapturedLog() : m_previous(wxLog::SetActiveTarget(this)) {}
  ~CCapturedLog() override { wxLog::SetActiveTarget(m_previous); }
  std::vector<std::string> messages;

 protected:
  void DoLogRecord(wxLogLevel, const wxString& message, const wxLogRecordInfo&) override {
    messages.push_back(message.utf8_string());
  }

 private:
  wxLog* m_previous;
};

// A document that held another before the load: what a load keeps of the
// previous one shows.
void fillBefore(wxXmlDocument& doc) {
  const std::string before = "<?xml version='1.1' encoding='ISO-8859-1'?><!DOCTYPE earlier><earlier/>";
  wxMemoryInputStream in(before.data(), before.size());
  wxLogNull quiet;
  ASSERT_TRUE(doc.Load(in));
}

Loaded loadWithWX(const std::string& bytes, bool keepWhitespace, bool filled) {
  wxXmlDocument doc;
  if (filled) fillBefore(doc);
  Loaded out;
  CCapturedLog log;
  wxMemoryInputStream in(bytes.data(), bytes.size());
  out.ok = doc.Load(in, "UTF-8", keepWhitespace ? wxXMLDOC_KEEP_WHITESPACE_NODES : wxXMLDOC_NONE);
  out.tree = xmlTreeText(doc);
  out.logged = log.messages;
  return out;
}

Loaded loadWithOurs(const std::string& bytes, CXMLLoadOptions options, bool filled, std::string* error = nullptr) {
  wxXmlDocument doc;
  if (filled) fillBefore(doc);
  Loaded out;
  CCapturedLog log;
  out.ok = loadXMLDocument(doc, bytes.data(), bytes.size(), options, error);
  out.tree = xmlTreeText(doc);
  out.logged = log.messages;
  return out;
}

std::string utf16le(const std::u16string& text) {
  std::string bytes = "\xFF\xFE";
  for (char16_t c : text) {
    bytes += static_cast<char>(c & 0xFF);
    bytes += static_cast<char>(c >> 8);
  }
  return bytes;
}

std::string repeated(const std::string& unit, size_t times) {
  std::string out;
  out.reserve(unit.size() * times);
  for (size_t i = 0; i < times; ++i) out += unit;
  return out;
}

struct LoadCase {
  const char* what;
  std::string bytes;
};

// Documents both loaders read.
const std::vector<LoadCase>& wellFormed() {
  static const std::vector<LoadCase> cases = {
      {"declaration with version and encoding", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<r/>\n"},
      {"declaration without encoding", "<?xml version=\"1.0\"?><r/>"},
      {"declaration in single quotes with standalone", "<?xml version='1.0' encoding='utf-8' standalone='yes'?><r/>"},
      {"declaration spaced around its equals signs", "<?xml  version= '1.0'  encoding = \"UTF-8\" ?><r/>"},
      {"version 1.1", "<?xml version=\"1.1\"?><r/>"},
      {"no declaration", "<r/>"},
      {"UTF-8 byte order mark", "\xEF\xBB\xBF<r>x</r>"},
      {"Latin-1 declared", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r a=\"\xE9\">\xE9\xFF</r>"},
      {"windows-1252 through wx's converter",
       "<?xml version=\"1.0\" encoding=\"windows-1252\"?><r a=\"\x80\">\x93q\x94</r>"},
      {"an encoding no converter knows reads as Latin-1", "<?xml version=\"1.0\" encoding=\"no-such\"?><r>\xE9</r>"},
      {"UTF-16 with its byte order mark", utf16le(u"<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n<r a=\"\u00e9\">h\u00e9</r>")},
      {"attributes in document order with entities and references",
       "<r z=\"1\" a=\"&lt;&amp;&gt;&quot;&apos;\" m=\"x&#10;y&#x9;z\nw\ty\" e=\"caf&#xE9; &#x1F600;\" empty=\"\"/>"},
      {"nested elements as our saver indents them",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<r>\n  <a k=\"v\">\n    <b>t</b>\n  </a>\n  <c/>\n</r>\n"},
      {"white space only texts between elements, tabs and line ends", "<r> \t<a/>\r\n\t<b> </b>\n\n</r>"},
      {"mixed content", "<p>one <b>two</b> three<br/>\n  four &amp; five\n</p>"},
      {"a text that begins with a line break and indentation", "<r>\n  text\n</r>"},
      {"a text that begins with a reference to white space", "<r>&#32;x&#10;</r>"},
      {"white space beside CDATA sections", "<r><![CDATA[x]]>  <b/> <![CDATA[  ]]>\n</r>"},
      {"CDATA with markup, text on both sides, an empty section", "<r>a<![CDATA[<b>&amp;\n</b>]]>b<![CDATA[]]></r>"},
      {"comments and processing instructions before, in and after the root",
       "<!-- first --><?style type=\"x\"?>\n<r>t<!--in-->u<?pi data with  spaces ?><?empty?></r>\n<!-- last -->\n<?tail?>"},
      {"document type with an internal subset that adds nothing to the tree",
       "<!DOCTYPE r SYSTEM \"r.dtd\" [\n<!ELEMENT r ANY>\n<!ATTLIST r a CDATA #IMPLIED b CDATA #REQUIRED>\n"
       "<!NOTATION n SYSTEM \"n\">\n<?inner x?>\n<!-- in the subset -->\n]>\n<r a=\"x\" b=\"y\">t</r>"},
      {"public document type", "<!DOCTYPE r PUBLIC \"-//p//EN\" \"http://x/r.dtd\"><r/>"},
      {"an external document type lets an undeclared entity pass", "<!DOCTYPE r SYSTEM \"r.dtd\"><r>a&unknown;b</r>"},
      {"non-ASCII UTF-8 in names, attributes and text",
       "<r\xC3\xA9 \xC3\xB1=\"\xC3\xBC\">\xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80</r\xC3\xA9>"},
      {"numeric character references", "<r>&#65;&#x42;&#x10FFFF;&#233;&#x1F600;</r>"},
      {"CR LF and lone CR line ends", "<r a=\"1\r\n2\">x\r\ny\rz</r>\r\n"},
      {"names with prefixes stay whole", "<x:r xmlns:x=\"urn:a\" x:k=\"v\"><x:c/></x:r>"},
      {"many lines and references in one text", "<r>" + repeated("line &amp; more &#x20AC;\n", 400) + "</r>"},
      {"a text of many feeds whose first feed ends in letters", "<r>" + repeated("abcdefghij", 500) + "</r>"},
      {"an attribute of many feeds", "<r a=\"" + repeated("0123456789&amp;", 400) + "\"/>"},
      {"elements across many feeds",
       "<r>" + repeated("\n  <item n=\"1\">x &lt; y<b/>z</item><!-- c --><?p d?>", 200) + "\n</r>"},
  };
  return cases;
}

const std::vector<LoadCase>& malformed() {
  static const std::vector<LoadCase> cases = {
      {"empty", ""},
      {"an element left open", "<r>"},
      {"mismatched end tag", "<r></s>"},
      {"plain words", "plain words"},
      {"a duplicate attribute", "<r a='1' a='2'/>"},
      {"two roots", "<r/><s/>"},
      {"text after the root", "<r/>junk"},
      {"an undeclared entity", "<r>&undefined;</r>"},
      {"a control character", "<r>\x01</r>"},
      {"a cut UTF-8 sequence", "<r>\xC3</r>"},
      {"a reference to character zero", "<r>&#0;</r>"},
      {"a second declaration", "<?xml version='1.0'?><?xml version='1.0'?><r/>"},
      {"the end of a CDATA section in text", "<r>]]></r>"},
      {"cut off after a document type", "<!DOCTYPE z SYSTEM 'z.dtd'><z"},
      {"cut off after many feeds", "<r>" + repeated("<item>x</item>\n", 300)},
  };
  return cases;
}

}  // namespace

TEST(XMLLoaderTest, BuildsTheTreeWXBuildsAndFailsWhereItFails) {
  for (const std::vector<LoadCase>* table : {&wellFormed(), &malformed()}) {
    const bool wantOK = table == &wellFormed();
    for (const LoadCase& c : *table) {
      for (bool keep : {false, true}) {
        for (bool filled : {false, true}) {
          SCOPED_TRACE(std::string(c.what) + (keep ? ", white space kept" : "") +
                       (filled ? ", into a document that held another" : ""));
          const Loaded wx = loadWithWX(c.bytes, keep, filled);
          ASSERT_EQ(wx.ok, wantOK);
          for (size_t feed : {size_t(0), size_t(1024)}) {
            SCOPED_TRACE(feed ? "fed as wx feeds" : "fed at once");
            std::string error;
            const Loaded ours = loadWithOurs(c.bytes, {keep, feed}, filled, &error);
            EXPECT_EQ(ours.ok, wx.ok);
            EXPECT_EQ(ours.tree, wx.tree);
            EXPECT_EQ(ours.logged, wx.logged);
            if (!wantOK) {
              ASSERT_EQ(ours.logged.size(), 1u);
              EXPECT_EQ(error, ours.logged[0]);
              EXPECT_EQ(error.rfind("XML parsing error: '", 0), 0u) << error;
            } else {
              EXPECT_EQ(error, "");
            }
          }
        }
      }
    }
  }
}

// wx's feeds of 1 KiB end text pieces where a feed ends, and wx drops a
// first piece that is white space only: the white space that begins a text
// was lost when a feed ended inside it. Ours keeps it; fed as wx feeds, it
// loses the same.
TEST(XMLLoaderTest, WhiteSpaceThatBeginsATextStaysWhereverAFeedOfWXWouldEnd) {
  struct Boundary {
    const char* what;
    std::string bytes;
    std::string wxText, ourText;
  };
  const std::string spaces(1030, ' ');
  const std::vector<Boundary> cases = {
      // "<r>" and 1021 spaces fill the first 1 KiB.
      {"in the spaces", "<r>" + spaces + "x</r>", std::string(9, ' ') + "x", spaces + "x"},
      // The feed ends inside the two bytes of the first letter.
      {"in the first letter after them", "<r>" + std::string(1020, ' ') + "\xC3\xA9" "t</r>", "\xC3\xA9t",
       std::string(1020, ' ') + "\xC3\xA9t"},
      {"after a line break", "<r>\n" + spaces + "x</r>", std::string(10, ' ') + "x", spaces + "x"},
  };
  wxLogNull quiet;
  for (const Boundary& c : cases) {
    SCOPED_TRACE(c.what);
    wxXmlDocument wx, ours, fed;
    wxMemoryInputStream in(c.bytes.data(), c.bytes.size());
    ASSERT_TRUE(wx.Load(in));
    ASSERT_TRUE(loadXMLDocument(ours, c.bytes.data(), c.bytes.size()));
    ASSERT_TRUE(loadXMLDocument(fed, c.bytes.data(), c.bytes.size(), {.feedBytes = 1024}));
    EXPECT_EQ(wx.GetRoot()->GetNodeContent().utf8_string(), c.wxText);
    EXPECT_EQ(ours.GetRoot()->GetNodeContent().utf8_string(), c.ourText);
    EXPECT_EQ(xmlTreeText(fed), xmlTreeText(wx));
  }
}

// wx maps a byte that a single-byte encoding leaves undefined to the
// character of the byte before; ours refuses the document.
TEST(XMLLoaderTest, AByteTheDeclaredEncodingLeavesUndefinedIsAnError) {
  const std::string bytes = "<?xml version=\"1.0\" encoding=\"windows-1252\"?><r>\x81</r>";
  wxLogNull quiet;
  wxXmlDocument wx, ours;
  wxMemoryInputStream in(bytes.data(), bytes.size());
  ASSERT_TRUE(wx.Load(in));
  EXPECT_EQ(wx.GetRoot()->GetNodeContent(), wxString(L"\u20AC"));
  std::string error;
  EXPECT_FALSE(loadXMLDocument(ours, bytes.data(), bytes.size(), {}, &error));
  EXPECT_EQ(error, "XML parsing error: 'not well-formed (invalid token)' at line 1");
  EXPECT_FALSE(ours.GetRoot());
}

// Long texts load in one pass and hold exactly what was written; wx's own
// loader is not run on them (a text of MiBs takes it minutes).
TEST(XMLLoaderTest, TextsOfMiBsLoadWhole) {
  struct Long {
    const char* what;
    std::string written, read;  // one unit of it
    bool attribute;
  };
  const std::vector<Long> kinds = {
      {"element text in one piece", "abcdefghijklmnop", "abcdefghijklmnop", false},
      {"element text of lines, references and non-ASCII", "x&amp;\xC3\xA9 &#x1F600;&lt;\n", "x&\xC3\xA9 \xF0\x9F\x98\x80<\n",
       false},
      {"attribute", "abcdefghijklmnop", "abcdefghijklmnop", true},
      {"attribute with references and a line break", "x&amp;&#10;\xC3\xA9\n", "x&\n\xC3\xA9 ", true},
  };
  for (size_t mib : {1, 10}) {
    for (const Long& k : kinds) {
      SCOPED_TRACE(std::to_string(mib) + " MiB, " + k.what);
      const size_t units = mib * 1024 * 1024 / k.written.size();
      const std::string body = repeated(k.written, units);
      const std::string bytes = k.attribute ? "<r a=\"" + body + "\"/>" : "<r>" + body + "</r>";
      wxXmlDocument doc;
      ASSERT_TRUE(loadXMLDocument(doc, bytes.data(), bytes.size()));
      const wxXmlNode* root = doc.GetRoot();
      ASSERT_TRUE(root);
      const wxString text = k.attribute ? root->GetAttribute("a") : root->GetNodeContent();
      if (!k.attribute) {
        ASSERT_TRUE(root->GetChildren());
        EXPECT_FALSE(root->GetChildren()->GetNext()) << "one text node";
      }
      const std::string expected = repeated(k.read, units);
      EXPECT_EQ(text.length(), wxString::FromUTF8(expected).length());
      EXPECT_TRUE(text.utf8_string() == expected) << "the text differs";
    }
  }
}

// What a document type declares can stand for a tree of any size: an
// entity referenced again and again, an attribute's default given to every
// element. Ours refuses such a document at the declaration, whatever wx
// makes of it, and leaves the document it was given as it was.
TEST(XMLLoaderTest, RefusesADocumentTypeThatWouldAddToTheTree) {
  const std::string entity = "the document type declares an entity";
  const std::string attributeDefault = "the document type gives an attribute a default value";
  const std::string padding(256 * 1024, 'x');
  std::string references;
  for (int i = 0; i < 200; ++i) references += " a" + std::to_string(i) + "=\"&e;\"";
  const struct {
    const char* what;
    std::string bytes;
    std::string why;
    int line;
  } cases[] = {
      {"an entity in text and attributes",
       "<!DOCTYPE r SYSTEM \"r.dtd\" [\n<!ENTITY e \"value\">\n]>\n<r a=\"&e;\">x&e;y</r>", entity, 2},
      {"an entity declared but not used", "<!DOCTYPE r [<!ENTITY e 'v'>]><r/>", entity, 1},
      {"markup from an entity in an attribute", "<!DOCTYPE r [<!ENTITY e '<b>x</b>'>]><r a='&e;'/>", entity, 1},
      {"an entity of 256 KiB referenced by 200 attributes",
       "<!DOCTYPE r [<!ENTITY e \"" + padding + "\">]>\n<r" + references + "/>", entity, 1},
      {"nested entities", "<!DOCTYPE r [<!ENTITY a 'aaaa'><!ENTITY b '&a;&a;&a;&a;'>]><r>&b;</r>", entity, 1},
      {"a parameter entity", "<!DOCTYPE r [<!ENTITY % p 'x'>]><r/>", entity, 1},
      {"an external entity", "<!DOCTYPE r [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><r>&x;</r>", entity, 1},
      {"an unparsed entity", "<!DOCTYPE r [<!NOTATION n SYSTEM 'n'><!ENTITY u SYSTEM 'u' NDATA n>]><r/>", entity, 1},
      {"an attribute's default value",
       "<!DOCTYPE r [\n<!ATTLIST r a CDATA 'default'>\n]><r/>", attributeDefault, 2},
      {"an attribute's fixed value", "<!DOCTYPE r [<!ATTLIST r a CDATA #FIXED 'v'>]><r/>", attributeDefault, 1},
      {"a default of an enumerated attribute", "<!DOCTYPE r [<!ATTLIST r a (x|y) 'x'>]><r/>", attributeDefault, 1},
  };
  for (const auto& c : cases) {
    for (size_t feed : {size_t(0), size_t(1024)}) {
      SCOPED_TRACE(std::string(c.what) + (feed ? ", fed as wx feeds" : ", fed at once"));
      std::string error;
      const Loaded before = loadWithOurs("", {}, true);
      const Loaded ours = loadWithOurs(c.bytes, {false, feed}, true, &error);
      EXPECT_FALSE(ours.ok);
      EXPECT_EQ(error, "XML parsing error: '" + c.why + "' at line " + std::to_string(c.line));
      ASSERT_EQ(ours.logged.size(), 1u);
      EXPECT_EQ(ours.logged[0], error);
      // The tree is the one the document held; only its type was replaced.
      EXPECT_NE(ours.tree.find("earlier"), std::string::npos) << ours.tree;
    }
  }
}

// expat knows no encoding of units wider than a byte but UTF-16; any other
// that a declaration names is refused, never read a byte at a time (the
// converter's table was read past its input for these).
TEST(XMLLoaderTest, AWideEncodingExpatDoesNotKnowIsRefused) {
  wxLogNull quiet;
  for (const char* name : {"UCS-2", "UCS-2LE", "UCS-2BE", "UCS-4", "UCS-4LE", "UTF-32", "UTF-32LE", "UTF-32BE"}) {
    SCOPED_TRACE(name);
    const std::string declared = std::string("<?xml version=\"1.0\" encoding=\"") + name + "\"?><r>x</r>";
    std::u16string wide;
    for (char c : declared) wide += static_cast<char16_t>(c);
    const std::string utf16 = utf16le(wide).substr(2);  // its units, without a byte order mark
    for (const std::string& bytes : {declared, utf16}) {
      for (size_t feed : {size_t(0), size_t(1024)}) {
        wxXmlDocument doc;
        std::string error;
        EXPECT_FALSE(loadXMLDocument(doc, bytes.data(), bytes.size(), {.feedBytes = feed}, &error));
        EXPECT_FALSE(doc.GetRoot());
        EXPECT_EQ(error.rfind("XML parsing error: '", 0), 0u) << error;
      }
    }
  }
}

// A document nested past the bound is refused at the element that goes one
// level too deep, before it is built: the tree stays shallow enough to be
// freed and walked by recursion (wx's nodes free their children so, and
// 200,000 levels overflowed the stack). Fed at once or as wx feeds, an
// empty element or one with content, the document given keeps its tree.
TEST(XMLLoaderTest, RefusesNestingDeeperThanItsBoundBeforeBuildingIt) {
  auto nested = [](size_t depth, const std::string& innermost) {
    return repeated("<a>", depth - 1) + innermost + repeated("</a>", depth - 1);
  };
  const std::string why = "XML parsing error: 'elements nested deeper than 256 levels' at line ";
  const struct {
    const char* what;
    std::string bytes;
    bool ok;
    int line;
  } cases[] = {
      {"256 levels", nested(256, "<a>x</a>"), true, 0},
      {"257 levels, the last empty", nested(257, "<a/>"), false, 1},
      {"300 levels", nested(300, "<a>x</a>"), false, 1},
      {"100,000 levels", nested(100000, "<a/>"), false, 1},
      {"1,000,000 levels", nested(1000000, "<a/>"), false, 1},
      {"1,000,000 levels on lines of their own", nested(1000000, "<a/>\n"), false, 1},
      {"past the bound on line 3", "<?xml version=\"1.0\"?>\n<r>\n" + nested(300, "<a/>") + "</r>", false, 3},
  };
  for (const auto& c : cases) {
    for (size_t feed : {size_t(0), size_t(1024)}) {
      SCOPED_TRACE(std::string(c.what) + (feed ? ", fed as wx feeds" : ", fed at once"));
      std::string error;
      const Loaded ours = loadWithOurs(c.bytes, {.feedBytes = feed}, true, &error);
      EXPECT_EQ(ours.ok, c.ok) << error;
      if (c.ok) {
        EXPECT_EQ(std::count(ours.tree.begin(), ours.tree.end(), '\n'), 1 + 1 + 256 + 1)
            << "declaration, document, elements, text";
        continue;
      }
      EXPECT_EQ(error, why + std::to_string(c.line));
      ASSERT_EQ(ours.logged.size(), 1u);
      EXPECT_EQ(ours.logged[0], error);
      EXPECT_NE(ours.tree.find("earlier"), std::string::npos) << "the document keeps its tree";
    }
  }
}

// Nodes of every kind count against the bound, attributes too; the node
// past it fails the load, which keeps the document's tree.
TEST(XMLLoaderTest, RefusesMoreNodesThanItsBound) {
  const struct {
    const char* what;
    std::string bytes;
    size_t nodes;  // as the loader counts them
  } cases[] = {
      {"elements", "<r>" + repeated("<e/>", 99) + "</r>", 100},
      {"attributes",
       "<r" +
           [] {
             std::string a;
             for (int i = 0; i < 99; ++i) a += " a" + std::to_string(i) + "=''";
             return a;
           }() +
           "/>",
       100},
      {"texts between elements", "<r>" + repeated("t<e/>", 49) + "t</r>", 100},
      {"comments, instructions and CDATA", "<r>" + repeated("<!--c--><?p?><![CDATA[x]]>", 33) + "</r>", 100},
  };
  for (const auto& c : cases) {
    for (size_t bound : {c.nodes, c.nodes - 1}) {
      SCOPED_TRACE(std::string(c.what) + " against a bound of " + std::to_string(bound));
      std::string error;
      const Loaded ours = loadWithOurs(c.bytes, {.keepWhitespaceNodes = true, .maxNodes = bound}, true, &error);
      EXPECT_EQ(ours.ok, bound == c.nodes) << error;
      if (ours.ok) continue;
      EXPECT_EQ(error,
                "XML parsing error: 'the document holds more than " + std::to_string(bound) + " nodes' at line 1");
      EXPECT_NE(ours.tree.find("earlier"), std::string::npos) << "the document keeps its tree";
    }
  }
}
