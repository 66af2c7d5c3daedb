// Folder meta files of the file-copy format against python's json: ours
// read by python, python's (and damaged ones) read by ours.

#include <gtest/gtest.h>
#include <json/json.h>

#include <fstream>
#include <string>

#include "basq/Error.h"
#include "basq/LocalFileSystem.h"
#include "strx/FileCopyFolderMetaInfo.h"
#include "strx/FileCopyNameManager.h"
#include "strx/FolderTimeline.h"
#include "strxtest/MemoryUse.h"
#include "strxtest/RunTool.h"
#include "strxtest/TempDir.h"

namespace strx {
namespace {

using basq::CTime;
using basq::CURI;
using basq::P;
using basq::String;

CURI uriOf(const std::string& host) { return CURI(basq::fromHostPath(host), false); }

// Truncates, so a shorter file leaves no rest of a longer one written to the same path before.
void storeTo(const CFileCopyFolderMetaInfo& meta, const std::string& host) {
  P<basq::IIOStream> out = basq::CFileSystem::getDefault()->createStream(
      uriOf(host), basq::IIOStream::accessWrite, basq::TFlags<basq::IIOStream::Flags>(basq::IIOStream::flagTruncate));
  meta.store(out.get());
  // Closed before returning, because the tests hand the file to python or read it back at once.
  out->close();
}

// Loads without lookups, so the whole file is kept. A damaged file throws out of here, which
// DamagedFilesFailWithTheirText relies on.
P<CFileCopyFolderMetaInfo> loadFrom(const std::string& host) {
  P<basq::IIOStream> in = basq::CFileSystem::getDefault()->createStream(uriOf(host), basq::IIOStream::accessRead,
                                                                         basq::TFlags<basq::IIOStream::Flags>());
  P<CFileCopyFolderMetaInfo> meta = basq::makeP<CFileCopyFolderMetaInfo>();
  meta->load(in.get());
  return meta;
}

// A parse error fails the test but does not stop it, so callers check the size of the result
// before they index into it.
Json::Value parse(const std::string& text) {
  Json::Value v;
  std::string errors;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &v, &errors)) << errors << text;
  return v;
}

TEST(FileCopyMetaInfoTest, PythonReadsWhatWeWrite) {
  strxtest::TempDir dir;
  CFileCopyFolderMetaInfo meta;
  // The size needs more than 32 bits. A time of -1 is one microsecond before 1970 and must stay a
  // valid time, and a size of 0 must stay a known one.
  meta.addItem(u"full.txt", CTime::fromMicros(1709644053250001), 12345678901, CTime::fromMicros(-1), 0);
  // Only the previous state is known here: the invalid time and the size -1 must come out as null.
  meta.addItem(u"\u4e2d.txt", CTime(), -1, CTime::fromMicros(1000000), 5);
  meta.addItem(u"unknown", CTime(), -1, CTime(), -1);
  storeTo(meta, dir / "meta");
  const Json::Value rows =
      parse(strxtest::mustRunTool("python3 filecopyformat/tests/file_copy_meta.py read " + strxtest::shellQuote(dir / "meta")));
  // Asserted, since the lines below index three rows.
  ASSERT_EQ(rows.size(), 3u) << strxtest::readFile(dir / "meta");
  // python sorts by code point: "full.txt", "unknown", then the CJK name.
  EXPECT_EQ(rows[0][0].asString(), "full.txt");
  EXPECT_EQ(rows[0][1].asInt64(), 1709644053250001);
  EXPECT_EQ(rows[0][2].asInt64(), 12345678901);
  EXPECT_EQ(rows[0][3].asInt64(), -1);
  EXPECT_EQ(rows[0][4].asInt64(), 0);
  EXPECT_EQ(rows[1][0].asString(), "unknown");
  // An item of which nothing is known is still written, with its four values null in python's
  // reading.
  for (int i = 1; i <= 4; ++i) EXPECT_TRUE(rows[1][i].isNull()) << i;
  EXPECT_EQ(rows[2][0].asString(), "\u4e2d.txt");
  EXPECT_TRUE(rows[2][1].isNull());
  EXPECT_TRUE(rows[2][2].isNull());
  EXPECT_EQ(rows[2][3].asInt64(), 1000000);
  EXPECT_EQ(rows[2][4].asInt64(), 5);
  // And back, to the microsecond.
  EXPECT_EQ(loadFrom(dir / "meta")->getItemMap(), meta.getItemMap());
  // An empty map still has its "items" object.
  storeTo(CFileCopyFolderMetaInfo(), dir / "empty");
  // The expected text is how python prints a dictionary, with the line break that print adds.
  EXPECT_EQ(strxtest::mustRunTool("python3 -c 'import json,sys; print(json.load(open(sys.argv[1])))' " +
                                  strxtest::shellQuote(dir / "empty")),
            "{'items': {}}\n");
}

