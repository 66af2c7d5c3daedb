#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <thread>
#include <vector>

#include "basq/LocalFileSystem.h"
#include "basq/Path.h"
#include "basq/URI.h"
#include "strxtest/CrashDuring.h"
#include "strxtest/FaultVFS.h"
#include "strxtest/ForwardingFileSystem.h"
#include "strxtest/MemoryFileSystem.h"
#include "strxtest/RunTool.h"
#include "strxtest/TempDir.h"
#include "strxtest/WaitFor.h"
#include "tabula/SQLiteDB.h"
#include "tabula/SQLiteStatement.h"
#include "tabula/SQLiteTransaction.h"

namespace {

using namespace tbla;
using strxtest::shellQuote;

int64_t count(CSQLiteDB& db, const char* table = "t") {
  auto st = db.newStatement(basq::String("SELECT count(*) FROM ") + table, "counting rows");
  auto cur = st->beginExec();
  EXPECT_TRUE(cur->next(true));
  int64_t n = cur->getInt64(0);
  cur->verifyEnd();
  return n;
}

void insert(CSQLiteDB& db, const char* value) {
  auto st = db.newStatement("INSERT INTO t (v) VALUES (?)", "inserting a row");
  st->bindText(0, value);
  st->exec();
}

// A row in a transaction of its own: written back at its commit.
void committed(CSQLiteDB& db, const char* value) {
  db.begin();
  insert(db, value);
  db.commit();
}

int codeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const CSQLiteError& e) {
    EXPECT_EQ(e.getDomain(), "sqlite");
    return e.getResultCode();
  }
  ADD_FAILURE() << "no error";
  return 0;
}

class SQLiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = basq::makeP<CSQLiteDB>(basq::String(path()), 10000);
    db->exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)", "creating table t");
  }
  std::string path() const { return dir.file("test.db"); }
  strxtest::TempDir dir;
  basq::P<CSQLiteDB> db;
};

TEST_F(SQLiteTest, BoundValuesStayData) {
  auto st = db->newStatement("INSERT INTO t (v) VALUES (?)", "inserting a row");
  const char* nasty = "x'); DROP TABLE t; --";
  st->bindText(0, nasty);
  st->exec();
  EXPECT_EQ(db->getLastInsertedRowID(), 1);
  st->bindText(0, basq::String(u"Gr\u00fc\u00dfe \u2603"));
  st->exec();
  EXPECT_EQ(db->getLastInsertedRowID(), 2);
  st->bindNull(0);
  st->exec();

  auto q = db->newStatement("SELECT id, v FROM t ORDER BY id", "listing rows");
  auto cur = q->beginExec();
  ASSERT_TRUE(cur->next(true));
  EXPECT_EQ(cur->getText(1), nasty);
  ASSERT_TRUE(cur->next(true));
  EXPECT_EQ(cur->getText(1), basq::String(u"Gr\u00fc\u00dfe \u2603"));
  ASSERT_TRUE(cur->next(true));
  EXPECT_TRUE(cur->isNull(1));
  EXPECT_FALSE(cur->next(true));
  EXPECT_FALSE(cur->next(true));

  // The sqlite3 tool reads what we wrote.
  auto r = strxtest::runTool("sqlite3 " + shellQuote(path()) + " 'SELECT v FROM t WHERE id=1'");
  EXPECT_EQ(r.out, std::string(nasty) + "\n");
}

TEST_F(SQLiteTest, BlobsIntegersAndChangeCounts) {
  db->exec("CREATE TABLE b (k INTEGER, data BLOB)", "creating table b");
  auto st = db->newStatement("INSERT INTO b VALUES (?, ?)", "inserting a blob");
  basq::TBuffer<unsigned char> blob;
  for (int i = 0; i < 300; ++i) blob.append(static_cast<unsigned char>(i));
  st->bindInt64(0, INT64_C(0x7fffffffffff));
  st->bindBlob(1, blob);
  st->exec();
  st->bindInt(0, -5);
  st->bindBlob(1, basq::TBuffer<unsigned char>());
  st->exec();
  db->exec("UPDATE b SET k = k + 1", "bumping keys");
  EXPECT_EQ(db->getLastChangedRowCount(), 2);

  auto q = db->newStatement("SELECT k, data FROM b WHERE k > ?", "finding blobs");
  q->bindInt(0, 0);
  auto cur = q->beginExec();
  ASSERT_TRUE(cur->next(true));
  EXPECT_EQ(cur->getInt64(0), INT64_C(0x800000000000));
  basq::TBuffer<unsigned char> back;
  cur->getBlob(1, back);
  EXPECT_TRUE(back == blob);
  cur->verifyEnd();
  EXPECT_THROW(q->beginExec(), basq::CBadStateError);  // the cursor is still open
  cur = nullptr;
  q->bindInt(0, -100);
  cur = q->beginExec();
  ASSERT_TRUE(cur->next(true));
  EXPECT_THROW(cur->verifyEnd(), CSQLiteError);
}

