/*
 * Checks the stored form of a filter description: a version byte, then a string holding an XML
 * document with one child element per file set, in order. The first test stores a description of
 * three sets, has python parse the document, loads it back and compares both the sets and a second
 * store. The other writes such streams by hand to show which are refused and with which
 * CStreamFormatError code.
 */
#include <gtest/gtest.h>

#include "basq/Stream.h"
#include "strx/EngineErrors.h"
#include "strx/FileSet.h"
#include "strx/FileSetOperations.h"
#include "strx/FileSystemFilterDescription.h"
#include "PlanXMLCheck.h"

using basq::P;
using basq::String;
using namespace strx;

namespace {

P<CFileSet> set(const char16_t* base, const char16_t* pattern) {
  return P<CFileSet>(new CFileSet(CBackupPathSet(String(base)), String(pattern), CFileSet::Recursive,
                                  CFileSet::FoldersTransparent, CFileSet::CaseInsensitive));
}

// The stream writes into the buffer through its address, so the buffer is declared first and
// outlives it.
basq::TBuffer<unsigned char> stored(const CFileSystemFilterDescription& d) {
  basq::TBuffer<unsigned char> buffer;
  P<basq::CBufferStream> s(new basq::CBufferStream(&buffer));
  basq::CDataOutStream out(s.get());
  d.store(out);
  return buffer;
}

// Takes the buffer by value, so the caller's bytes stay available for a later comparison.
P<CFileSystemFilterDescription> load(basq::TBuffer<unsigned char> buffer) {
  P<basq::CBufferStream> s(new basq::CBufferStream(&buffer));
  basq::CDataInStream in(s.get());
  return P<CFileSystemFilterDescription>(new CFileSystemFilterDescription(in));
}

}  // namespace

TEST(FileSystemFilterDescription, NumbersItsSetsAndStoresThemAsTheirXMLDocument) {
  P<CFileSetUnionWithSingleFixedBaseFolder> fixed(new CFileSetUnionWithSingleFixedBaseFolder());
  fixed->setFixedBaseFolder(CBackupPath(u"C:\\A"));
  fixed->add(set(u"C:\\A", u"*.doc"));
  std::vector<P<IFileSet>> v{set(u"C:\\B", u"*"), fixed, set(u"D:\\", u"*.txt")};
  CFileSystemFilterDescription d(P<basq::ITEnum<P<IFileSet>>>(new basq::TEnum<P<IFileSet>>(v)));

  std::vector<int32_t> indexes;
  // The argument is the first index to return: of the sets 0, 1 and 2, starting at 1 leaves 1 and
  // 2. A start equal to the count gives an empty enumeration, not an error.
  P<basq::ITEnum<CFileSystemFilterDescription::IndexedFileSet>> e = d.getIndexedIEnum(1);
  CFileSystemFilterDescription::IndexedFileSet entry;
  while (e->next(entry)) indexes.push_back(entry.index);
  EXPECT_EQ(indexes, (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(d.getIndexedIEnum(3)->getCount(), 0);

  basq::TBuffer<unsigned char> bytes = stored(d);
  ASSERT_GT(bytes.size(), 5u);
  EXPECT_EQ(bytes[0], 1);
  // The document, checked by an outside parser.
  {
    P<basq::CBufferStream> s(new basq::CBufferStream(&bytes));
    basq::CDataInStream in(s.get());
    // Steps over the version byte, or readString would start one byte early.
    in.readUInt8();
    const std::string xml = in.readString().toUTF8();
    strxtest::TempDir dir;
    strxtest::writeFile(dir / "d.xml", xml);
    const std::string names = strxtest::mustRunTool(
        "python3 -c \"import sys,xml.etree.ElementTree as E; r=E.parse(sys.argv[1]).getroot(); "
        "print(r.tag, *[c.tag for c in r], r[1].get('fixed-base-folder'))\" " +
        strxtest::shellQuote(dir / "d.xml"));
    // Only direct children are printed, so the *.doc set inside the union is not listed. r[1] is
    // the union itself, whose base folder is an attribute.
    EXPECT_EQ(names, "filesystem-filter-description fileset fileset-union-with-single-fixed-base-folder fileset "
                     "C:\\A\n");
  }
  P<CFileSystemFilterDescription> back = load(bytes);
  ASSERT_EQ(back->getFileSets().size(), 3u);
  for (int32_t i = 0; i < 3; ++i) EXPECT_TRUE(back->getFileSet(i)->isEqual(v[size_t(i)])) << i;
  // Storing the loaded description again must give identical bytes, so nothing is lost or
  // reordered on the way.
  EXPECT_EQ(stored(*back), bytes);
}

TEST(FileSystemFilterDescription, RefusesOtherVersionsAndDocuments) {
  auto bytesOf = [](uint8_t version, const char* text) {
    basq::TBuffer<unsigned char> buffer;
    P<basq::CBufferStream> s(new basq::CBufferStream(&buffer));
    basq::CDataOutStream out(s.get());
    out.writeUInt8(version);
    out.writeString(String(text));
    return buffer;
  };
  struct Case {
    uint8_t version;
    const char* text;
    int code;
  } cases[] = {
      {2, "<filesystem-filter-description/>", 1},
      {1, "<other/>", 0},
      {1, "<filesystem-filter-description><unknown/></filesystem-filter-description>", 0},
      {1, "not xml", 0},
  };
  // A wrong version gives code 1 and a wrong document code 0. The version 2 case carries a
  // document that loads under version 1 below, so the version byte alone causes that refusal.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      load(bytesOf(c.version, c.text));
      FAIL() << "loaded";
    } catch (const CStreamFormatError& e) {
      EXPECT_EQ(e.getCode(), c.code);
    }
  }
  // A root element without children is valid and gives a description with no sets.
  EXPECT_TRUE(load(bytesOf(1, "<filesystem-filter-description/>"))->getFileSets().isEmpty());
}