TEST(FileCopyMetaInfoTest, WeReadWhatPythonWrites) {
  strxtest::TempDir dir;
  strxtest::mustRunTool("python3 filecopyformat/tests/file_copy_meta.py write " + strxtest::shellQuote(dir / "meta"));
  const P<CFileCopyFolderMetaInfo> meta = loadFrom(dir / "meta");
  using Item = CFileCopyFolderMetaInfo::Item;
  // The count proves that an item without values is kept too: comparing getItem with an empty Item
  // further down could not tell it from a missing one.
  EXPECT_EQ(meta->getItemMap().size(), 6u);
  EXPECT_FALSE(meta->getItemMap().contains(u"skipped.txt"));
  EXPECT_EQ(meta->getItem(u"full.txt"),
            (Item{CTime::fromMicros(1709644053250001), 12345678901, CTime::fromMicros(1709251200000000), 7}));
  EXPECT_EQ(meta->getItem(u"zone.txt"), (Item{CTime::fromMicros(1709644053000002), -1, CTime(), -1}));
  // A size of 0 counts as known although both times are missing.
  EXPECT_EQ(meta->getItem(u"only-size.txt"), (Item{CTime(), 0, CTime(), -1}));
  EXPECT_EQ(meta->getItem(u"null-time.txt"), (Item{CTime(), 3, CTime(), -1}));
  EXPECT_EQ(meta->getItem(u"empty.txt"), Item());
  // One microsecond before 1970 has to come through as a time and not as an unknown value.
  EXPECT_EQ(meta->getItem(u"\u4e2d\u6587.txt"), (Item{CTime(), -1, CTime::fromMicros(-1), 1}));
}

TEST(FileCopyMetaInfoTest, DamagedFilesFailWithTheirText) {
  strxtest::TempDir dir;
  struct Case {
    const char* what;
    std::string text;
    const char* message;  // null: the time parser's own
  };
  // 12,001 characters, past the 10,000 at which the text quoted in the error is cut.
  const std::string longGarbage = "x" + std::string(12000, 'y');
  const std::string longName = "{\"items\": {\"" + std::string(65536, 'n') + "\": {}}}";
  // The object and 1000 arrays inside it make 1001 levels, one past the bound.
  const std::string deep = "{\"x\": " + std::string(1000, '[') + std::string(1000, ']') + "}";
  const Case cases[] = {
      {"not JSON", "{\"items\": {", "File copy meta info file is not valid JSON data."},
      {"long non-JSON", longGarbage, "File copy meta info file is not valid JSON data."},
      {"a name past the bound", longName,
       "File copy meta info file holds a name or value longer than 65536 bytes: more than its writer ever writes, so "
       "it is not read."},
      {"nested past the bound", deep, "The meta file nests deeper than 1000 levels."},
      {"no object", "[]", "The meta file holds no JSON object."},
      {"item not an object", "{\"items\": {\"a\": 5}}", "The meta file's item 'a' is no JSON object."},
      {"size of the wrong type", "{\"items\": {\"a\": {\"s\": \"big\"}}}",
       "The meta file's size 's' is no whole number."},
      {"time of the wrong type", "{\"items\": {\"a\": {\"pm\": 5}}}", "The meta file's time 'pm' is no text."},
      {"time that is no time", "{\"items\": {\"a\": {\"m\": \"yesterday\"}}}", nullptr},
      {"items not an object", "{\"items\": [1]}", "The meta file's \"items\" is no JSON object."},
  };
  for (const Case& c : cases) {
    strxtest::writeFile(dir / "meta", c.text);
    try {
      loadFrom(dir / "meta");
      // Reached only when loading threw nothing.
      ADD_FAILURE() << c.what << " accepted";
    } catch (const basq::CError& e) {
      // The time parser words its own error, so just the properties are checked for that case.
      if (c.message) {
        EXPECT_EQ(e.getMessage(), String(c.message)) << c.what;
        EXPECT_EQ(e.getCode(), -1);
        EXPECT_TRUE(e.getDomain().isEmpty());
      }
      // Each error carries the file's text and its URI, whichever check raised it.
      const String text = e.getProp(u"jsonData");
      // Cut after 10,000 bytes with a mark behind. Of the cases, the long garbage and the long
      // name are cut; the nested one has about 2,000 bytes and is quoted whole.
      if (c.text.size() > 10000) {
        EXPECT_EQ(text, String(c.text.substr(0, 10000)) + "<snipped...>") << c.what;
      } else {
        EXPECT_EQ(text, String(c.text)) << c.what;
      }
      EXPECT_EQ(e.getProp(u"uri"), uriOf(dir / "meta").toString(true)) << c.what;
    }
  }
  // Missing or empty "items" give an empty map, as does nesting at the
  // bound beside them.
  const std::string deepBeside = "{\"x\": " + std::string(999, '[') + std::string(999, ']') + ", \"items\": {}}";
  // The object and 999 arrays make exactly 1000 levels, which still loads. An "items" of null
  // counts as missing and not as the wrong type.
  for (const std::string& text : {std::string("{}"), std::string("{\"items\": {}}"),
                                  std::string("{\"items\": null}"), deepBeside}) {
    strxtest::writeFile(dir / "meta", text);
    EXPECT_TRUE(loadFrom(dir / "meta")->getItemMap().empty()) << text.substr(0, 20);
  }
}

