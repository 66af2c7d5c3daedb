#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <map>
#include <optional>

#include "ChestsTestUtil.h"
#include "basq/LocalFileSystem.h"
#include "strx/EngineErrors.h"
#include "strx/LocalStorageDB.h"
#include "strxtest/ServerProcess.h"
#include "tabula/SQLiteTransaction.h"

using basq::P;
using basq::String;
using strx::CLocalStorageDB;
using strxtest::runTool;
using strxtest::shellQuote;

namespace {

class IndexDBTest : public ::testing::Test {
 protected:
  strxtest::TempDir dir;
  basq::P<basq::CFileSystem> fs{new basq::CFileSystem()};
  P<CLocalStorageDB> db{open()};

  P<CLocalStorageDB> open() {
    return new CLocalStorageDB(fs.get(), chesttest::uriOf(dir.file("index")), chesttest::uriOf(dir.path().string()));
  }
  std::string sql(const std::string& query) {
    auto r = runTool("sqlite3 " + shellQuote(dir.file("index")) + " " + shellQuote(query));
    EXPECT_EQ(r.exitCode, 0) << query;
    return r.out;
  }
  static basq::CTime at(int64_t micros) { return basq::CTime::fromMicros(micros); }
  // Another process that takes the index's write lock (nextRunID set to
  // 7), says "writing", and commits after that many seconds.
  strxtest::ServerProcess holdWriteLock(const std::string& seconds) {
    return strxtest::ServerProcess({"python3", "-c",
                                    "import sqlite3, sys, time\n"
                                    "db = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
                                    "db.execute('BEGIN IMMEDIATE')\n"
                                    "db.execute(\"UPDATE counters SET value=7 WHERE name='nextRunID'\")\n"
                                    "print('writing', flush=True)\n"
                                    "time.sleep(float(sys.argv[2]))\n"
                                    "db.execute('COMMIT')\n"
                                    "time.sleep(600)\n",
                                    dir.file("index"), seconds});
  }
};

TEST_F(IndexDBTest, SchemaAsTheOutsideToolSeesIt) {
  EXPECT_EQ(sql(".schema"),
            "CREATE TABLE counters (\tname TEXT NOT NULL UNIQUE, value INTEGER NOT NULL);\n"
            "CREATE TABLE files ( id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE, "
            "storeTime INTEGER NOT NULL, size INTEGER NOT NULL);\n"
            "CREATE TABLE sqlite_sequence(name,seq);\n"
            "CREATE TABLE filesToDelete (id INTEGER NOT NULL PRIMARY KEY);\n");
  EXPECT_EQ(sql("SELECT name, value FROM counters ORDER BY name"), "nextRunID|1\nnextUploadSlotID|1\n");
  EXPECT_EQ(sql("PRAGMA journal_mode"), "delete\n");
  // A second object on the same file finds the tables and adds nothing.
  P<CLocalStorageDB> again = open();
  EXPECT_EQ(sql("SELECT count(*) FROM counters"), "2\n");
}

// An index another process is writing is opened once that process is done
// (within the busy time-out), not refused at once.
TEST_F(IndexDBTest, AnIndexBeingWrittenOpensOnceFree) {
  // Holds the write lock a second after saying so, then lets go.
  strxtest::ServerProcess writer = holdWriteLock("1");
  ASSERT_EQ(writer.firstLine(), "writing");
  P<CLocalStorageDB> again;
  try {
    again = open();
  } catch (const basq::CError& e) {
    FAIL() << "the open gave up: " << e.what();
  }
  EXPECT_EQ(again->newRunID(), 7);
}

// Opening an existing index writes nothing: a restore that opened it beside
// a run took the write lock for a moment, and the run's transaction that
// had read gave up at once when it met it ("database is locked"), failing
// the run. Here the other process holds the write lock throughout.
TEST_F(IndexDBTest, AnExistingIndexOpensWithoutTakingTheWriteLock) {
  db = nullptr;
  strxtest::ServerProcess writer = holdWriteLock("600");
  ASSERT_EQ(writer.firstLine(), "writing");
  try {
    P<CLocalStorageDB> reader = open();
  } catch (const basq::CError& e) {
    FAIL() << "the open waited for the write lock: " << e.what();
  }
}

TEST_F(IndexDBTest, CountersReserveAndGiveBack) {
  EXPECT_EQ(db->newRunID(), 1);
  EXPECT_EQ(db->newRunID(), 2);
  EXPECT_EQ(db->reserveUploadSlotIDs(100), 1);
  EXPECT_EQ(sql("SELECT value FROM counters WHERE name='nextUploadSlotID'"), "101\n");
  db->unreserveUploadSlotIDs(1, 100);
  EXPECT_EQ(sql("SELECT value FROM counters WHERE name='nextUploadSlotID'"), "1\n");

  EXPECT_EQ(db->reserveUploadSlotIDs(100), 1);
  EXPECT_EQ(db->newUploadSlotID(), 101);
  db->unreserveUploadSlotIDs(1, 100);  // someone reserved after: the block stays used
  EXPECT_EQ(sql("SELECT value FROM counters WHERE name='nextUploadSlotID'"), "102\n");

  db->setNextRunID(50);
  EXPECT_EQ(db->newRunID(), 50);
  db->exec(u"DELETE FROM counters WHERE name='nextRunID'", u"test");
  try {
    db->newRunID();
    FAIL();
  } catch (const basq::CError& e) {
    EXPECT_EQ(e.getMessage(), String("Internal error: cannot get nextRunID counter from DB."));
  }
}

TEST_F(IndexDBTest, FileEntries) {
  int64_t a = db->newFileEntry(u"R-1", at(10), 5);
  int64_t b = db->newFileEntry(u"R-2", at(20), 6);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);
  // Stored again: same ID, new time and size.
  EXPECT_EQ(db->newFileEntry(u"R-1", at(30), 7), a);
  basq::CTime time;
  int64_t size = 0;
  EXPECT_EQ(db->findFileEntry(u"R-1", &time, &size), a);
  EXPECT_EQ(time.toMicros(), 30);
  EXPECT_EQ(size, 7);
  EXPECT_EQ(sql("SELECT id, name, storeTime, size FROM files ORDER BY id"), "1|R-1|30|7\n2|R-2|20|6\n");

