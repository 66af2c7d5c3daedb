/*
 * Checks parsing, editing and writing of descriptor text. Parsing turns each line into a verbatim,
 * a name-value or an extent entry; setters change or insert entries, and toString joins them
 * again. Verbatim lines come back unchanged, while the other two kinds are rebuilt from their
 * fields. A header insert index decides where new header lines go, and store adds the encoding
 * line and pads with zeros to a given size.
 */
#include <gtest/gtest.h>

#include "TestSupport.h"
#include "basq/Log.h"
#include "diskform/VMDKDescriptor.h"

using namespace diskform;
using basq::String;
using difftest::toBuffer;
using difftest::toText;

namespace {

basq::P<CVMDKDescriptor> parse(const std::string& text) { return new CVMDKDescriptor(toBuffer(text)); }

// The pad buffer supplies the zeros behind the text, so it must be at least as large as the gap
// between text and target size.
std::string storeText(CVMDKDescriptor& d, int target, int padSize = 4096) {
  basq::TBuffer<unsigned char> pad(static_cast<size_t>(padSize));
  basq::CBufferStream s;
  d.store(s, target, pad);
  return toText(s.getBuffer());
}

// Text in the form another program writes. It mixes comments, blank lines, quoted and plain
// values, and the spaced ddb lines, so that an exact round trip covers all of them.
const char* kQemuStyle =
    "# Disk DescriptorFile\n"
    "version=1\n"
    "CID=868d99f2\n"
    "parentCID=ffffffff\n"
    "createType=\"monolithicSparse\"\n"
    "\n"
    "# Extent description\n"
    "RW 204800 SPARSE \"a.vmdk\"\n"
    "\n"
    "# The Disk Data Base\n"
    "#DDB\n"
    "\n"
    "ddb.virtualHWVersion = \"4\"\n"
    "ddb.geometry.cylinders = \"203\"\n"
    "ddb.adapterType = \"ide\"\n";

}  // namespace

TEST(Descriptor, EmptyInput) {
  // The second input needs its explicit length, as its first byte is zero. Text ends at the first
  // zero byte, which makes it as empty as the first input.
  for (std::string bytes : {std::string(), std::string("\0abc", 4)}) {
    auto d = parse(bytes);
    EXPECT_TRUE(d->getEntries().empty());
    EXPECT_EQ(d->getHeaderInsertIndex(), 0);
    EXPECT_EQ(d->toString(), "");
    std::string stored = storeText(*d, 40);
    // The encoding line takes 17 bytes, and 23 zeros fill the target of 40.
    EXPECT_EQ(stored, std::string("encoding=\"UTF-8\"\n") + std::string(23, '\0'));
  }
}

TEST(Descriptor, LineEndsAndTrailingPieces) {
  // A line feed ends a line and does not begin another: "a=1\n" is one entry, and a second line
  // feed adds one empty entry.
  struct Case {
    std::string text;
    size_t entries;
  } cases[] = {{"a=1\n", 1}, {"a=1\n\n", 2}, {"a=1", 1}, {"#x\r\nb=2\n", 2}};
  for (const auto& c : cases) {
    auto d = parse(c.text);
    EXPECT_EQ(d->getEntries().size(), c.entries) << c.text;
    // A last line without a line feed gets one on output.
    std::string expected = c.text.back() == '\n' ? c.text : c.text + "\n";
    EXPECT_EQ(d->toString().toUTF8(), expected);
  }
  // A carriage return is no line end; a comment keeps it.
  EXPECT_EQ(parse("#x\r\n")->getEntries()[0]->toString(), String(u"#x\r"));
}

TEST(Descriptor, BytesAfterZeroAreIgnored) {
  // The length of 21 keeps the embedded zero and what follows it: 6 + 1 + 6 + 8 bytes. Without it
  // the string would stop at the zero and the test would prove nothing.
  auto d = parse(std::string("CID=1\n\0CID=2\nfoo=bar\n", 21));
  EXPECT_EQ(d->getEntries().size(), 1u);
  EXPECT_EQ(d->getContentID(), 1u);
}

TEST(Descriptor, RoundTripOfForeignText) {
  auto d = parse(kQemuStyle);
  EXPECT_EQ(d->toString().toUTF8(), kQemuStyle);
  EXPECT_EQ(d->getContentID(), 0x868d99f2u);
  EXPECT_EQ(d->getParentContentID(), 0xFFFFFFFFu);
  EXPECT_EQ(d->getCreateType(), "monolithicSparse");
  EXPECT_EQ(d->getGeometryCylinders(), 203);
  // Entries 0 to 4 are the comment and four values, so new header lines go in at 5, in front of
  // the blank line.
  EXPECT_EQ(d->getHeaderInsertIndex(), 5);
  VMDKExtentInfos extents;
  d->getExtentEntries(extents);
  ASSERT_EQ(extents.size(), 1u);
  EXPECT_EQ(extents[0]->getFilename(), "a.vmdk");
}