// A folder's listing: stored files by name.
CFolderContents listing(std::initializer_list<String> files) {
  // metaLookups uses nothing but type and name, so one size and an invalid time do for all files.
  CFolderContents contents;
  for (const String& name : files) contents.getItems().add(CFolderItem(basq::IFileInfoBase::typeFile, name, 1, CTime()));
  return contents;
}

// Read for a folder, a meta file keeps what that folder's timeline looks
// up, and finds there what the whole file gives: items of its files and of
// their association IDs, and by association ID the first name in map
// order, also one no longer listed (a run renamed the file).
TEST(FileCopyMetaInfoTest, ReadForAFolderItKeepsWhatItsTimelineLooksUp) {
  strxtest::TempDir dir;
  CFileCopyNameManager names(-1, String());
  // Two full minutes, one day apart, so that the times survive the rounding in old-revision names.
  const CTime minute = CTime::fromMicros(1709644020000000), later = CTime::fromMicros(1709730420000000);
  const String bOld = names.getOldRevisionDestName(u"b.txt", minute, later);
  const String cOld = names.getOldRevisionDestName(u"c.txt", minute, later);
  // Modified 30 days earlier, so its name sorts before that of cOld in the map.
  const String cOlder = names.getOldRevisionDestName(u"c.txt", minute - basq::CTimeSpan::fromDays(30), minute);
  CFileCopyFolderMetaInfo whole;
  int64_t n = 0;
  for (const String& name : {String(u"a.txt"), String(u"b.txt"), bOld, cOld, cOlder, String(u"z.txt"),
                             names.getOldRevisionDestName(u"z.txt", minute, later)}) {
    // The size numbers the items in the order of the list: b.txt is 2, its old revision 3, cOld 4
    // and cOlder 5. The checks below tell by it which item was found.
    ++n;
    whole.addItem(name, minute + basq::CTimeSpan::fromMicros(n), n, CTime(), -1);
  }
  storeTo(whole, dir / "meta");

  // "b.txt" was renamed to its old revision; "c.txt" is listed with one of
  // its two (the older, first in map order, is not); "z.txt" is gone.
  const CFolderContents folder = listing({u"a.txt", bOld, u"c.txt", cOld});
  const CFileCopyFolderMetaInfo::Lookups lookups = CFolderTimeline::metaLookups(folder, names);
  P<basq::IIOStream> in = basq::CFileSystem::getDefault()->createStream(
      uriOf(dir / "meta"), basq::IIOStream::accessRead, basq::TFlags<basq::IIOStream::Flags>());
  CFileCopyFolderMetaInfo read;
  read.load(in.get(), &lookups);
  // c.txt is listed but has no item under its own name, so this also compares what both give for a
  // name without one.
  for (const String& name : lookups.names) EXPECT_EQ(read.getItem(name), whole.getItem(name)) << name.toUTF8();
  for (const String& assocID : lookups.assocIDs)
    EXPECT_EQ(read.getItemFromOldRevAssocID(assocID, names), whole.getItemFromOldRevAssocID(assocID, names))
        << assocID.toUTF8();
  // Items 2 and 3 both lead to b.txt. The old revision wins because "b-" sorts before "b.".
  EXPECT_EQ(read.getItemFromOldRevAssocID(u"b.txt", names).sourceSize, 3);
  // The listing holds cOld alone, yet the older item comes first in the whole file. Had loading
  // kept only the listed names, this would give 4.
  EXPECT_EQ(read.getItemFromOldRevAssocID(u"c.txt", names).sourceSize, 5) << "the unlisted older revision";
  // Neither z.txt nor its old revision leads to a listed file, so both are dropped, which makes
  // the map smaller than the whole one.
  EXPECT_FALSE(read.getItemMap().contains(u"z.txt"));
  EXPECT_LT(read.getItemMap().size(), whole.getItemMap().size());
}

