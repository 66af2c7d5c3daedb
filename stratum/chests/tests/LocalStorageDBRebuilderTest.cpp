// The index rebuilt from the stored files equals the one the storage kept,
// as sqlite3 dumps it, also after kills of the rebuild and of a writer of
// the old index.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "LocalStorageTestUtil.h"
#include "strx/EngineErrors.h"
#include "strx/LocalStorageDBRebuilder.h"
#include "strxtest/CrashDuring.h"

using basq::P;
using chesttest::CTestLocalStorage;
using strx::CLocalStorageDBRebuilder;
namespace fs = std::filesystem;

namespace {

const std::string kItem = "10-10000-4-5-AAAA-1-EEEE";

class RebuilderTest : public ::testing::Test, public chesttest::StorageFolder {
 protected:
  std::string sql(const std::string& query) const {
    return strxtest::runTool("sqlite3 " + strxtest::shellQuote(base() + "/index") + " " + strxtest::shellQuote(query))
        .out;
  }
  std::string filesDump() const { return sql("select id, name, storeTime, size from files order by id"); }
  std::string counters() const { return sql("select name, value from counters order by name"); }

  // A storage with run files, data item parts, heads, links and batches.
  void populate(int extra = 0) {
    P<CTestLocalStorage> s = open();
    s->put("R-1f", "run");
    s->put("R-20-B-F", "begin");
    s->put("R-zz", "not a run ID");
    s->put("D-" + kItem + "-P-a-1", "part");
    s->put("D-" + kItem + "-P-3-2", "part");
    s->put("D-" + kItem + "-H", "head");
    s->put("D-" + kItem + "-LF-Zm9sZGVy-1", "");
    s->put("D-bad", "not a data-based ID");
    s->put("F-rev-1-B-0", "batch");
    for (int i = 0; i < extra; ++i) s->put("F-rev-1-B-" + std::to_string(i + 1), std::string(i % 50, 'b'));
  }