  // Absent: -1 or empty, the outputs untouched.
  EXPECT_EQ(db->findFileEntry(u"R-3", &time, &size), -1);
  EXPECT_EQ(db->findFileEntryByID(99, &time, &size), String());
  EXPECT_EQ(time.toMicros(), 30);
  EXPECT_EQ(size, 7);
  EXPECT_EQ(db->findFileEntryByID(b, &time, &size), String("R-2"));

  // The highest ID, once deleted, is never handed out again.
  db->deleteFileEntry(u"R-2");
  EXPECT_EQ(db->newFileEntry(u"R-4", at(1), 0), 3);

  EXPECT_EQ(db->renameFileEntry(u"R-1", u"R-4"), 3);
  EXPECT_EQ(db->findFileEntry(u"R-4"), a);
  EXPECT_EQ(db->renameFileEntry(u"R-4", u"R-5"), -1);
  db->rawInsertFileEntry(77, u"R-6", at(2), 1);
  EXPECT_EQ(db->findFileEntryByID(77), String("R-6"));
  EXPECT_EQ(db->updateFileEntryByName(u"R-none", at(1), 1), -1);
}

// The write cache and the rebuilder run these inside their own transaction:
// the outer rollback takes the inner commits with it.
TEST_F(IndexDBTest, InnerCommitsFollowTheOuterTransaction) {
  {
    tbla::CSQLiteTransaction outer(db.get());
    db->newFileEntry(u"D-a", at(1), 1);
    db->reserveUploadSlotIDs(5);
    outer.rollback();
  }
  EXPECT_EQ(db->findFileEntry(u"D-a"), -1);
  EXPECT_EQ(db->newUploadSlotID(), 1);
}