// A meta file of 20 MB, of 300,000 items of names the folder does not
// hold, after the one it does: read in pieces, holding the one item kept
// and not the file (JsonCpp's tree of the whole file is 7 times its size).
TEST(FileCopyMetaInfoTest, AMetaFileOfAnySizeIsReadInMemoryBoundedByItsFolder) {
  strxtest::TempDir dir;
  {
    // The block ends the stream's life, so the file is complete before its size is taken and it is
    // read.
    std::ofstream out(dir / "meta", std::ios::binary);
    out << "{\"items\": {\"a.txt\": {\"s\": 7, \"m\": \"2024-03-05T13:07:33.250001Z\"}";
    std::string chunk;
    for (int i = 0; i < 300000; ++i) {
      // Up to 65 bytes an item, which makes more than 19 million bytes for 300,000 of them.
      chunk += ", \"" + std::to_string(i) + std::string(45, 'x') + "\": {\"s\": 1}";
      if (chunk.size() > (1 << 20)) {
        out << chunk;
        chunk.clear();
      }
    }
    out << chunk << "}}";
  }
  // Checks the test itself: with a small file the memory limit below would prove nothing.
  ASSERT_GT(std::filesystem::file_size(dir / "meta"), 19u * 1000 * 1000);
  CFileCopyNameManager names(-1, String());
  const CFileCopyFolderMetaInfo::Lookups lookups = CFolderTimeline::metaLookups(listing({u"a.txt"}), names);
  P<strxtest::CHeapWatchingStream> in = new strxtest::CHeapWatchingStream(
      basq::CFileSystem::getDefault()
          ->createStream(uriOf(dir / "meta"), basq::IIOStream::accessRead, basq::TFlags<basq::IIOStream::Flags>())
          .get());
  CFileCopyFolderMetaInfo read;
  read.load(in.get(), &lookups);
  // At most 1 MiB of heap growth while more than 19 MB are read.
  EXPECT_LT(in->peakGrowth(), int64_t(1) << 20) << "the file is not held whole";
  ASSERT_EQ(read.getItemMap().size(), 1u);
  // The wanted item stands first in the file, so it has to survive all that is skipped after it.
  EXPECT_EQ(read.getItem(u"a.txt").sourceSize, 7);
  EXPECT_EQ(read.getItem(u"a.txt").modifiedTime, CTime::fromMicros(1709644053250001));
}

TEST(FileCopyMetaInfoTest, ItemByAssociationIDIsTheFirstInMapOrder) {
  CFileCopyNameManager names(-1, String());
  CFileCopyFolderMetaInfo meta;
  // Added first but second in map order, since "-" sorts before "." and puts the old-revision name
  // ahead. The order of adding must not matter, so size 1 is expected.
  meta.addItem(u"b.txt", CTime::fromMicros(2), 2, CTime(), -1);
  meta.addItem(u"b-[2024-03-05--14-07 [01b2cdab]].txt", CTime::fromMicros(1), 1, CTime(), -1);
  EXPECT_EQ(meta.getItemFromOldRevAssocID(u"b.txt", names).sourceSize, 1);
  // An association ID that no item leads to gives an empty item and no error.
  EXPECT_EQ(meta.getItemFromOldRevAssocID(u"c.txt", names), CFileCopyFolderMetaInfo::Item());
}

}  // namespace
}  // namespace strx
