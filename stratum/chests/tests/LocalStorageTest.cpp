#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <limits>

#include "LocalStorageTestUtil.h"
#include "strxtest/ServerProcess.h"
#include "basq/Log.h"
#include "strx/DataItemHeader.h"
#include "strx/DummyBackupStorageMaintenance.h"
#include "strx/EngineErrors.h"
#include "strx/GarbageCollector.h"
#include "strx/ImageBackupErrors.h"
#include "strx/ReadOnlyStorage.h"
#include "strxtest/CrashDuring.h"
#include "tabula/SQLiteError.h"

using basq::P;
using basq::String;
using chesttest::CTestLocalStorage;
using chesttest::resultOf;
using strx::CLocalStorage;
using Rows = std::vector<std::vector<std::string>>;

namespace {

class LocalStorageTest : public ::testing::Test, public chesttest::StorageFolder {};

const std::string kStoredItem = "10-10000-4-5-AAAA-1-EEEE";
const std::string kBase = "20-10000-4-5-BBBB-1-BBBB";

TEST_F(LocalStorageTest, ReadRangesAndUnknownNames) {
  P<CTestLocalStorage> s = open();
  s->put("F-x-B-0", "0123456789");
  struct Case {
    int64_t offset, size;
    const char* expected;  // null: "Invalid start offset."
  } cases[] = {{0, -1, "0123456789"},
               {4, 3, "456"},
               {8, 100, "89"},
               {10, -1, ""},
               {11, -1, nullptr},
               {-1, -1, nullptr},
               {1, std::numeric_limits<int64_t>::max(), "123456789"}};
  for (const Case& c : cases) {
    if (c.expected) {
      EXPECT_EQ(s->get("F-x-B-0", c.offset, c.size), c.expected) << c.offset;
      continue;
    }
    try {
      s->get("F-x-B-0", c.offset, c.size);
      ADD_FAILURE() << c.offset;
    } catch (const basq::CError& e) {
      EXPECT_EQ(e.getMessage(), String("Invalid start offset."));
    }
  }
  EXPECT_EQ(s->get("F-unknown"), "<none>");
  EXPECT_FALSE(s->downloadDataBatch(u"unknown")->getResult());
  EXPECT_EQ(s->get("F-x-B-0"), "0123456789");
}

// A stored file longer than the format can hold (its data length is an
// int32), as a damaged storage can hold one: a whole read and the verifier
// refuse it naming it, having allocated nothing for it; a range read by
// its header still reads.
TEST_F(LocalStorageTest, AStoredFileLongerThanTheFormatHoldsIsNotReadWhole) {
  P<CTestLocalStorage> s = open();
  s->put("F-x-B-0", "0123456789");
  const Rows rows = indexRows();
  ASSERT_EQ(rows.size(), 1u);
  const std::string file =
      base() + "/" + strx::localStorageFileIDToRelURI(std::stoll(rows[0][0])).toString().toUTF8();
  ASSERT_TRUE(std::filesystem::exists(file)) << file;
  std::filesystem::resize_file(file, uint64_t(3) << 30);
  try {
    s->get("F-x-B-0");
    ADD_FAILURE() << "read whole";
  } catch (const strx::CStreamFormatError& e) {
    EXPECT_EQ(e.getMessage(),
              String("The local storage file 'F-x-B-0' holds 3221225472 bytes, more than a stored file can hold."));
  }
  EXPECT_EQ(s->get("F-x-B-0", 4, 3), "456");
  strx::CLocalStorageFileVerifier verifier(fs.get());
  try {
    verifier.verifyFile(uriOf(file));
    ADD_FAILURE() << "verified";
  } catch (const strx::CStreamFormatError& e) {
    EXPECT_NE(e.getMessage().toUTF8().find("holds 3221225472 bytes, more than a stored file can hold."),
              std::string::npos);
  }
}

TEST_F(LocalStorageTest, StoringANameAgainKeepsItsPlace) {
  P<CTestLocalStorage> s = open();
  s->put("R-1", "first");
  s->put("R-2", "other");
  s->put("R-1", "second and longer");
  EXPECT_EQ(s->get("R-1"), "second and longer");
  Rows index = indexRows();
  EXPECT_EQ(index, (Rows{{"1", "R-1", "17"}, {"2", "R-2", "5"}}));
  EXPECT_EQ(index, treeAsIndexRows());
  EXPECT_TRUE(std::filesystem::exists(base() + "/0/0/0/1"));
  // No temporary file stays behind.
  for (const auto& r : tree()) EXPECT_NE(r[0], "other") << r[1];
}

// A writer killed after its cache's flush registered a file and before the
// file moved leaves the index naming a place that is empty and the file in
// the cache: a reader (no cache of its own, it moves nothing) reads the
// newest whole copy there, passing over one the crash cut short.
TEST_F(LocalStorageTest, AReaderReadsAFileAKilledWriterLeftInItsCache) {
  {
    P<CTestLocalStorage> writer = open(true);
    writer->put("R-2-E", "the run ended");
    writer->put("R-1", "kept in place");
  }
  ASSERT_EQ(indexRows(), (Rows{{"1", "R-2-E", "13"}, {"2", "R-1", "13"}}));
  // The state between the flush's commit and its moves: the move undone.
  std::filesystem::rename(base() + "/0/0/0/1", base() + "/writeCache/7");
  strxtest::writeFile(base() + "/writeCache/8", "cut short by the crash");
  P<CTestLocalStorage> reader = open(false);
  EXPECT_EQ(reader->get("R-2-E"), "the run ended");
  EXPECT_EQ(reader->get("R-1"), "kept in place");
  EXPECT_EQ(reader->get("R-3"), "<none>");
  // Nothing moved or removed by the reader; the next writer moves it.
  EXPECT_FALSE(std::filesystem::exists(base() + "/0/0/0/1"));
  EXPECT_TRUE(std::filesystem::exists(base() + "/writeCache/7"));
  // A writer at work that moves the file between the reader's two looks:
  // the reader finds it in its place.
  std::filesystem::rename(base() + "/writeCache/7", base() + "/writeCache/9");
  int cacheOpens = 0;  // the first is the reader's look into the cache
  fs->onCreateStream = [&](const basq::CURI& uri) {
    const basq::String text = uri.toString();
    if ((text.endsWith(u"writeCache/9") || text.endsWith(u"writeCache\\9")) && ++cacheOpens == 2)
      std::filesystem::rename(base() + "/writeCache/9", base() + "/0/0/0/1");
  };
  reader = open(false);
  EXPECT_EQ(reader->get("R-2-E"), "the run ended");
  EXPECT_EQ(cacheOpens, 2);
  fs->onCreateStream = nullptr;
  std::filesystem::rename(base() + "/0/0/0/1", base() + "/writeCache/7");
  reader = nullptr;
  P<CTestLocalStorage> next = open(true);
  EXPECT_EQ(next->get("R-2-E"), "the run ended");
  next = nullptr;
  EXPECT_TRUE(std::filesystem::exists(base() + "/0/0/0/1"));
}

// A name stored again whose new file cannot move into its place keeps the
// row of the file that stays: a read gives the old bytes, and the row does
// not claim the new size or time. (The move's own failure is the same step:
// the local file system's rename is not hooked, the place's folder is.)
TEST_F(LocalStorageTest, AFailedMoveOfANameStoredAgainKeepsItsOldRow) {
  P<CTestLocalStorage> s = open(false);
  s->put("R-1", "first");
  const Rows before = indexRows();
  fs->onEnsureFolder = [](const basq::CURI&) {
    throw basq::CFileSystemError(basq::CFileSystemError::accessDenied, "no way into the place");
  };
  EXPECT_THROW(s->put("R-1", "second and longer"), basq::CError);
  fs->onEnsureFolder = nullptr;
  EXPECT_EQ(indexRows(), before);
  EXPECT_EQ(indexRows(), treeAsIndexRows());
  EXPECT_EQ(s->get("R-1"), "first");
  s->put("R-1", "second and longer");
  EXPECT_EQ(s->get("R-1"), "second and longer");
  EXPECT_EQ(indexRows(), treeAsIndexRows());
}

// A deletion cut short between its two steps leaves a file that no row
// names, never a row naming a file that is gone.
TEST_F(LocalStorageTest, AnInterruptedDeletionLeavesNoRowWithoutItsFile) {
  P<CTestLocalStorage> s = open(false);
  s->put("F-rev-1-B-0", "batch");
  s->put("F-rev-1-B-1", "kept");
  fs->onDeleteFile = [](const basq::CURI&) { throw basq::CError("killed"); };
  EXPECT_THROW(s->deleteStorageFile(u"F-rev-1-B-0", false), basq::CError);
  fs->onDeleteFile = nullptr;
  EXPECT_EQ(indexRows(), (Rows{{"2", "F-rev-1-B-1", "4"}}));
  EXPECT_TRUE(std::filesystem::exists(base() + "/0/0/0/1"));
  EXPECT_EQ(s->get("F-rev-1-B-1"), "kept");
}

// A killed session's part of a folder's index, in the index or still in its
// write cache, goes when the session that runs on stores that part under
// another name: a reader would take both.
TEST_F(LocalStorageTest, AFolderIndexPartReplacesTheOneAKilledSessionStoredUnderItsNumber) {
  for (bool cache : {false, true}) {
    SCOPED_TRACE(cache ? "write cache" : "no cache");
    std::filesystem::remove_all(base());
    const strxtest::CrashOutcome outcome = strxtest::crashDuring([&] {
      P<CTestLocalStorage> s = open(cache);
      s->uploadFolderIndexPart(u"enc-1", 0, "old", 3, true, 0, strx::folderIndexFileTypeFull);
      strxtest::crashPointReached();
      for (;;) ::pause();
    });
    ASSERT_TRUE(outcome.killed);
    {
      P<CTestLocalStorage> s = open(cache);
      s->uploadFolderIndexPart(u"enc-1", 0, "new", 3, true, 5, strx::folderIndexFileTypeFull);
      EXPECT_EQ(s->get("F-enc-1-I-0-FL-5"), "new");
      EXPECT_EQ(s->get("F-enc-1-I-0-FL-0"), "<none>");
    }
    Rows names;
    for (const auto& row : indexRows()) names.push_back({row[1]});
    EXPECT_EQ(names, Rows{{"F-enc-1-I-0-FL-5"}});
    EXPECT_EQ(indexRows(), treeAsIndexRows());
  }
}

// The file that a killed or failed deletion leaves goes in the next
// session, before its first other work: then the index names every stored
// file again.
TEST_F(LocalStorageTest, AFileThatADeletionLeftGoesInTheNextSession) {
  for (bool killed : {true, false}) {
    for (bool cache : {false, true}) {
      SCOPED_TRACE(std::string(killed ? "killed" : "failed") + (cache ? ", write cache" : ""));
      std::filesystem::remove_all(base());
      {
        P<CTestLocalStorage> s = open(cache);
        s->put("F-rev-1-B-0", "batch");
        s->put("F-rev-1-B-1", "kept");
      }
      if (killed) {
        const strxtest::CrashOutcome outcome = strxtest::crashDuring([&] {
          P<CTestLocalStorage> s = open(cache);
          fs->onDeleteFile = [](const basq::CURI&) {
            strxtest::crashPointReached();
            for (;;) ::pause();
          };
          s->deleteStorageFile(u"F-rev-1-B-0", false);
        });
        ASSERT_TRUE(outcome.killed);
      } else {
        P<CTestLocalStorage> s = open(cache);
        fs->onDeleteFile = [](const basq::CURI&) { throw basq::CError("no answer"); };
        EXPECT_THROW(s->deleteStorageFile(u"F-rev-1-B-0", false), basq::CError);
        fs->onDeleteFile = nullptr;
      }
      EXPECT_EQ(indexRows(), (Rows{{"2", "F-rev-1-B-1", "4"}}));
      ASSERT_TRUE(std::filesystem::exists(base() + "/0/0/0/1")) << "the deletion left its file";
      {
        P<CTestLocalStorage> next = open(cache);
        ASSERT_TRUE(next->needsToWork());
        next->work();
        EXPECT_FALSE(next->needsToWork());
        EXPECT_FALSE(std::filesystem::exists(base() + "/0/0/0/1"));
        EXPECT_EQ(indexRows(), treeAsIndexRows());
        EXPECT_EQ(next->get("F-rev-1-B-1"), "kept");
        // What this session deletes is done: nothing waits for the next.
        next->put("F-rev-2-B-0", "more");
        next->deleteStorageFile(u"F-rev-2-B-0", false);
        next->deleteStorageFile(u"F-rev-1-B-1", false);
      }
      EXPECT_EQ(treeAsIndexRows(), Rows{});
      EXPECT_EQ(indexRows(), Rows{});
      EXPECT_FALSE(open(cache)->needsToWork());
    }
  }
}

// The index as sqlite3 reads it equals what an outside walk of the folder
// reads from the stored files' headers, also after deletes and renames.
TEST_F(LocalStorageTest, IndexAgreesWithTheTree) {
  for (bool cache : {false, true}) {
    std::filesystem::remove_all(base());
    P<CTestLocalStorage> s = open(cache);
    for (int i = 0; i < 30; ++i) s->put("D-" + kStoredItem + "-P-5-" + std::to_string(i), std::string(i * 7, 'p'));
    s->put("F-rev-1-B-0", "batch");
    s->deleteStorageFile(u"F-rev-1-B-0", false);
    s->renameFilesWithPrefix(String("D-" + kStoredItem + "-P-5-1"), u"D-other-P-5-1");
    s->deleteFilesWithPrefix(String("D-" + kStoredItem + "-P-5-2"));
    s->flushWriteCache();
    Rows index = indexRows();
    EXPECT_EQ(index.size(), 30u - 11u) << cache;
    EXPECT_EQ(index, treeAsIndexRows()) << cache;
    for (const auto& r : tree()) EXPECT_TRUE(r[0] == "other" || r[3] == "ok");
    EXPECT_EQ(s->get("D-other-P-5-13"), std::string(13 * 7, 'p'));
  }
}

TEST_F(LocalStorageTest, RunListsAndLatestRun) {
  P<CTestLocalStorage> s = open();
  auto latest = [&] { return resultOf<int64_t>(s->loadLatestRunID()); };
  EXPECT_EQ(latest(), -1);
  // Only a begin-run and an end-run file: no run file proper.
  s->put("R-5-B-F", "b");
  s->put("R-5-E", "e");
  EXPECT_EQ(latest(), -1);
  s->put("R-7-B-P", "b");
  s->put("R-7-E", "e");
  s->put("R-7-X", "ignored");
  s->put("R-1a", "legacy");
  s->put("R-zz", "unparsable");
  EXPECT_EQ(latest(), 0x1a);

  P<strx::CRunList> list = s->getRunList(basq::CTime(), 0, -1);
  std::map<int64_t, P<strx::CRunListEntry>> byID;
  for (const auto& e : list->getEntries()) byID[e->getRunID()] = e;
  ASSERT_EQ(byID.count(7), 1u);
  EXPECT_EQ(byID[7]->getRunType(), strx::runTypePartial);
  EXPECT_TRUE(byID[7]->getBeginTime().isValid());
  EXPECT_TRUE(byID[7]->getEndTime().isValid());
  EXPECT_FALSE(byID[7]->getLegacyStoreTime().isValid());
  EXPECT_EQ(byID[5]->getRunType(), strx::runTypeFull);
  EXPECT_TRUE(byID[0x1a]->getLegacyStoreTime().isValid());
  EXPECT_EQ(byID.count(-1), 0u);  // the unparsable name is logged and left out

  auto ids = [](const P<strx::IOperation>& op) {
    std::vector<int64_t> v;
    for (const auto& e : dynamic_cast<strx::CRunList&>(*op->getResult()).getEntries()) v.push_back(e->getRunID());
    return v;
  };
  EXPECT_EQ(ids(s->listRuns(6, 0x1a)), (std::vector<int64_t>{7, 0x1a}));
  EXPECT_EQ(ids(s->listRuns(0, -1)), (std::vector<int64_t>{5, 7, 0x1a}));
  EXPECT_EQ(ids(s->listLastRuns(1, false, basq::CTime())), (std::vector<int64_t>{0x1a}));
}

TEST_F(LocalStorageTest, DataItemUploadsAndOrphans) {
  P<CTestLocalStorage> s = open();
  String item(kStoredItem), base(kBase);
  // A new item gets a slot and its links.
  int64_t slot = resultOf<int64_t>(s->beginDataItemUpload(item, base, u"rev-1"));
  EXPECT_EQ(slot, 1);
  EXPECT_TRUE(s->storageFileExists(String("D-" + kBase + "-LD-" + kStoredItem)));
  EXPECT_TRUE(s->storageFileExists(String("D-" + kStoredItem + "-LF-rev-1")));
  // Its head stored: -1, and the new folder revision's link still made.
  strx::CDataItemHeader header;
  header.setBaseDataItemID(base);
  basq::TBuffer<unsigned char> headBytes;
  {
    P<basq::CBufferStream> stream(new basq::CBufferStream(&headBytes));
    basq::CDataOutStream out(stream.get());
    header.store(out);
  }
  s->put("D-" + kStoredItem + "-P-1-1", "part");
  s->put("D-" + kStoredItem + "-H", std::string(reinterpret_cast<char*>(headBytes.getData()), headBytes.getUsed()));
  EXPECT_EQ(resultOf<int64_t>(s->beginDataItemUpload(item, base, u"rev-2")), -1);
  EXPECT_TRUE(s->storageFileExists(String("D-" + kStoredItem + "-LF-rev-2")));

  // Kept while any link refers to it; then head, parts and its base link go.
  String gotBase = u"untouched";
  EXPECT_FALSE(s->deleteOrphanedDataItemSafely(strx::CDataItemID(item), &gotBase));
  EXPECT_EQ(gotBase, String("untouched"));
  EXPECT_EQ(s->get("D-" + kStoredItem + "-P-1-1"), "part");
  s->deleteStorageFile(String("D-" + kStoredItem + "-LF-rev-1"), false);
  s->deleteStorageFile(String("D-" + kStoredItem + "-LF-rev-2"), false);
  EXPECT_TRUE(s->deleteOrphanedDataItemSafely(strx::CDataItemID(item), &gotBase));
  EXPECT_EQ(gotBase, base);
  Rows index = indexRows();
  EXPECT_TRUE(index.empty()) << index.size();

  // A head that does not parse: logged, the item goes, no base link is touched.
  s->put("D-" + kBase + "-LD-" + kStoredItem, "");
  s->put("D-" + kStoredItem + "-H", "garbage");
  basq::P<basq::CLogCapture> log(new basq::CLogCapture());
  EXPECT_TRUE(s->deleteOrphanedDataItemSafely(strx::CDataItemID(item), &gotBase));
  EXPECT_EQ(gotBase, String());
  EXPECT_TRUE(s->storageFileExists(String("D-" + kBase + "-LD-" + kStoredItem)));
  bool logged = false;
  for (const auto& r : log->records()) logged |= r.message.startsWith(u"Error parsing header of data item");
  EXPECT_TRUE(logged);
}

// A file the index knows but the folder lacks counts as absent; a file whose
// stored name differs from the index is refused.
TEST_F(LocalStorageTest, IndexAndFolderDisagreeing) {
  P<CTestLocalStorage> s = open();
  s->put("F-a", "a");
  s->put("F-b", "b");
  std::filesystem::remove(base() + "/0/0/0/1");
  EXPECT_FALSE(s->storageFileExists(u"F-a"));
  s->put("F-a", "again");  // the same ID, written anew
  EXPECT_EQ(s->get("F-a"), "again");
  // A length field the file cannot hold: a damaged file, nothing sized for it.
  std::string bytes = strxtest::readFile(base() + "/0/0/0/1");
  int32_t huge = 0x7fffffff;
  std::memcpy(&bytes[1], &huge, 4);
  strxtest::writeFile(base() + "/0/0/0/1", bytes);
  EXPECT_THROW(s->get("F-a"), strx::CStreamFormatError);
  std::filesystem::copy_file(base() + "/0/0/0/2", base() + "/0/0/0/1", std::filesystem::copy_options::overwrite_existing);
  try {
    s->get("F-a");
    FAIL();
  } catch (const basq::CError& e) {
    EXPECT_EQ(e.getMessage(),
              String("Inconsistent names in local storage (name from header: 'F-b'; name from index: 'F-a')."));
  }
}

// An index made anew hands out IDs from 1 again: a new row must never take
// the place of a stored file, with or without write cache.
TEST_F(LocalStorageTest, ANewIndexNeverOverwritesStoredFiles) {
  for (bool cache : {false, true}) {
    std::filesystem::remove_all(base());
    {
      P<CTestLocalStorage> s = open(cache);
      s->put("R-1", "precious");
    }
    std::filesystem::remove(base() + "/index");
    P<CTestLocalStorage> s = open(cache);
    try {
      s->put("R-2", "new");
      s->flushWriteCache();
      ADD_FAILURE() << cache;
    } catch (const basq::CError& e) {
      EXPECT_NE(e.getMessage().find(u"The index must be rebuilt."), String::npos) << e.getMessage().toUTF8();
    }
    EXPECT_EQ(strxtest::readFile(base() + "/0/0/0/1").find("precious"), 5u) << cache;
    EXPECT_TRUE(indexRows().empty()) << cache;
    if (cache) {
      // The store waits in the cache; its next flush fails the same way.
      EXPECT_EQ(s->getWriteCache()->getEntryCount(), 1);
      EXPECT_THROW(s->flushWriteCache(), basq::CError);
    }
  }
}

TEST_F(LocalStorageTest, Enumerations) {
  P<CTestLocalStorage> s = open(true);
  std::vector<std::string> dataBased = {"D-" + kStoredItem + "-H", "D-" + kStoredItem + "-P-1-1", "D-" + kBase + "-H"};
  for (const auto& n : dataBased) s->put(n, "d");
  for (const char* n : {"F-pathA-1-B-0", "F-pathA-1-B-1", "F-pathB-1-B-0", "R-1"}) s->put(n, "f");
  std::sort(dataBased.begin(), dataBased.end());

  P<strx::IDataBasedFileEnum> d = s->createDataBasedFileEnum();
  ASSERT_TRUE(d->next());
  EXPECT_EQ(d->getCurrFileID().toString().toUTF8(), dataBased[0]);
  basq::TBuffer<unsigned char> state;
  {
    P<basq::CBufferStream> st(new basq::CBufferStream(&state));
    basq::CDataOutStream out(st.get());
    d->storeState(out);
  }
  std::vector<std::string> rest;
  while (d->next()) rest.push_back(d->getCurrFileID().toString().toUTF8());
  EXPECT_EQ(rest, std::vector<std::string>(dataBased.begin() + 1, dataBased.end()));
  {
    // Resumed: on with the file after the one it had reached.
    P<basq::CBufferStream> st(new basq::CBufferStream(&state));
    basq::CDataInStream in(st.get());
    P<strx::IDataBasedFileEnum> r = s->createDataBasedFileEnum(in);
    ASSERT_TRUE(r->next());
    EXPECT_EQ(r->getCurrFileID().toString().toUTF8(), dataBased[1]);
    EXPECT_TRUE(r->getCurrFileStoreTime().isValid());
  }

  auto folderNames = [](P<strx::IFolderBasedFileEnum> e) {
    std::vector<std::string> v;
    while (e->next()) v.push_back(e->getCurrFileID().toString().toUTF8());
    return v;
  };
  EXPECT_EQ(folderNames(s->createFolderBasedFileEnum(u"pathA")),
            (std::vector<std::string>{"F-pathA-1-B-0", "F-pathA-1-B-1"}));
  EXPECT_EQ(folderNames(s->createFolderBasedFileEnum(String())).size(), 3u);
  {
    // A listing on a connection an ended one left sees what was stored since;
    // listings open at once each read on their own.
    s->put("F-pathA-1-B-2", "f");
    P<strx::IFolderBasedFileEnum> a = s->createFolderBasedFileEnum(u"pathA");
    P<strx::IFolderBasedFileEnum> b = s->createFolderBasedFileEnum(u"pathB");
    P<strx::IFolderBasedFileEnum> c = s->createFolderBasedFileEnum(u"pathA");
    std::vector<std::string> seenA, seenB, seenC;
    for (bool more = true; more;) {
      more = false;
      for (auto [e, seen] : {std::pair{a, &seenA}, std::pair{b, &seenB}, std::pair{c, &seenC}})
        if (e->next()) {
          seen->push_back(e->getCurrFileID().toString().toUTF8());
          more = true;
        }
    }
    const std::vector<std::string> pathA = {"F-pathA-1-B-0", "F-pathA-1-B-1", "F-pathA-1-B-2"};
    EXPECT_EQ(seenA, pathA);
    EXPECT_EQ(seenB, std::vector<std::string>{"F-pathB-1-B-0"});
    EXPECT_EQ(seenC, pathA);
    a = b = c = nullptr;
    s->deleteStorageFile(u"F-pathA-1-B-2", false);
    EXPECT_EQ(folderNames(s->createFolderBasedFileEnum(u"pathA")),
              (std::vector<std::string>{"F-pathA-1-B-0", "F-pathA-1-B-1"}));
  }
  // Version 1 states (no prefix) are read; version 3 is refused.
  for (uint8_t version : {uint8_t(1), uint8_t(3)}) {
    basq::TBuffer<unsigned char> v;
    P<basq::CBufferStream> st(new basq::CBufferStream(&v));
    basq::CDataOutStream out(st.get());
    out.writeUInt8(version);
    out.writeString(u"F-pathA-1-B-0");
    out.writeInt64(0);
    st->seek(0);
    basq::CDataInStream in(st.get());
    if (version == 1) {
      EXPECT_EQ(folderNames(s->createFolderBasedFileEnum(in)),
                (std::vector<std::string>{"F-pathA-1-B-1", "F-pathB-1-B-0"}));
    } else {
      EXPECT_THROW(s->createFolderBasedFileEnum(in), strx::CStreamFormatError);
    }
  }
  {
    // An index put in the old one's place is the one listed, not the one an
    // ended listing read.
    EXPECT_EQ(folderNames(s->createFolderBasedFileEnum(u"pathA")).size(), 2u);
    const std::string index = base() + "/index", replacing = base() + "/index.new";
    std::filesystem::copy_file(index, replacing);
    ASSERT_EQ(strxtest::runTool("sqlite3 " + strxtest::shellQuote(replacing) +
                                " \"insert into files (name, storeTime, size) values ('F-pathA-1-B-9', 0, 1)\"")
                  .exitCode,
              0);
    std::filesystem::rename(replacing, index);
    EXPECT_EQ(folderNames(s->createFolderBasedFileEnum(u"pathA")),
              (std::vector<std::string>{"F-pathA-1-B-0", "F-pathA-1-B-1", "F-pathA-1-B-9"}));
  }
  // An enumeration whose index fails: the database's error while the index
  // is there, the storage lost once it is gone.
  P<strx::IDataBasedFileEnum> broken = s->createDataBasedFileEnum();
  P<strx::IDataBasedFileEnum> lost = s->createDataBasedFileEnum();
  s = nullptr;
  strxtest::writeFile(base() + "/index", std::string(4096, 'x'));
  EXPECT_THROW(broken->next(), tbla::CSQLiteError);
  std::filesystem::remove_all(base());
  EXPECT_THROW(lost->next(), strx::CStorageLostError);
}

TEST_F(LocalStorageTest, FreeSpaceAndCrashSafety) {
  struct Case {
    int64_t free;
    bool reasonable;
  } cases[] = {{CLocalStorage::kMinFreeSpace, true}, {CLocalStorage::kMinFreeSpace - 1, false}, {-1, true}};
  P<CTestLocalStorage> s = open();
  for (const Case& c : cases) {
    fs->freeSpace = c.free;
    EXPECT_EQ(resultOf<bool>(s->checkReasonableFreeSpace()), c.reasonable) << c.free;
  }
  fs->freeSpace = -2;
  fs->onFreeSpace = [] { throw basq::CFileSystemError(basq::CFileSystemError::notSupported, "cannot tell"); };
  EXPECT_TRUE(CLocalStorage::hasReasonableFreeSpace(fs.get(), baseURI()));
  fs->onFreeSpace = [] { throw basq::CFileSystemError(basq::CFileSystemError::accessDenied, "no"); };
  EXPECT_THROW(CLocalStorage::hasReasonableFreeSpace(fs.get(), baseURI()), basq::CFileSystemError);
  fs->onFreeSpace = nullptr;

  // A full disk as the database reports it becomes the space error.
  basq::CError full("disk full", "sqlite", 13);
  s->setFakeStoreFileError(&full);
  EXPECT_THROW(s->put("F-x", "x"), strx::CSpaceExceededError);
  s->setFakeStoreFileError(nullptr);
  s->put("F-x", "x");

  P<strx::IOperation> local = s->makeChangesCrashSafe();
  EXPECT_TRUE(local->waitFinished(-1));
}

// The post-backup maintenance is the garbage collection, unless a factory
// hands out another.
TEST_F(LocalStorageTest, PostBackupMaintenanceHook) {
  P<CTestLocalStorage> s = open(true);
  s->put("F-cGF0aA==-1-B-0", "x");
  P<strx::IBackupStorageMaintenance> gc = s->createPostBackupMaintenance(basq::CTime::fromMicros(5), nullptr);
  EXPECT_NE(dynamic_cast<strx::CGarbageCollector*>(gc.get()), nullptr);
  EXPECT_EQ(s->getWriteCache()->getEntryCount(), 0);  // flushed first
  while (!gc->isFinished()) gc->work();

  std::vector<std::string> calls;
  CLocalStorage::setPostBackupMaintenanceFactory(
      [&](CLocalStorage* storage, reliq::CPasswordKeyCache*, const basq::CTime* time,
          basq::CDataInStream* state) -> P<strx::IBackupStorageMaintenance> {
        EXPECT_EQ(storage, s.get());
        calls.push_back(time ? "fresh " + std::to_string(time->toMicros()) : std::string("resumed"));
        EXPECT_EQ(state == nullptr, time != nullptr);
        return new strx::CDummyBackupStorageMaintenance();
      });
  s->createPostBackupMaintenance(basq::CTime::fromMicros(7), nullptr);
  basq::CBufferStream stream;
  basq::CDataInStream in(stream);
  s->createPostBackupMaintenance(&in, nullptr);
  CLocalStorage::setPostBackupMaintenanceFactory(nullptr);
  EXPECT_EQ(calls, (std::vector<std::string>{"fresh 7", "resumed"}));
  EXPECT_TRUE(s->createRegularMaintenance(basq::CTime(), nullptr)->isFinished());
}

TEST_F(LocalStorageTest, ConstructionOnUnusableFolders) {
  // A folder whose parent is gone: the storage is lost.
  basq::CURI missing = chesttest::uriOf(dir.file("no/such/storage"));
  try {
    CTestLocalStorage s(fs.get(), missing, tempURI(), false, {}, nullptr);
    FAIL();
  } catch (const strx::CStorageLostError& e) {
    EXPECT_EQ(e.getCode(), 1);
    EXPECT_EQ(e.getProps().get("action"), String("CLocalStorage constructor"));
  }
  // A share whose server does not answer: its index is looked for there
  // (it is kept as a local copy), and the storage is one that cannot be
  // reached now, not one this machine cannot have.
  struct ShareFS : chesttest::CTunedFileSystem {
    bool folderExists(const basq::CURI&) override { return true; }
    basq::P<basq::IFileMetaModifier> createMetaModifier(const basq::CURI&, bool) override {
      throw basq::CFileSystemError(basq::CFileSystemError::notSupported, "no attributes here");
    }
  };
  basq::P<ShareFS> shareFS(new ShareFS());
  const strxtest::ClosedLocalPort refusing;
  const std::string silent = std::to_string(refusing.port());
  try {
    CTestLocalStorage s(shareFS.get(), basq::CURI(String::fromUTF8("file://127.0.0.1:" + silent + "/share/storage")),
                        tempURI(), true, {}, nullptr);
    FAIL();
  } catch (const strx::CStorageLostError& e) {
    EXPECT_TRUE(e.isOrCausedBy(u"filesystem", basq::CFileSystemError::deviceLost)) << e.toString().toUTF8();
  }
}

TEST_F(LocalStorageTest, ReadOnlyView) {
  {
    P<CTestLocalStorage> s = open();
    s->put("P", "plan");
    s->put("R-3", "run");
  }
  P<strx::CReadOnlyLocalStorage> view(new strx::CReadOnlyLocalStorage(fs.get(), baseURI(), tempURI(), nullptr));
  strx::IReadOnlyBackupStorage* asRead = view.get();
  EXPECT_EQ(dynamic_cast<strx::IBackupStorage*>(asRead), nullptr);
  EXPECT_EQ(view->getInnerStorage().get(), view->getInnerStorage().get());
  EXPECT_EQ(resultOf<int64_t>(view->loadLatestRunID()), 3);
  P<strx::IOperation> op = view->downloadBackupPlanFile();
  auto* plan = dynamic_cast<basq::TBuffer<unsigned char>*>(op->getResult().get());
  ASSERT_TRUE(plan);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(plan->getData()), plan->getUsed()), "plan");
}

}  // namespace