TEST_F(IndexDBTest, PrefixMatchesLiterally) {
  for (const char* name : {"F-a*b", "F-a*bc", "F-axb", "F-a?b", "F-aqb", "F-a[b", "F-ab", "F-A", "f-a", "D-x"})
    db->newFileEntry(String(name), at(1), 0);
  struct Case {
    const char* prefix;
    std::vector<std::string> names;
  } cases[] = {
      {"F-a*", {"F-a*b", "F-a*bc"}},
      {"F-a?", {"F-a?b"}},
      {"F-a[", {"F-a[b"}},
      {"F-A", {"F-A"}},
      {"f-", {"f-a"}},
      {"", {"D-x", "F-A", "F-a*b", "F-a*bc", "F-a?b", "F-a[b", "F-ab", "F-axb", "F-aqb", "f-a"}},
  };
  for (Case& c : cases) {
    std::sort(c.names.begin(), c.names.end());
    std::vector<std::string> got;
    P<tbla::CSQLiteCursor> cursor = db->findFileEntriesWithNamePrefix_Sorted_Locking(String(c.prefix), String());
    while (cursor->next()) got.push_back(cursor->getText(0).toUTF8());
    EXPECT_EQ(got, c.names) << c.prefix;
  }
  // Where the prefix's last unit is counted up to end its range, and where
  // it falls back to a pattern, names past its end stay out.
  for (const char* name : {"G-\x7F", "G-\x7Fz", "G-\xC2\x80", "G-\xC3\xA9", "G-\xC3\xA9" "a", "G-\xC3\xAA", "G-\xED\x9F\xBF",
                           "G-\xED\x9F\xBFx", "G-\xEE\x80\x80", "G-\xEF\xBF\xBF", "G-\xEF\xBF\xBFy",
                           "G-\xF0\x90\x80\x80", "G-\xF0\x90\x80\x80q", "G-\xF0\x90\x80\x81"})
    db->newFileEntry(String(name), at(1), 0);
  const Case boundaries[] = {
      {"G-\x7F", {"G-\x7F", "G-\x7Fz"}},
      {"G-\xC3\xA9", {"G-\xC3\xA9", "G-\xC3\xA9" "a"}},
      {"G-\xED\x9F\xBF", {"G-\xED\x9F\xBF", "G-\xED\x9F\xBFx"}},
      {"G-\xEF\xBF\xBF", {"G-\xEF\xBF\xBF", "G-\xEF\xBF\xBFy"}},
      {"G-\xF0\x90\x80\x80", {"G-\xF0\x90\x80\x80", "G-\xF0\x90\x80\x80q"}},
  };
  for (const Case& c : boundaries) {
    std::vector<std::string> got;
    P<tbla::CSQLiteCursor> cursor = db->findFileEntriesWithNamePrefix_Sorted_Locking(String(c.prefix), String());
    while (cursor->next()) got.push_back(cursor->getText(0).toUTF8());
    EXPECT_EQ(got, c.names) << c.prefix;
  }
  EXPECT_EQ(CLocalStorageDB::prefixEnd(u"F-a"), std::optional<String>(u"F-b"));
  EXPECT_EQ(CLocalStorageDB::prefixEnd(u"G-\x7F"), std::optional<String>(u"G-\x80"));
  for (const String& none : {String(), String(u"G-\uD7FF"), String(u"G-\uFFFF"), String(u"G-\U00010000")})
    EXPECT_FALSE(CLocalStorageDB::prefixEnd(none).has_value()) << none.toUTF8();

  P<tbla::CSQLiteCursor> cursor = db->findFileEntriesWithNamePrefix_Sorted_Locking(u"F-a", u"F-a[b");
  ASSERT_TRUE(cursor->next());
  EXPECT_EQ(cursor->getText(0), String("F-ab"));
  // Listings of each kind nest: one begun while another is read.
  P<tbla::CSQLiteCursor> outer = db->findFileEntriesWithNamePrefix_Sorted_Locking(u"F-a*", String());
  ASSERT_TRUE(outer->next());
  for (int round = 0; round < 2; ++round) {
    P<tbla::CSQLiteCursor> inner = db->findFileEntriesWithNamePrefix_Sorted_Locking(u"f-", String());
    P<tbla::CSQLiteCursor> after = db->findFileEntriesWithNamePrefix_Sorted_Locking(u"F-a", u"F-aqb");
    ASSERT_TRUE(inner->next() && after->next());
    EXPECT_EQ(inner->getText(0), String("f-a"));
    EXPECT_EQ(after->getText(0), String("F-axb"));
    EXPECT_FALSE(inner->next() || after->next());
  }
  ASSERT_TRUE(outer->next());
  EXPECT_EQ(outer->getText(0), String("F-a*bc"));
  EXPECT_FALSE(outer->next());
}