TEST_F(SQLiteTest, StatementErrors) {
  EXPECT_THROW(db->newStatement("SELEKT 1", "bad sql"), CSQLiteError);
  EXPECT_THROW(db->newStatement("SELECT 1; SELECT 2", "two statements"), basq::CInvalidArgError);
  auto st = db->newStatement("INSERT INTO t (id, v) VALUES (?, 'a')", "inserting with an id");
  st->bindInt(0, 1);
  st->exec();
  basq::PC<basq::CError> err;
  EXPECT_FALSE(st->tryExec(err));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->getCode(), SQLITE_CONSTRAINT);
  EXPECT_NE(err->getMessage().toUTF8().find("inserting with an id"), std::string::npos);
  st->bindInt(0, 2);
  EXPECT_TRUE(st->tryExec(err));
}

TEST_F(SQLiteTest, InnerCommitThenOuterRollbackKeepsNothing) {
  insert(*db, "before");
  {
    CSQLiteTransaction outer(db);
    insert(*db, "outer");
    {
      CSQLiteTransaction inner(db);
      insert(*db, "inner");
      inner.commit();
    }
    EXPECT_EQ(count(*db), 3);
    outer.rollback();
  }
  EXPECT_EQ(count(*db), 1);
  EXPECT_EQ(db->getTransactionDepth(), 0);
}

TEST_F(SQLiteTest, InnerRollbackThenOuterCommitKeepsOnlyOuterWork) {
  {
    CSQLiteTransaction outer(db);
    insert(*db, "outer 1");
    {
      CSQLiteTransaction inner(db);
      insert(*db, "inner");
      {
        CSQLiteTransaction innermost(db);
        insert(*db, "innermost");
        innermost.commit();
      }
      inner.rollback();
    }
    insert(*db, "outer 2");
    {
      CSQLiteTransaction dropped(db);  // destroyed uncommitted
      insert(*db, "dropped");
    }
    outer.commit();
  }
  auto r = strxtest::runTool("sqlite3 " + shellQuote(path()) + " 'SELECT v FROM t ORDER BY id'");
  EXPECT_EQ(r.out, "outer 1\nouter 2\n");
}

TEST_F(SQLiteTest, OnlyTheInnermostTransactionMayEnd) {
  CSQLiteTransaction outer(db);
  CSQLiteTransaction inner(db);
  EXPECT_THROW(outer.commit(), basq::CBadStateError);
  inner.commit();
  EXPECT_THROW(inner.commit(), basq::CBadStateError);
  outer.commit();
  EXPECT_THROW(db->commit(), basq::CBadStateError);
}

// Each level's begin and end are made once and run again in every later
// transaction: a COMMIT that a reader holds off fails and leaves the
// transaction open, and the same COMMIT succeeds once the reader is gone.
TEST_F(SQLiteTest, ACommitHeldOffByAReaderSucceedsWhenTriedAgain) {
  CSQLiteDB writer(basq::String(path()), 0);
  CSQLiteDB reader(basq::String(path()), 0);
  insert(writer, "before");
  for (int round = 1; round <= 3; ++round) {
    CSQLiteTransaction outer(&writer);
    insert(writer, "outer");
    {
      CSQLiteTransaction inner(&writer);
      insert(writer, "inner");
      inner.commit();
    }
    {
      CSQLiteTransaction dropped(&writer);
      insert(writer, "dropped");
      dropped.rollback();
    }
    {
      auto st = reader.newStatement("SELECT v FROM t", "reading");
      auto cursor = st->beginExec();
      ASSERT_TRUE(cursor->next(true));
      try {
        outer.commit();
        ADD_FAILURE() << "no busy error in round " << round;
      } catch (const CSQLiteError& e) {
        EXPECT_TRUE(e.isBusy()) << round;
      }
      EXPECT_EQ(writer.getTransactionDepth(), 1) << round;
    }
    outer.commit();
    EXPECT_EQ(writer.getTransactionDepth(), 0) << round;
    EXPECT_EQ(count(reader), 1 + 2 * round) << round;
  }
}

TEST_F(SQLiteTest, BusyWhileAnotherProcessHoldsAnExclusiveLock) {
  // The sqlite3 tool takes the lock and keeps it until its input ends.
  FILE* tool = popen(("sqlite3 " + shellQuote(path()) + " >/dev/null").c_str(), "w");
  ASSERT_NE(tool, nullptr);
  // The tool waits for the lock too: our first reads may hold a shared lock as it asks.
  fputs(".timeout 30000\nBEGIN EXCLUSIVE; INSERT INTO t (v) VALUES ('other');\n", tool);
  fflush(tool);
  CSQLiteDB waiting(basq::String(path()), 0);
  std::string last = "no read yet";
  ASSERT_TRUE(strxtest::waitFor(
      "the tool's lock: a read answered busy",
      [&] {
        try {
          last = "a read counted " + std::to_string(count(waiting)) + " rows";
          return false;
        } catch (const CSQLiteError& e) {
          last = "a read failed with code " + std::to_string(e.getResultCode());
          return e.getResultCode() == SQLITE_BUSY;
        }
      },
      [&] { return last; }, strxtest::defaultWaitBound, std::chrono::milliseconds(10)));
  CSQLiteDB patient(basq::String(path()), 200);
  CSQLiteError seen(0, "");
  try {
    insert(patient, "mine");
    ADD_FAILURE() << "no busy error";
  } catch (const CSQLiteError& e) {
    seen = e;
  }
  EXPECT_EQ(seen.getCode(), SQLITE_BUSY);
  EXPECT_TRUE(seen.isBusy());
  EXPECT_NE(seen.getMessage().toUTF8().find("inserting a row"), std::string::npos);
  pclose(tool);  // end of input: the tool rolls back and exits
  insert(patient, "mine");
  EXPECT_EQ(count(patient), 1);
}