TEST(Descriptor, StoreAddsEncodingBehindTheLastHeaderValue) {
  auto d = parse(kQemuStyle);
  std::string stored = storeText(*d, 1024);
  ASSERT_EQ(stored.size(), 1024u);
  std::string expected = kQemuStyle;
  // The search finds the line feed that ends the createType line; one further is the start of the
  // blank line, where the new line belongs.
  expected.insert(expected.find("\n\n# Extent") + 1, "encoding=\"UTF-8\"\n");
  EXPECT_EQ(stored.substr(0, expected.size()), expected);
  EXPECT_EQ(stored.find_first_not_of('\0', expected.size()), std::string::npos);
}

TEST(Descriptor, EncodingSelection) {
  // Names are matched without regard to case, hyphen or underscore. An unknown name is read as
  // Latin-1 with a warning, while a known Latin-1 name gives none.
  struct Case {
    const char* encoding;
    bool utf8;
    bool unknownWarning;
  } cases[] = {{"UTF-8", true, false},       {"utf_8", true, false},      {"Utf8", true, false},
               {"ISO-8859-1", false, false}, {"Latin-1", false, false},   {"latin_1", false, false},
               {"windows-1252", false, true}};
  for (const auto& c : cases) {
    // One capture per case, so that a warning from an earlier case cannot satisfy a later one.
    basq::P<basq::CLogCapture> log = new basq::CLogCapture;
    // "\xC3\xA9" is one character in UTF-8 and two in Latin-1.
    auto d = parse(std::string("encoding=\"") + c.encoding + "\"\nname=\"\xC3\xA9\"\n");
    EXPECT_EQ(d->getValue("name").size(), c.utf8 ? 1u : 2u) << c.encoding;
    EXPECT_EQ(log->contains(String("Unknown VMDK descriptor encoding '") + c.encoding + "'. Using Latin-1 instead."),
              c.unknownWarning)
        << c.encoding;
  }
}

TEST(Descriptor, InvalidUTF8FallsBackToLatin1) {
  basq::P<basq::CLogCapture> log = new basq::CLogCapture;
  // The byte FF cannot occur in UTF-8. The whole text is then decoded as Latin-1, where each byte
  // becomes the character of the same number, so nothing is lost.
  auto d = parse("encoding=\"UTF-8\"\nname=\"a\xFF\xC3\"\n");
  EXPECT_EQ(d->getValue("name"), String(u"a\u00FF\u00C3"));
  EXPECT_TRUE(log->contains("Ignoring VMDK descriptor decoding error (encoding: 'UTF-8'"));
  // Without an encoding line the text is read as UTF-8.
  EXPECT_EQ(parse("name=\"\xC3\xA9\"\n")->getValue("name"), String(u"\u00E9"));
}

TEST(Descriptor, KeysIgnoreCaseAndKeepTheirSpelling) {
  auto d = parse("cid=12ab\nCID=ffff\n");
  EXPECT_EQ(d->getContentID(), 0x12abu);
  // With duplicate keys the first line is the one both read and changed. It keeps its lower-case
  // spelling, and the second line stays as it was.
  d->setContentID(0x99);
  EXPECT_EQ(d->toString().toUTF8(), "cid=99\nCID=ffff\n");
}

TEST(Descriptor, NameValueLinesAreRebuiltFromTheirFields) {
  auto d = parse("CID = 5\nddb.adapterType=\"ide\"\nplain=v\n");
  d->setValue("plain", "w", true, true);
  // Spacing is not remembered: header values are written without blanks around the equals sign,
  // ddb values with them. The changed line keeps its unquoted form.
  EXPECT_EQ(d->toString().toUTF8(), "CID=5\nddb.adapterType = \"ide\"\nplain=w\n");
}