std::string nameOf(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "R-%05d", i);
  return buf;
}

class PagedEnumTest : public IndexDBTest {
 protected:
  void SetUp() override {
    tbla::CSQLiteTransaction t(db.get());
    for (int i = 1; i <= 2500; ++i) db->newFileEntry(String(nameOf(i)), at(i), i);
    db->newFileEntry(u"S-after", at(1), 0);
    t.commit();
  }
  static String stateOf(const CLocalStorageDB::CPagedEntryEnum& e) {
    basq::CBufferStream stream;
    basq::CDataOutStream out(stream);
    e.storeState(out);
    stream.seek(0);
    basq::CDataInStream in(stream);
    EXPECT_EQ(in.readUInt8(), 1);
    EXPECT_EQ(in.readString(), String("R-"));
    return in.readString();
  }
  P<CLocalStorageDB::CPagedEntryEnum> resume(const CLocalStorageDB::CPagedEntryEnum& e) {
    basq::CBufferStream stream;
    basq::CDataOutStream out(stream);
    e.storeState(out);
    stream.seek(0);
    basq::CDataInStream in(stream);
    P<CLocalStorageDB::CPagedEntryEnum> r = CLocalStorageDB::CPagedEntryEnum::createFromStoredData(in);
    r->setDB(db.get());
    return r;
  }
};

// Names added by another connection while the enumeration runs show where
// the pages end: a page once read is not read again, so a name added inside
// it is not seen, while one added just behind its last row is. That finds
// pages of exactly 1000 rows, and that no query stays open
// (the other connection could not write otherwise).
TEST_F(PagedEnumTest, PagesOfAThousandAndNothingRepeated) {
  P<CLocalStorageDB> other = open();
  P<CLocalStorageDB::CPagedEntryEnum> e = db->enumFileEntriesWithNamePrefix_Sorted(u"R-", String());
  EXPECT_EQ(e->getFilename(), String());
  EXPECT_EQ(e->getEntryID(), -1);
  std::vector<std::string> seen;
  while (e->next()) {
    seen.push_back(e->getFilename().toUTF8());
    if (seen.size() == 1 || seen.size() == 1001 + 1) {
      // The second page begins with the name added behind the first.
      int pageEnd = seen.size() == 1 ? 1000 : 1999;
      other->newFileEntry(String(nameOf(pageEnd - 1) + "x"), at(1), 0);
      other->newFileEntry(String(nameOf(pageEnd) + "x"), at(1), 0);
    }
    if (seen.size() == 1 + 1001) {
      // Resumed at the 1002nd item, it yields that item again and goes on.
      P<CLocalStorageDB::CPagedEntryEnum> r = resume(*e);
      ASSERT_TRUE(r->next());
      EXPECT_EQ(r->getFilename().toUTF8(), seen.back());
    }
  }
  std::vector<std::string> expected;
  for (int i = 1; i <= 2500; ++i) {
    expected.push_back(nameOf(i));
    if (i == 1000 || i == 1999) expected.push_back(nameOf(i) + "x");
  }
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(e->getFilename(), String());
  // After the end the state points past the last row: nothing is repeated.
  EXPECT_EQ(stateOf(*e).toUTF8(), nameOf(2500));
  EXPECT_FALSE(resume(*e)->next());
  // Each further next asks again and sees what was added meanwhile.
  db->newFileEntry(u"R-99999", at(1), 0);
  EXPECT_TRUE(e->next());
  EXPECT_EQ(e->getFilename(), String("R-99999"));
}