TEST_F(SQLiteTest, DiskFullIsCode13AndRollsBack) {
  db->exec("PRAGMA max_page_count = 20", "limiting the size");
  CSQLiteTransaction tr(db);
  auto st = db->newStatement("INSERT INTO t (v) VALUES (?)", "filling the table");
  std::string big(3000, 'x');
  int code = codeOf([&] {
    for (int i = 0; i < 1000; ++i) {
      st->bindText(0, basq::String(big));
      st->exec();
    }
  });
  EXPECT_EQ(code, SQLITE_FULL);
  tr.rollback();
  EXPECT_EQ(count(*db), 0);
}

TEST_F(SQLiteTest, DamagedFilesAreCorruptOrNotADatabase) {
  {
    CSQLiteTransaction tr(db);
    for (int i = 0; i < 200; ++i) insert(*db, "some row text to fill a few pages of the table");
    tr.commit();
  }
  db = nullptr;
  // Overwrite the table's root page (page 2) with garbage.
  {
    std::fstream f(path(), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(4096);
    std::string junk(4096, '\xa5');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  CSQLiteDB damaged(basq::String(path()), 0);
  int code = codeOf([&] { count(damaged); });
  EXPECT_EQ(code, SQLITE_CORRUPT);

  strxtest::writeFile(dir.file("junk.db"), std::string(8192, 'j'));
  CSQLiteDB junk(basq::String(dir.file("junk.db")), 0);
  CSQLiteError e(0, "");
  try {
    count(junk, "sqlite_master");
  } catch (const CSQLiteError& err) {
    e = err;
  }
  EXPECT_EQ(e.getCode(), SQLITE_NOTADB);
  EXPECT_TRUE(e.isCorrupt());
}

TEST_F(SQLiteTest, WriteFailureIsAnIOError) {
  db = nullptr;
  tabulatest::registerFaultVFS();
  CSQLiteDB faulty(basq::String("file:" + path() + "?vfs=faulty"), 0);
  insert(faulty, "fine");
  tabulatest::g_failWrites = true;
  {
    CSQLiteTransaction tr(faulty);
    int code = codeOf([&] {
      for (int i = 0; i < 2000; ++i) insert(faulty, "this row will not reach the disk");
    });
    EXPECT_EQ(code, SQLITE_IOERR);
    // A failed journal write makes SQLite end the transaction itself;
    // committing what it threw away must not look like success.
    ASSERT_TRUE(faulty.wasTransactionAutoCancelled());
    EXPECT_EQ(codeOf([&] { tr.commit(); }), SQLITE_ABORT);
    tabulatest::g_failWrites = false;
    tr.rollback();
  }
  EXPECT_EQ(faulty.getTransactionDepth(), 0);
  EXPECT_EQ(count(faulty), 1);
}

TEST_F(SQLiteTest, ClonerCopiesEverythingInSteps) {
  {
    CSQLiteTransaction tr(db);
    for (int i = 0; i < 500; ++i) insert(*db, "row");
    tr.commit();
  }
  CSQLiteDB dest(basq::String(dir.file("copy.db")), 10000);
  dest.exec("CREATE TABLE old (x)", "making a table the copy replaces");
  CSQLiteDBCloner cloner(db, &dest, 2);
  int steps = 0;
  while (!cloner.isFinished()) {
    cloner.work();
    ++steps;
  }
  EXPECT_GT(steps, 1);
  EXPECT_EQ(count(dest), 500);
  auto r = strxtest::runTool("sqlite3 " + shellQuote(dir.file("copy.db")) + " .tables");
  EXPECT_EQ(r.out, "t\n");
}

TEST(SQLiteMemory, PrivateInMemoryDatabases) {
  CSQLiteDB a(":memory:", 0), b(":memory:", 0);
  a.exec("CREATE TABLE t (v)", "creating");
  EXPECT_THROW(b.exec("INSERT INTO t VALUES (1)", "inserting"), CSQLiteError);
  EXPECT_EQ(a.getDBPathOrURI(), ":memory:");
}

}  // namespace

namespace {

std::string windowsForm(const std::string& hostPath) {
  std::string w = "C:" + hostPath;
  for (char& c : w)
    if (c == '/') c = '\\';
  return w;
}

TEST(SQLitePaths, WindowsPathsAndFileURIsReachTheHostFile) {
  strxtest::TempDir dir;
  // An empty machine root of our own: no drive map, so C: is /.
  setenv("WINSIM_ROOT", dir.path().c_str(), 1);
  {
    tbla::CSQLiteDB db(basq::String(windowsForm(dir.file("win.db"))), 0);
    db.exec("CREATE TABLE t (v)", "creating");
    EXPECT_EQ(db.getDBPathOrURI(), basq::String(windowsForm(dir.file("win.db"))));
  }
  EXPECT_TRUE(std::filesystem::exists(dir.file("win.db")));
  basq::CURI uri(basq::TPathImpl<basq::CWindowsPathTraits>(basq::String(windowsForm(dir.file("win.db")))), false);
  tbla::CSQLiteDB again(nullptr, uri, basq::CURI(), uri.getParent(), 0);
  auto cur = again.newStatement("SELECT count(*) FROM sqlite_master WHERE name='t'", "finding table t")->beginExec();
  ASSERT_TRUE(cur->next(true));
  EXPECT_EQ(cur->getInt64(0), 1);
  EXPECT_THROW(tbla::CSQLiteDB(nullptr, basq::CURI("https://example.invalid/x.db"), basq::CURI(), basq::CURI(), 0),
               basq::CNotImplementedError);
}

// A URI's password never appears in an error text or the name the database
// goes by.
TEST(SQLitePaths, ErrorsNameTheURIWithoutItsPassword) {
  strxtest::TempDir dir;
  setenv("WINSIM_ROOT", dir.path().c_str(), 1);
  basq::CURI uri(basq::TPathImpl<basq::CWindowsPathTraits>(basq::String(windowsForm(dir.file("none/x.db")))), false);
  uri.setUserName("ann").setUserAuthInfo("s3cret-pw");
  try {
    tbla::CSQLiteDB db(nullptr, uri, basq::CURI(), basq::CURI(), 0);
    FAIL() << "a database in a missing folder opened";
  } catch (const basq::CError& e) {
    EXPECT_EQ(e.toString().toUTF8().find("s3cret-pw"), std::string::npos) << e.toString().toUTF8();
    EXPECT_NE(e.getMessage().toUTF8().find("ann@"), std::string::npos) << e.getMessage().toUTF8();
  }
  basq::CURI ok(basq::TPathImpl<basq::CWindowsPathTraits>(basq::String(windowsForm(dir.file("y.db")))), false);
  ok.setUserName("ann").setUserAuthInfo("s3cret-pw");
  tbla::CSQLiteDB db(nullptr, ok, basq::CURI(), basq::CURI(), 0);
  EXPECT_EQ(db.getDBPathOrURI().toUTF8().find("s3cret-pw"), std::string::npos);
  try {
    db.commit();
    FAIL();
  } catch (const basq::CError& e) {
    EXPECT_EQ(e.toString().toUTF8().find("s3cret-pw"), std::string::npos);
  }
}

// Opening what must exist leaves a missing database missing.
TEST(SQLitePaths, MustExistCreatesNothing) {
  strxtest::TempDir dir;
  setenv("WINSIM_ROOT", dir.path().c_str(), 1);
  basq::CURI uri(basq::TPathImpl<basq::CWindowsPathTraits>(basq::String(windowsForm(dir.file("index")))), false);
  try {
    tbla::CSQLiteDB db(nullptr, uri, basq::CURI(), uri.getParent(), 0, true);
    FAIL() << "a missing database opened";
  } catch (const CSQLiteError& e) {
    EXPECT_EQ(e.getResultCode(), 14);
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  { tbla::CSQLiteDB(nullptr, uri, basq::CURI(), uri.getParent(), 0).exec("CREATE TABLE t (v)", "creating"); }
  tbla::CSQLiteDB db(nullptr, uri, basq::CURI(), uri.getParent(), 0, true);
  EXPECT_EQ(count(db), 0);
}

}  // namespace

namespace {

// The bytes of a file on the memory file system.
std::string remoteBytes(basq::IFileSystem& fs, const basq::CURI& uri) {
  basq::P<basq::IIOStream> in = fs.createStream(uri, basq::IIOStream::accessRead, basq::TFlags<basq::IIOStream::Flags>());
  std::string out;
  char buf[65536];
  int64_t n;
  while ((n = in->readLax(buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// What sqlite3 itself reads from a copy of the remote file.
std::string queryCopy(basq::IFileSystem& fs, const basq::CURI& uri, const strxtest::TempDir& dir, const char* sql) {
  const std::string path = dir.file("copy.db");
  strxtest::writeFile(path, remoteBytes(fs, uri));
  strxtest::requireTool("sqlite3");
  return strxtest::mustRunTool("sqlite3 " + shellQuote(path) + " " + shellQuote(sql));
}

// A database kept where SQLite cannot lock (here a file system in memory,
// as for a WebDAV storage) lives in a local working copy that is written
// back whole at every outermost commit.
TEST(SQLiteRemote, AWorkingCopyIsWrittenBackAtEachOutermostCommit) {
  strxtest::TempDir temp;
  basq::P<strxtest::CMemoryFileSystem> fs = new strxtest::CMemoryFileSystem();
  const basq::CURI folder("http://dav.example/store"), index = folder << basq::String("index");
  fs->createFolder(folder, 0777);
  const basq::CURI tempURI(basq::fromHostPath(temp.path().string()), false);
  {
    EXPECT_THROW(CSQLiteDB(fs.get(), index, tempURI, folder, 1000, true), CSQLiteError);
    EXPECT_FALSE(fs->pathExists(index)) << "a database that must exist is not made";
    basq::P<CSQLiteDB> db = new CSQLiteDB(fs.get(), index, tempURI, folder, 1000);
    db->exec("CREATE TABLE t (v INTEGER)", "creating");
    EXPECT_EQ(queryCopy(*fs, index, temp, "SELECT count(*) FROM t"), "0\n");
    // A second connection shares the copy: it sees what the first commits.
    basq::P<CSQLiteDB> other = new CSQLiteDB(fs.get(), index, tempURI, folder, 1000);
    db->begin();
    db->exec("INSERT INTO t VALUES (1)", "inserting");
    db->begin();
    db->exec("INSERT INTO t VALUES (2)", "inserting");
    db->commit();
    EXPECT_EQ(queryCopy(*fs, index, temp, "SELECT count(*) FROM t"), "0\n") << "an inner commit stays local";
    db->commit();
    EXPECT_EQ(queryCopy(*fs, index, temp, "SELECT count(*) FROM t"), "2\n");
    EXPECT_EQ(count(*other), 2);
    // Work not committed never reaches the file.
    other->begin();
    other->exec("INSERT INTO t VALUES (3)", "inserting");
    EXPECT_EQ(queryCopy(*fs, index, temp, "SELECT count(*) FROM t"), "2\n");
    other->rollback();
  }
  // Only "index" is left: no temporary name, and no working copy.
  basq::P<basq::IFolderContentsIterator> it = fs->getFolderContents(folder);
  ASSERT_TRUE(it->nextItem());
  EXPECT_EQ(it->getItemName(), "index");
  EXPECT_FALSE(it->nextItem());
  EXPECT_TRUE(std::filesystem::is_empty(temp.path()) ||
              (std::filesystem::exists(temp.path() / "copy.db") &&
               std::distance(std::filesystem::directory_iterator(temp.path()), {}) == 1));
  // Opened again, the database holds what was committed.
  basq::P<CSQLiteDB> again = new CSQLiteDB(fs.get(), index, tempURI, folder, 1000, true);
  EXPECT_EQ(count(*again), 2);
}

// A file replaced on its storage by other means (another copy of it kept
// instead): connections that read the old one go on reading it, but never
// write it back over the new one, and the next open reads the new one.
// Another writer's index in the file's place: a copy of its own, made
// beside the file with these rows and moved over it (after beforeMove).
void putAnotherWritersIndex(basq::IFileSystem& fs, const basq::CURI& folder, const basq::CURI& index,
                            std::initializer_list<const char*> rows, const std::function<void()>& beforeMove = {}) {
  strxtest::TempDir other;
  const basq::CURI elsewhere = folder << basq::String("elsewhere");
  basq::P<CSQLiteDB> theirs =
      new CSQLiteDB(&fs, elsewhere, basq::CURI(basq::fromHostPath(other.path().string()), false), folder, 1000);
  theirs->exec("CREATE TABLE t (v INTEGER)", "creating");
  for (const char* v : rows) insert(*theirs, v);
  theirs = nullptr;
  if (beforeMove) beforeMove();
  fs.moveFileOrFolder(elsewhere, index, true);
}

TEST(SQLiteRemote, ARetiredWorkingCopyIsNeverWrittenBack) {
  strxtest::TempDir temp;
  basq::P<strxtest::CMemoryFileSystem> fs = new strxtest::CMemoryFileSystem();
  const basq::CURI folder("http://dav.example/store"), index = folder << basq::String("index");
  fs->createFolder(folder, 0777);
  const basq::CURI tempURI(basq::fromHostPath(temp.path().string()), false);
  basq::P<CSQLiteDB> old = new CSQLiteDB(fs.get(), index, tempURI, folder, 1000);
  old->exec("CREATE TABLE t (v INTEGER)", "creating");
  committed(*old, "old");
  // Another copy takes the file's place: two rows.
  putAnotherWritersIndex(*fs, folder, index, {"new 1", "new 2"}, [&] { CSQLiteDB::retireWorkingCopy(index); });
  EXPECT_EQ(count(*old), 1) << "the old connection reads what it read";
  EXPECT_EQ(codeOf([&] { committed(*old, "lost"); }), SQLITE_ABORT);
  EXPECT_EQ(queryCopy(*fs, index, temp, "SELECT count(*) FROM t"), "2\n");
  basq::P<CSQLiteDB> fresh = new CSQLiteDB(fs.get(), index, tempURI, folder, 1000, true);
  EXPECT_EQ(count(*fresh), 2);
  committed(*fresh, "new 3");
  EXPECT_EQ(queryCopy(*fs, index, temp, "SELECT count(*) FROM t"), "3\n");
  old = nullptr;
  EXPECT_EQ(queryCopy(*fs, index, temp, "SELECT count(*) FROM t"), "3\n") << "closing writes nothing back";
  // Nothing is held for a file without a copy.
  CSQLiteDB::retireWorkingCopy(folder << basq::String("none"));
}

// A writer checks its lock once its write-back's copy is up, right before
// the move: one paused right after that check, while another writer takes
// the lock over and starts, finds its copy gone with the newcomer's start
// and moves nothing over the newcomer's file; its failure is the guard's.
TEST(SQLiteRemote, AWriteBackWhoseLockIsTakenOverAfterItsCheckMovesNothing) {
  strxtest::TempDir temp;
  basq::P<strxtest::CMemoryFileSystem> fs = new strxtest::CMemoryFileSystem();
  const basq::CURI folder("http://dav.example/store"), index = folder << basq::String("index");
  fs->createFolder(folder, 0777);
  const basq::CURI tempURI(basq::fromHostPath(temp.path().string()), false);
  basq::P<CSQLiteDB> stale = new CSQLiteDB(fs.get(), index, tempURI, folder, 1000);
  stale->exec("CREATE TABLE t (v INTEGER)", "creating");
  committed(*stale, "before");
  bool takenOver = false;
  stale->setWriteBackGuard([&] {
    if (takenOver) throw basq::CLockLostError("taken over");
    takenOver = true;
    CSQLiteDB::settleWriteBackCopies(fs.get(), index);
    putAnotherWritersIndex(*fs, folder, index, {"new 1", "new 2"});
  });
  EXPECT_THROW(committed(*stale, "after"), basq::CLockLostError);
  EXPECT_EQ(queryCopy(*fs, index, temp, "SELECT count(*) FROM t"), "2\n") << "the newcomer's index stands";
  std::vector<std::string> names;
  basq::P<basq::IFolderContentsIterator> it = fs->getFolderContents(folder);
  while (it->nextItem()) names.push_back(it->getItemName().toUTF8());
  EXPECT_EQ(names, std::vector<std::string>{"index"});
}

// A newcomer's start puts a cut write-back's newest copy in place where the
// file is missing, and removes every other copy.
TEST(SQLiteRemote, ANewcomersStartSettlesTheCopiesEarlierWritersLeft) {
  strxtest::TempDir temp;
  const basq::CURI folder("http://dav.example/store"), index = folder << basq::String("index");
  const basq::CURI tempURI(basq::fromHostPath(temp.path().string()), false);
  for (const bool cut : {false, true}) {
    SCOPED_TRACE(cut ? "the file missing" : "the file there");
    basq::P<strxtest::CMemoryFileSystem> fs = new strxtest::CMemoryFileSystem();
    fs->createFolder(folder, 0777);
    putAnotherWritersIndex(*fs, folder, index, {"1"});
    for (const char* copy : {"index.new-00000002-a", "index.new-00000003-b"}) {
      putAnotherWritersIndex(*fs, folder, folder << basq::String(copy), {"1", "2"});
    }
    if (cut) fs->deleteFile(index, false);
    CSQLiteDB::settleWriteBackCopies(fs.get(), index);
    std::vector<std::string> names;
    basq::P<basq::IFolderContentsIterator> it = fs->getFolderContents(folder);
    while (it->nextItem()) names.push_back(it->getItemName().toUTF8());
    EXPECT_EQ(names, std::vector<std::string>{"index"});
    EXPECT_EQ(queryCopy(*fs, index, temp, "SELECT count(*) FROM t"), cut ? "2\n" : "1\n");
  }
}

// A file system in memory that offers versions, as a WebDAV server's ETags:
// a file's tag is its bytes' digest.
class CVersionedMemoryFileSystem : public strxtest::CMemoryFileSystem, public virtual basq::IVersionedFiles {
 public:
  basq::String getFileVersionTag(const basq::CURI& uri) override {
    if (!fileExists(uri)) return basq::String();
    return basq::toHexString(static_cast<int64_t>(std::hash<std::string>()(remoteBytes(*this, uri)) >> 1));
  }
  bool moveOverIfVersion(const basq::CURI& source, const basq::CURI& target, const basq::String& tag) override {
    ++conditionalMoves;
    if (getFileVersionTag(target) != tag) return false;
    moveFileOrFolder(source, target, true);
    return true;
  }
  int conditionalMoves = 0;
};

// Another writer replaces the file between this connection's read and its
// write-back: where the file system offers versions the write-back is
// refused (the run stops as when its lock was lost) and every later one
// too, and the other's file stays; where it offers none the write-back
// goes through as before (the storage's lock guards it there).
TEST(SQLiteRemote, AWriteBackGoesOnlyOverTheVersionReadWhereTheFileSystemOffersVersions) {
  struct Case {
    const char* what;
    bool versioned, replaced;
    const char* rowsAfter;  // in the file once the connection has committed and closed
    // The other writer makes the file after this copy found none, before
    // the copy's first write-back.
    bool beforeFirstWriteBack = false;
  };
  const Case cases[] = {
      {"versions, nobody else", true, false, "3\n"},
      {"versions, replaced by another writer", true, true, "5\n"},
      {"no versions, replaced by another writer", false, true, "3\n"},
      {"versions, made by another writer after this copy found none", true, true, "5\n", true},
      {"no versions, made by another writer after this copy found none", false, true, "5\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    strxtest::TempDir temp;
    basq::P<strxtest::CMemoryFileSystem> fs =
        c.versioned ? new CVersionedMemoryFileSystem() : new strxtest::CMemoryFileSystem();
    const basq::CURI folder("http://dav.example/store"), index = folder << basq::String("index");
    fs->createFolder(folder, 0777);
    const basq::CURI tempURI(basq::fromHostPath(temp.path().string()), false);
    EXPECT_EQ(!!basq::versionedFilesOf(fs.get(), index), c.versioned);
    basq::P<CSQLiteDB> db = new CSQLiteDB(fs.get(), index, tempURI, folder, 1000);
    const auto replaceByAnother = [&] { putAnotherWritersIndex(*fs, folder, index, {"a", "b", "c", "d", "e"}); };
    if (c.beforeFirstWriteBack) {
      replaceByAnother();
    } else {
      db->exec("CREATE TABLE t (v INTEGER)", "creating");
      committed(*db, "1");
      committed(*db, "2");  // over its own write-back
      if (c.replaced) replaceByAnother();
    }
    const bool refused = (c.versioned || c.beforeFirstWriteBack) && c.replaced;
    bool lost = false;
    try {
      if (c.beforeFirstWriteBack) db->exec("CREATE TABLE t (v INTEGER)", "creating");
      committed(*db, "3");
    } catch (const basq::CLockLostError& e) {
      lost = true;
      EXPECT_NE(
          e.getMessage().find(c.beforeFirstWriteBack ? "made on its storage by another writer after this run found none"
                                                     : "replaced on its storage by another writer"),
          basq::String::npos)
          << e.getMessage().toUTF8();
    }
    EXPECT_EQ(lost, refused);
    if (refused) {
      EXPECT_THROW(committed(*db, "4"), basq::CLockLostError) << "refused from then on";
    }
    db = nullptr;
    EXPECT_EQ(queryCopy(*fs, index, temp, "SELECT count(*) FROM t"), c.rowsAfter);
    if (c.versioned && !c.beforeFirstWriteBack) {
      EXPECT_GE(static_cast<CVersionedMemoryFileSystem*>(fs.get())->conditionalMoves, 2);
    }
    // Beside the file nothing is left: the refused copy went too.
    std::vector<std::string> names;
    for (basq::P<basq::IFolderContentsIterator> it = fs->getFolderContents(folder); it->nextItem();)
      names.push_back(it->getItemName().toUTF8());
    EXPECT_EQ(names, std::vector<std::string>{"index"});
  }
}

// A copy that found no file, whose first write-back was reported failed
// though its move was done (the answer lost): the file there next is its
// own, and the next write-back goes over it; another writer's is refused.
TEST(SQLiteRemote, AFirstWriteBackReportedFailedThoughItsMoveWasDoneIsTheCopysOwn) {
  class CMoveDoneThenFailed : public CVersionedMemoryFileSystem {
   public:
    void moveFileOrFolder(const basq::CURI& from, const basq::CURI& to, bool overwrite) override {
      CVersionedMemoryFileSystem::moveFileOrFolder(from, to, overwrite);
      if (failNext) {
        failNext = false;
        throw basq::CError("the answer to the move was lost");
      }
    }
    bool failNext = false;
  };
  for (const bool theirsBetween : {false, true}) {
    SCOPED_TRACE(theirsBetween ? "another writer's file in its place since" : "nobody else");
    strxtest::TempDir temp;
    basq::P<CMoveDoneThenFailed> fs = new CMoveDoneThenFailed();
    const basq::CURI folder("http://dav.example/store"), index = folder << basq::String("index");
    fs->createFolder(folder, 0777);
    const basq::CURI tempURI(basq::fromHostPath(temp.path().string()), false);
    basq::P<CSQLiteDB> db = new CSQLiteDB(fs.get(), index, tempURI, folder, 1000);
    fs->failNext = true;
    EXPECT_THROW(db->exec("CREATE TABLE t (v INTEGER)", "creating"), basq::CError);
    ASSERT_TRUE(fs->fileExists(index)) << "the move was done";
    if (theirsBetween) {
      putAnotherWritersIndex(*fs, folder, index, {"a", "b", "c"});
      EXPECT_THROW(committed(*db, "1"), basq::CLockLostError);
    } else {
      committed(*db, "1");
      committed(*db, "2");
    }
    db = nullptr;
    EXPECT_EQ(queryCopy(*fs, index, temp, "SELECT count(*) FROM t"), theirsBetween ? "3\n" : "2\n");
  }
}

// The working copies of a killed process, and their journals, go when the
// next copy is made in their folder; copies that a living process holds
// stay, and earlier versions' copies (which held no lock) go once a day old.
TEST(SQLiteRemote, CopiesLeftByKilledProcessesGoWhenTheNextIsMade) {
  namespace fs = std::filesystem;
  strxtest::TempDir temp;
  basq::P<strxtest::CMemoryFileSystem> files = new strxtest::CMemoryFileSystem();
  const basq::CURI folder("http://dav.example/store");
  files->createFolder(folder, 0777);
  const basq::CURI tempURI(basq::fromHostPath(temp.path().string()), false);
  auto copies = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(temp.path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  basq::P<CSQLiteDB> held = new CSQLiteDB(files.get(), folder << basq::String("held"), tempURI, folder, 1000);
  held->exec("CREATE TABLE t (v INTEGER)", "creating");
  const std::vector<std::string> heldOnly = copies();
  ASSERT_EQ(heldOnly.size(), 1u);

  // A process killed in the middle of a transaction leaves its copy and journal.
  const pid_t child = ::fork();
  if (child == 0) {
    CSQLiteDB db(files.get(), folder << basq::String("index"), tempURI, folder, 1000);
    db.exec("CREATE TABLE t (v INTEGER)", "creating");
    db.begin();
    db.exec("INSERT INTO t VALUES (1)", "inserting");
    ::raise(SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_EQ(copies().size(), 3u) << "the killed process's copy and its journal";
  strxtest::writeFile((temp.path() / "tbla-1234-index").string(), "an earlier version's copy, two days old");
  fs::last_write_time(temp.path() / "tbla-1234-index", fs::file_time_type::clock::now() - std::chrono::hours(48));
  strxtest::writeFile((temp.path() / "tbla-5678-index").string(), "an earlier version's copy, maybe in use");

  basq::P<CSQLiteDB> next = new CSQLiteDB(files.get(), folder << basq::String("next"), tempURI, folder, 1000);
  next->exec("CREATE TABLE t (v INTEGER)", "creating");
  std::vector<std::string> left = copies();
  ASSERT_EQ(left.size(), 3u) << ::testing::PrintToString(left);
  EXPECT_TRUE(std::find(left.begin(), left.end(), heldOnly[0]) != left.end());
  EXPECT_TRUE(std::find(left.begin(), left.end(), "tbla-5678-index") != left.end());
  // The copy in use still works: its commits reach the file system.
  held->exec("INSERT INTO t VALUES (7)", "inserting");
  held = nullptr;
  next = nullptr;
  EXPECT_EQ(copies(), std::vector<std::string>{"tbla-5678-index"});
  basq::P<CSQLiteDB> again = new CSQLiteDB(files.get(), folder << basq::String("held"), tempURI, folder, 1000, true);
  EXPECT_EQ(count(*again), 1);
}

// A remote file system kept in a host folder, so that what a killed
// process wrote stays; its overwriting move deletes the destination, then
// moves, in two steps as Google Drive's and Dropbox's do.
class CTwoStepRemote : public strxtest::CForwardingFileSystem {
 public:
  explicit CTwoStepRemote(const std::string& root)
      : CForwardingFileSystem(basq::CFileSystem::getDefault().get()), m_root(root) {}
  // Called before the move, and between the two steps of an overwriting one.
  std::function<void()> beforeMove, betweenSteps;

  basq::CURI host(const basq::CURI& uri) const {
    return basq::CURI(basq::fromHostPath(m_root + uri.getPath().toUTF8()), false);
  }
  basq::P<basq::IIOStream> createStream(const basq::CURI& uri, basq::IIOStream::Access access,
                                        basq::TFlags<basq::IIOStream::Flags> flags) override {
    return getTarget()->createStream(host(uri), access, flags);
  }
  basq::P<basq::IFolderContentsIterator> getFolderContents(const basq::CURI& uri) override {
    return getTarget()->getFolderContents(host(uri));
  }
  void deleteFile(const basq::CURI& uri, bool ignoreNotFound) override {
    getTarget()->deleteFile(host(uri), ignoreNotFound);
  }
  void moveFileOrFolder(const basq::CURI& from, const basq::CURI& to, bool overwrite) override {
    if (beforeMove) beforeMove();
    if (overwrite && getTarget()->fileExists(host(to))) {
      getTarget()->deleteFile(host(to), false);
      if (betweenSteps) betweenSteps();
    }
    getTarget()->moveFileOrFolder(host(from), host(to), false);
  }

 private:
  std::string m_root;
};

// A process killed in a write-back leaves the old state or the new one,
// never no database: killed after its copy went up, the old; killed
// between the two steps of its move, the new one, which the next open puts
// in place, also where an earlier process left a copy of a higher change
// counter (its moves failed while it went on committing). The next
// write-back removes what the killed ones left.
TEST(SQLiteRemote, AWriteBackKilledAnywhereLeavesTheOldOrTheNewState) {
  struct Case {
    const char* moment;
    bool betweenSteps;
    bool staleCopyLeft;
    int64_t rows;
  };
  for (const Case& c : {Case{"before the move", false, false, 1}, Case{"between the move's steps", true, false, 2},
                        Case{"before the move, a stale copy left", false, true, 1},
                        Case{"between the move's steps, a stale copy left", true, true, 2}}) {
    SCOPED_TRACE(c.moment);
    strxtest::TempDir remote, temp;
    std::filesystem::create_directories(remote.path() / "store");
    basq::P<CTwoStepRemote> files = new CTwoStepRemote(remote.path().string());
    const basq::CURI folder("http://dav.example/store"), index = folder << basq::String("index");
    const basq::CURI tempURI(basq::fromHostPath(temp.path().string()), false);
    {
      CSQLiteDB db(files.get(), index, tempURI, folder, 1000);
      db.exec("CREATE TABLE t (v INTEGER)", "creating");
      db.exec("INSERT INTO t VALUES (1)", "inserting");
    }
    if (c.staleCopyLeft)
      std::filesystem::copy_file(remote.path() / "store/index", remote.path() / "store/index.new-000000f0-1");
    const strxtest::CrashOutcome outcome = strxtest::crashDuring([&] {
      CSQLiteDB db(files.get(), index, tempURI, folder, 1000);
      const auto hang = [] {
        strxtest::crashPointReached();
        for (;;) ::pause();
      };
      (c.betweenSteps ? files->betweenSteps : files->beforeMove) = hang;
      db.exec("INSERT INTO t VALUES (2)", "inserting");
    });
    ASSERT_TRUE(outcome.killed);
    ASSERT_EQ(std::filesystem::exists(remote.path() / "store/index"), !c.betweenSteps);
    {
      basq::P<CSQLiteDB> again = new CSQLiteDB(files.get(), index, tempURI, folder, 1000, true);
      EXPECT_EQ(count(*again), c.rows);
      again->exec("INSERT INTO t VALUES (3)", "inserting");
    }
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(remote.path() / "store"))
      names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"index"});
    EXPECT_EQ(queryCopy(*files, index, temp, "SELECT count(*) FROM t"), std::to_string(c.rows + 1) + "\n");
  }
}

}  // namespace
