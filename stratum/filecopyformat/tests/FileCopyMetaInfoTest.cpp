// Folder meta files of the file-copy format against python's json: ours
// read by python, python's (and damaged ones) read by ours.

#include <gtest/gtest.h>
#include <json/json.h>

#include <string>

#include "basq/Error.h"
#include "basq/LocalFileSystem.h"
#include "strx/FileCopyFolderMetaInfo.h"
#include "strx/FileCopyNameManager.h"
#include "strxtest/RunTool.h"
#include "strxtest/TempDir.h"

namespace strx {
namespace {

using basq::CTime;
using basq::CURI;
using basq::P;
using basq::String;

CURI uriOf(const std::string& host) { return CURI(basq::fromHostPath(host), false); }

void storeTo(const CFileCopyFolderMetaInfo& meta, const std::string& host) {
  P<basq::IIOStream> out = basq::CFileSystem::getDefault()->createStream(
      uriOf(host), basq::IIOStream::accessWrite, basq::TFlags<basq::IIOStream::Flags>(basq::IIOStream::flagTruncate));
  meta.store(out.get());
  out->close();
}

P<CFileCopyFolderMetaInfo> loadFrom(const std::string& host) {
  P<basq::IIOStream> in = basq::CFileSystem::getDefault()->createStream(uriOf(host), basq::IIOStream::accessRead,
                                                                         basq::TFlags<basq::IIOStream::Flags>());
  P<CFileCopyFolderMetaInfo> meta = basq::makeP<CFileCopyFolderMetaInfo>();
  meta->load(in.get());
  return meta;
}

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
  meta.addItem(u"full.txt", CTime::fromMicros(1709644053250001), 12345678901, CTime::fromMicros(-1), 0);
  meta.addItem(u"\u4e2d.txt", CTime(), -1, CTime::fromMicros(1000000), 5);
  meta.addItem(u"unknown", CTime(), -1, CTime(), -1);
  storeTo(meta, dir / "meta");
  const Json::Value rows =
      parse(strxtest::mustRunTool("python3 filecopyformat/tests/file_copy_meta.py read " + strxtest::shellQuote(dir / "meta")));
  ASSERT_EQ(rows.size(), 3u) << strxtest::readFile(dir / "meta");
  // python sorts by code point: "full.txt", "unknown", then the CJK name.
  EXPECT_EQ(rows[0][0].asString(), "full.txt");
  EXPECT_EQ(rows[0][1].asInt64(), 1709644053250001);
  EXPECT_EQ(rows[0][2].asInt64(), 12345678901);
  EXPECT_EQ(rows[0][3].asInt64(), -1);
  EXPECT_EQ(rows[0][4].asInt64(), 0);
  EXPECT_EQ(rows[1][0].asString(), "unknown");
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
  EXPECT_EQ(strxtest::mustRunTool("python3 -c 'import json,sys; print(json.load(open(sys.argv[1])))' " +
                                  strxtest::shellQuote(dir / "empty")),
            "{'items': {}}\n");
}

TEST(FileCopyMetaInfoTest, WeReadWhatPythonWrites) {
  strxtest::TempDir dir;
  strxtest::mustRunTool("python3 filecopyformat/tests/file_copy_meta.py write " + strxtest::shellQuote(dir / "meta"));
  const P<CFileCopyFolderMetaInfo> meta = loadFrom(dir / "meta");
  using Item = CFileCopyFolderMetaInfo::Item;
  EXPECT_EQ(meta->getItemMap().size(), 6u);
  EXPECT_FALSE(meta->getItemMap().contains(u"skipped.txt"));
  EXPECT_EQ(meta->getItem(u"full.txt"),
            (Item{CTime::fromMicros(1709644053250001), 12345678901, CTime::fromMicros(1709251200000000), 7}));
  EXPECT_EQ(meta->getItem(u"zone.txt"), (Item{CTime::fromMicros(1709644053000002), -1, CTime(), -1}));
  EXPECT_EQ(meta->getItem(u"only-size.txt"), (Item{CTime(), 0, CTime(), -1}));
  EXPECT_EQ(meta->getItem(u"null-time.txt"), (Item{CTime(), 3, CTime(), -1}));
  EXPECT_EQ(meta->getItem(u"empty.txt"), Item());
  EXPECT_EQ(meta->getItem(u"\u4e2d\u6587.txt"), (Item{CTime(), -1, CTime::fromMicros(-1), 1}));
}

TEST(FileCopyMetaInfoTest, DamagedFilesFailWithTheirText) {
  strxtest::TempDir dir;
  struct Case {
    const char* what;
    std::string text;
    const char* message;  // null: JsonCpp's own
    bool withURI = true;  // our own errors on the way carry none
  };
  const std::string longGarbage = "x" + std::string(12000, 'y');
  const Case cases[] = {
      {"not JSON", "{\"items\": {", "File copy meta info file is not valid JSON data."},
      {"long non-JSON", longGarbage, "File copy meta info file is not valid JSON data."},
      {"item not an object", "{\"items\": {\"a\": 5}}", nullptr},
      {"size of the wrong type", "{\"items\": {\"a\": {\"s\": \"big\"}}}", nullptr},
      {"time that is no time", "{\"items\": {\"a\": {\"m\": \"yesterday\"}}}", nullptr, false},
      {"items not an object", "{\"items\": [1]}", nullptr},
  };
  for (const Case& c : cases) {
    strxtest::writeFile(dir / "meta", c.text);
    try {
      loadFrom(dir / "meta");
      ADD_FAILURE() << c.what << " accepted";
    } catch (const basq::CError& e) {
      if (c.message) {
        EXPECT_EQ(e.getMessage(), String(c.message)) << c.what;
        EXPECT_EQ(e.getCode(), -1);
        EXPECT_TRUE(e.getDomain().isEmpty());
      }
      const String text = e.getProp(u"jsonData");
      if (c.text.size() > 10000) {
        EXPECT_EQ(text, String(c.text.substr(0, 10000)) + "<snipped...>") << c.what;
      } else {
        EXPECT_EQ(text, String(c.text)) << c.what;
      }
      EXPECT_EQ(e.hasProp(u"uri"), c.withURI) << c.what;
    }
  }
  // Missing or empty "items" give an empty map.
  for (const char* text : {"{}", "{\"items\": {}}", "{\"items\": null}"}) {
    strxtest::writeFile(dir / "meta", text);
    EXPECT_TRUE(loadFrom(dir / "meta")->getItemMap().empty()) << text;
  }
}

TEST(FileCopyMetaInfoTest, ItemByAssociationIDIsTheFirstInMapOrder) {
  CFileCopyNameManager names(-1, String());
  CFileCopyFolderMetaInfo meta;
  meta.addItem(u"b.txt", CTime::fromMicros(2), 2, CTime(), -1);
  meta.addItem(u"b-[2024-03-05--14-07 [01b2cdab]].txt", CTime::fromMicros(1), 1, CTime(), -1);
  EXPECT_EQ(meta.getItemFromOldRevAssocID(u"b.txt", names).sourceSize, 1);
  EXPECT_EQ(meta.getItemFromOldRevAssocID(u"c.txt", names), CFileCopyFolderMetaInfo::Item());
}

}  // namespace
}  // namespace strx