TEST_F(PagedEnumTest, ResumeAtThe1001stRow) {
  P<CLocalStorageDB::CPagedEntryEnum> e = db->enumFileEntriesWithNamePrefix_Sorted(u"R-", String());
  for (int i = 1; i <= 1001; ++i) ASSERT_TRUE(e->next());
  EXPECT_EQ(e->getFilename().toUTF8(), nameOf(1001));
  EXPECT_EQ(stateOf(*e).toUTF8(), nameOf(1000));
  P<CLocalStorageDB::CPagedEntryEnum> r = resume(*e);
  ASSERT_TRUE(r->next());
  EXPECT_EQ(r->getFilename().toUTF8(), nameOf(1001));
  EXPECT_EQ(r->getStoreTime().toMicros(), 1001);
}

TEST_F(PagedEnumTest, StoredStateOfAFreshEnumKeepsItsMarker) {
  P<CLocalStorageDB::CPagedEntryEnum> e = db->enumFileEntriesWithNamePrefix_Sorted(u"R-", String(nameOf(2498)));
  EXPECT_EQ(stateOf(*e).toUTF8(), nameOf(2498));
  P<CLocalStorageDB::CPagedEntryEnum> r = resume(*e);
  ASSERT_TRUE(r->next());
  EXPECT_EQ(r->getFilename().toUTF8(), nameOf(2499));
}

// A resumed listing starts at its marker: the two rows after the 2,498th
// take SQLite a few dozen steps, where one that started at the prefix would
// step over the 2,498 rows before. A marker outside the prefix's names
// keeps them as they are.
TEST_F(PagedEnumTest, AResumedListingStartsAtItsMarker) {
  int steps = 0;
  sqlite3_progress_handler(
      db->getHandle(), 1,
      [](void* count) {
        ++*static_cast<int*>(count);
        return 0;
      },
      &steps);
  std::vector<std::string> names;
  {
    P<tbla::CSQLiteCursor> c = db->findFileEntriesWithNamePrefix_Sorted_Locking(u"R-", String(nameOf(2498)));
    while (c->next()) names.push_back(c->getText(0).toUTF8());
  }
  sqlite3_progress_handler(db->getHandle(), 0, nullptr, nullptr);
  EXPECT_EQ(names, (std::vector<std::string>{nameOf(2499), nameOf(2500)}));
  EXPECT_LT(steps, 500);

  const auto count = [&](const char* marker) {
    int n = 0;
    for (P<tbla::CSQLiteCursor> c = db->findFileEntriesWithNamePrefix_Sorted_Locking(u"R-", String(marker)); c->next();)
      ++n;
    return n;
  };
  EXPECT_EQ(count("A"), 2500);
  EXPECT_EQ(count("S-"), 0);
}

TEST_F(PagedEnumTest, StoredStateErrors) {
  basq::CBufferStream stream;
  basq::CDataOutStream out(stream);
  out.writeUInt8(2);
  out.writeString(u"R-");
  out.writeString(String());
  stream.seek(0);
  basq::CDataInStream in(stream);
  try {
    CLocalStorageDB::CPagedEntryEnum::createFromStoredData(in);
    FAIL();
  } catch (const strx::CStreamFormatError& e) {
    EXPECT_EQ(e.getMessage(), String("Invalid local storage db paged entry enum version 2"));
  }
  stream.seek(0);
  stream.getBuffer()[0] = 1;
  P<CLocalStorageDB::CPagedEntryEnum> noDB = CLocalStorageDB::CPagedEntryEnum::createFromStoredData(in);
  try {
    noDB->next();
    FAIL();
  } catch (const basq::CError& e) {
    EXPECT_EQ(e.getMessage(), String("Missing database in CLocalStorageDB::CPagedEntryEnum::cacheNextItems"));
  }
}

}  // namespace