  int runToEnd(CLocalStorageDBRebuilder& r) {
    int steps = 0;
    while (!r.isFinished()) {
      r.work();
      if (++steps > 100000) throw basq::CError("the rebuilder does not end");
    }
    return steps;
  }
  P<CLocalStorageDBRebuilder> rebuilder() { return new CLocalStorageDBRebuilder(fs.get(), baseURI(), tempURI()); }
};

TEST_F(RebuilderTest, RebuiltIndexEqualsTheOriginal) {
  populate();
  const std::string original = filesDump();
  ASSERT_EQ(std::count(original.begin(), original.end(), '\n'), 9);
  fs::remove(base() + "/index");
  P<CLocalStorageDBRebuilder> r = rebuilder();
  runToEnd(*r);
  EXPECT_EQ(filesDump(), original);
  // R-20-B-F gives run 0x20, the part with slot a upload slot 0xa.
  EXPECT_EQ(counters(), "nextRunID|33\nnextUploadSlotID|11\n");
  EXPECT_FALSE(fs::exists(base() + "/index-rebuild"));
  // The storage works on the rebuilt index: new rows get new IDs.
  P<CTestLocalStorage> s = open();
  EXPECT_EQ(s->get("D-" + kItem + "-H"), "head");
  EXPECT_EQ(chesttest::resultOf<int64_t>(s->beginRun(strx::runTypeFull, "b", 1, "l", 1)), 33);
}

// Names hold hex IDs up to the largest, which no next run or slot can
// follow: the rows go in, the counters go on from the others.
TEST_F(RebuilderTest, TheLargestRunIDAndSlotLeaveTheCountersAsTheOthersSetThem) {
  populate();
  {
    P<CTestLocalStorage> s = open();
    s->put("R-7fffffffffffffff", "run");
    s->put("D-" + kItem + "-P-7fffffffffffffff-3", "part");
  }
  const std::string original = filesDump();
  fs::remove(base() + "/index");
  P<CLocalStorageDBRebuilder> r = rebuilder();
  runToEnd(*r);
  EXPECT_EQ(filesDump(), original);
  EXPECT_EQ(counters(), "nextRunID|33\nnextUploadSlotID|11\n");
}

TEST_F(RebuilderTest, EmptyStorageAndWhatTheWalkSkips) {
  fs::create_directories(base());
  P<CLocalStorageDBRebuilder> r = rebuilder();
  r->work();
  EXPECT_EQ(r->getStep(), CLocalStorageDBRebuilder::stepRebuildEntries);
  r->work();
  EXPECT_EQ(r->getStep(), CLocalStorageDBRebuilder::stepFinalize);
  r->work();
  EXPECT_TRUE(r->isFinished());
  EXPECT_EQ(filesDump(), "");
  EXPECT_EQ(counters(), "nextRunID|1\nnextUploadSlotID|1\n");

  // A stored file at 0/0/3/12, and what is not walked: a leftover
  // "index-rebuild", a hidden file, a name that is no number, a place of
  // three components, and a link named "1" to a folder outside that holds
  // a stored file at 0/0/5.
  populate();
  const std::string original = filesDump();
  fs::create_directories(base() + "/0/0/3");
  fs::copy_file(base() + "/0/0/0/1", base() + "/0/0/3/12");
  sql("update files set id = 30012 where id = 1");
  const std::string moved = filesDump();
  fs::remove(base() + "/0/0/0/1");
  fs::copy_file(base() + "/0/0/0/2", base() + "/0/0/0/.7");
  fs::copy_file(base() + "/0/0/0/2", base() + "/0/0/0/x7");
  fs::copy_file(base() + "/0/0/0/2", base() + "/0/0/8");
  std::ofstream(base() + "/index-rebuild") << "left from an earlier attempt";
  fs::create_directories(dir.file("outside/0/0"));
  fs::copy_file(base() + "/0/0/0/2", dir.file("outside/0/0/5"));
  fs::create_directory_symlink(dir.file("outside"), base() + "/1");
  fs::remove(base() + "/index");
  r = rebuilder();
  runToEnd(*r);
  EXPECT_EQ(filesDump(), moved);
  EXPECT_NE(moved, original);
}

TEST_F(RebuilderTest, StoredStateResumesAfterTheLastHandledEntry) {
  populate(40);
  const std::string original = filesDump();
  fs::remove(base() + "/index");
  P<CLocalStorageDBRebuilder> r = rebuilder();
  // Init, then the folders 0, 0/0 and 0/0/0 are listed: ten files after that.
  for (int i = 0; i < 4 + 10; ++i) r->work();
  basq::CBufferStream state;
  basq::CDataOutStream out(state);
  r->storeState(out);
  r->work();  // one row more, not committed
  r = nullptr;
  auto rows = [&] {
    return strxtest::runTool("sqlite3 " + strxtest::shellQuote(base() + "/index-rebuild") +
                             " 'select count(*) from files'")
        .out;
  };
  EXPECT_EQ(rows(), "10\n");
  state.seek(0);
  basq::CDataInStream in(state);
  r = rebuilder();
  r->loadState(in);
  r->work();
  EXPECT_EQ(rows(), "10\n");  // the eleventh row waits for its commit
  runToEnd(*r);
  EXPECT_EQ(filesDump(), original);

  // Another version is refused.
  basq::TBuffer<unsigned char> v2(state.getBuffer());
  v2[0] = 2;
  basq::CBufferStream s2(&v2);
  basq::CDataInStream in2(s2);
  try {
    rebuilder()->loadState(in2);
    ADD_FAILURE();
  } catch (const strx::CStreamFormatError& e) {
    EXPECT_EQ(e.getMessage(), basq::String("Invalid local storage db rebuilder state version 2"));
  }
}

TEST_F(RebuilderTest, AStateStoredBeforeTheRebuildFinishedWalksAgain) {
  populate(40);
  const std::string original = filesDump();
  fs::remove(base() + "/index");
  P<CLocalStorageDBRebuilder> r = rebuilder();
  for (int i = 0; i < 20; ++i) r->work();
  basq::CBufferStream state;
  basq::CDataOutStream out(state);
  r->storeState(out);
  // Killed after "index-rebuild" became "index", before a newer state.
  runToEnd(*r);
  r = nullptr;
  ASSERT_EQ(filesDump(), original);
  state.seek(0);
  basq::CDataInStream in(state);
  r = rebuilder();
  r->loadState(in);
  runToEnd(*r);
  EXPECT_EQ(filesDump(), original);
  EXPECT_EQ(counters(), "nextRunID|33\nnextUploadSlotID|11\n");
}

// The state a killed rebuild stored last, read by the next process.
void storeStateFile(CLocalStorageDBRebuilder& r, const std::string& path) {
  basq::CBufferStream state;
  basq::CDataOutStream out(state);
  r.storeState(out);
  std::ofstream(path + ".new", std::ios::binary)
      .write(reinterpret_cast<const char*>(state.getBuffer().getData()),
             static_cast<std::streamsize>(state.getBuffer().getUsed()));
  fs::rename(path + ".new", path);
}

TEST_F(RebuilderTest, KilledAndResumedRebuildEqualsAnUnkilledOne) {
  populate(120);
  const std::string original = filesDump();
  const std::string stateFile = dir.file("rebuild-state");
  for (unsigned seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE(seed);
    fs::remove(base() + "/index");
    fs::remove(stateFile);
    strxtest::CrashOutcome outcome = strxtest::crashDuringAtRandom(
        [&] {
          P<CLocalStorageDBRebuilder> r = rebuilder();
          for (int step = 1; !r->isFinished(); ++step) {
            r->work();
            if (step % 7 == 0) storeStateFile(*r, stateFile);
            if (step == 20) strxtest::crashPointReached();
          }
        },
        std::chrono::milliseconds(150), seed);
    EXPECT_TRUE(outcome.killed || outcome.exitCode == 0);
    P<CLocalStorageDBRebuilder> r = rebuilder();
    if (fs::exists(stateFile)) {
      std::ifstream f(stateFile, std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(f)), {});
      basq::TBuffer<unsigned char> b(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
      basq::CBufferStream s(&b);
      basq::CDataInStream in(s);
      r->loadState(in);
    }
    runToEnd(*r);
    EXPECT_EQ(filesDump(), original);
    EXPECT_EQ(sql("PRAGMA integrity_check"), "ok\n");
  }
}

TEST_F(RebuilderTest, AStaleJournalOfTheOldIndexIsNotRolledIntoTheNewOne) {
  populate(60);
  const std::string original = filesDump();
  // The old index knows a row that no file backs (the rebuild drops it)...
  sql("insert into files (id, name, storeTime, size) values (99999, 'ghost', 1, 1)");
  // ... and a writer of it is killed in the middle of a transaction that
  // rewrote every row: its hot journal, which would bring the old pages
  // back, stays beside "index".
  strxtest::CrashOutcome outcome = strxtest::crashDuring([&] {
    P<strx::CLocalStorageDB> db(new strx::CLocalStorageDB(fs.get(), baseURI() << "index", tempURI()));
    // A small cache spills changed pages into the file before the commit,
    // which syncs the journal: only then does SQLite play it back.
    db->exec(u"PRAGMA cache_size = 5", u"small cache");
    db->begin();
    db->exec(u"UPDATE files SET name = name || '-changed', size = size + 1", u"changing every row");
    db->exec(u"DELETE FROM files WHERE id % 3 = 0", u"dropping rows");
    db->exec(u"CREATE TABLE filler (x)", u"more pages");
    db->exec(u"INSERT INTO filler SELECT randomblob(3000) FROM files", u"more pages");
    strxtest::crashPointReached();
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  });
  ASSERT_TRUE(outcome.killed);
  ASSERT_TRUE(fs::exists(base() + "/index-journal"));
  P<CLocalStorageDBRebuilder> r = rebuilder();
  runToEnd(*r);
  EXPECT_FALSE(fs::exists(base() + "/index-journal"));
  EXPECT_EQ(sql("PRAGMA integrity_check"), "ok\n");
  EXPECT_EQ(filesDump(), original);
}

}  // namespace