TEST(Descriptor, LineClassification) {
  // The order of tests matters in these lines. A number sign makes a comment only as the very
  // first character, so " #a=b" is still a name-value line. A blank inside the name rules that
  // kind out, and a line that fails as an extent in any field stays verbatim instead of raising an
  // error.
  struct Case {
    const char* line;
    const char* kind;  // g verbatim, n name-value, e extent
  } cases[] = {
      {"#a=b", "g"},
      {" #a=b", "n"},
      {"two words=value", "g"},
      {"=value", "g"},
      {"RW 4192256 SPARSE \"disk-s001.vmdk\"", "e"},
      {"RW 4192256 SPARSE \"a b=c.vmdk\" 0", "e"},
      {"some  free text", "g"},                   // two spaces, no number
      {"RW abc SPARSE \"x.vmdk\"", "g"},          // size is not a number
      {"RW 10 SPARSE \"x.vmdk\" notanumber", "g"},  // offset is not a number
      {"RW 10 SPARSE x.vmdk", "g"},
      {"RW 10 SPARSE \"x.vmdk", "g"},
      {"", "g"},
  };
  for (const auto& c : cases) {
    basq::P<CVMDKDescriptor> d;
    // The extra line shows that an odd line does not disturb the parsing of the one behind it.
    ASSERT_NO_THROW(d = parse(std::string(c.line) + "\nlast=1\n")) << c.line;
    ASSERT_EQ(d->getEntries().size(), 2u) << c.line;
    auto* e = d->getEntries()[0].get();
    std::string kind = dynamic_cast<CVMDKExtentInfo*>(e)                     ? "e"
                       : dynamic_cast<CVMDKDescriptor::CNameValueEntry*>(e) ? "n"
                                                                             : "g";
    EXPECT_EQ(kind, c.kind) << c.line;
    // Verbatim entries must give back the exact input, since their content was not understood.
    if (kind == "g") {
      EXPECT_EQ(e->toString(), String(c.line));
    }
  }
}

TEST(Descriptor, ExtentLines) {
  auto e = CVMDKExtentInfo::tryParseDescriptorLine("RW 4192256 SPARSE \"disk-s001.vmdk\"");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->getAccess(), "RW");
  EXPECT_EQ(e->getSizeSectors(), 4192256);
  EXPECT_EQ(e->getType(), "SPARSE");
  EXPECT_EQ(e->getFilename(), "disk-s001.vmdk");
  // An offset of -1 stands for a missing one and is left out of the text. An offset of 0 is a real
  // value and is written, and so is any other negative number, such as the -7 below.
  EXPECT_EQ(e->getOffset(), -1);
  EXPECT_EQ(e->toString(), "RW 4192256 SPARSE \"disk-s001.vmdk\"");
  // Runs of blanks between fields are accepted but come back as single ones. Blanks and equals
  // signs inside the quotes belong to the file name.
  e = CVMDKExtentInfo::tryParseDescriptorLine("RW   100   FLAT   \"a b=c\"   0");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->getFilename(), "a b=c");
  EXPECT_EQ(e->getOffset(), 0);
  EXPECT_EQ(e->toString(), "RW 100 FLAT \"a b=c\" 0");
  EXPECT_EQ(CVMDKExtentInfo(String("RW"), 8, String("SPARSE"), String("x"), -7).toString(), "RW 8 SPARSE \"x\" -7");
}

TEST(Descriptor, DefaultsOfOptionalKeys) {
  auto d = parse("CID=1\n");
  EXPECT_EQ(d->getParentContentID(), 0xFFFFFFFFu);
  EXPECT_EQ(d->getBasqEncryptionAlgorithm(), "");
  EXPECT_FALSE(d->getBasqCreateExtentFilesOnDemand());
  // Starts non-empty to show that a failed lookup clears the output argument.
  String hint = "x";
  EXPECT_FALSE(d->tryGetParentFileNameHint(hint));
  EXPECT_EQ(hint, "");
  try {
    // Unlike the optional keys above, a missing createType has no default and raises an error.
    d->getCreateType();
    FAIL();
  } catch (const basq::CError& e) {
    EXPECT_EQ(e.getMessage(), "VMDK descriptor value 'createType' not found.");
    EXPECT_EQ(e.getCode(), -1);
    EXPECT_TRUE(e.getDomain().isEmpty());
  }
}

TEST(Descriptor, TypedValuesRoundTrip) {
  basq::P<CVMDKDescriptor> d = new CVMDKDescriptor;
  basq::TBuffer<unsigned char> iv(16);
  // Gives the bytes F0 to FF, whose top bits are set, so a signed conversion to hex would show up.
  for (size_t i = 0; i < 16; ++i) iv[i] = static_cast<unsigned char>(0xF0 + i);
  d->setVersion(1);
  d->setContentID(0xdeadbeef);
  d->setBasqCreateExtentFilesOnDemand(true);
  d->setBasqEncryptionIV(iv);
  d->setGeometryHeads(255);
  auto back = parse(d->toString().toUTF8());
  EXPECT_EQ(back->getVersion(), 1);
  EXPECT_EQ(back->getContentID(), 0xdeadbeefu);
  EXPECT_TRUE(back->getBasqCreateExtentFilesOnDemand());
  EXPECT_EQ(back->getBasqEncryptionIV(), iv);
  EXPECT_EQ(back->getGeometryHeads(), 255);
  // Header lines stand in the order of the calls, because the insert index moves on with each one.
  // IDs and binary data are lower-case hex without quotes.
  EXPECT_EQ(d->toString().toUTF8(),
            "version=1\nCID=deadbeef\nbasqCreateExtentFilesOnDemand=\"true\"\n"
            "basqEncIV=f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff\nddb.geometry.heads = \"255\"\n");
}

TEST(Descriptor, NewDiskLayoutOrder) {
  basq::P<CVMDKDescriptor> d = new CVMDKDescriptor;
  d->addGenericLine("# Disk DescriptorFile", true);
  d->setVersion(1);
  d->setEncodingUTF8();
  d->setContentID(0x1234);
  d->setParentContentID(0xFFFFFFFF);
  d->setCreateType("monolithicSparse");
  d->addGenericLine("", true);
  d->addGenericLine("# Extent description", false);
  d->addExtentEntry(new CVMDKExtentInfo(String("RW"), 100, String("SPARSE"), String("a.vmdk"), -1));
  d->addGenericLine("", false);
  d->addGenericLine("#DDB", false);
  d->setAdapterType("lsilogic");
  // Inserted behind the first extent, not at the end.
  d->addExtentEntry(new CVMDKExtentInfo(String("RW"), 100, String("SPARSE"), String("b.vmdk"), -1));
  // The blank line was added as a header line and moved the insert index past itself, so this key
  // lands behind it and in front of the extent comment.
  d->setValue("basq_size", "5", false, true);
  EXPECT_EQ(d->toString().toUTF8(),
            "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\nCID=1234\nparentCID=ffffffff\n"
            "createType=\"monolithicSparse\"\n\nbasq_size=5\n# Extent description\nRW 100 SPARSE \"a.vmdk\"\n"
            "RW 100 SPARSE \"b.vmdk\"\n\n#DDB\nddb.adapterType = \"lsilogic\"\n");
  // Read back, a new header key lands behind the last value line before
  // the extents.
  auto back = parse(d->toString().toUTF8());
  back->setValue("extra", "1", false, true);
  EXPECT_NE(back->toString().toUTF8().find("\n\nbasq_size=5\nextra=1\n# Extent description"), std::string::npos);
  // After parsing, the index follows the last value line instead. The blank line is no value, so
  // here the new key goes in front of it.
  auto reread = parse("CID=1\ncreateType=\"x\"\n\nRW 1 SPARSE \"a\"\n");
  reread->setValue("extra", "1", false, true);
  EXPECT_EQ(reread->toString().toUTF8(), "CID=1\ncreateType=\"x\"\nextra=1\n\nRW 1 SPARSE \"a\"\n");
}

TEST(Descriptor, AssignmentIsDeep) {
  auto src = parse("CID=1\nRW 1 SPARSE \"a\"\n");
  basq::P<CVMDKDescriptor> dst = new CVMDKDescriptor;
  *dst = *src;
  src->setContentID(2);
  EXPECT_EQ(dst->getContentID(), 1u);
  // Entries are cloned, not shared; otherwise an edit of one descriptor would change the other.
  EXPECT_NE(dst->getEntries()[1].get(), src->getEntries()[1].get());
  EXPECT_EQ(dst->getHeaderInsertIndex(), 1);
}

TEST(Descriptor, StoreSizeLimits) {
  auto d = parse("encoding=\"UTF-8\"\n");  // 17 bytes
  // A target equal to the text length is allowed and needs no padding.
  EXPECT_EQ(storeText(*d, 17), "encoding=\"UTF-8\"\n");
  basq::CBufferStream s;
  basq::TBuffer<unsigned char> pad(64);
  try {
    d->store(s, 16, pad);
    FAIL();
  } catch (const basq::CError& e) {
    EXPECT_EQ(e.getMessage(),
              "Internal error: actual VMDK descriptor size exceeds target size (actual size: 17, target size: 16");
  }
  // The text has 17 bytes and the target 20, so 3 zeros are needed and a pad buffer of 2 is one
  // short.
  basq::TBuffer<unsigned char> small(2);
  try {
    d->store(s, 20, small);
    FAIL();
  } catch (const basq::CError& e) {
    EXPECT_EQ(e.getMessage(), "Internal error: pad buffer too small (size: 2, needed: 3");
  }
  // Both checks come before the first write, so neither failed call leaves partial output.
  EXPECT_EQ(s.getLength(), 0);
}
