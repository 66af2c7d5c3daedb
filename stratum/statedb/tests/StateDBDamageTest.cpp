/*
 * Damages the state database's file, fills its disk and locks it, then checks which error comes
 * out and what is left in the file. Corruption is made by overwriting bytes once the database is
 * closed, the full disk by a fault-injecting SQLite VFS switched through globals, and the lock by
 * a second process. Errors are compared by domain, code and properties as well as by type. In the
 * full-disk test the connection is closed before the tables are read, so the counts show what was
 * really committed.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "StateDBTestHelpers.h"
#include "basq/Error.h"
#include "strx/EngineErrors.h"
#include "strx/ErrorConversions.h"
#include "strxtest/FaultVFS.h"
#include "strxtest/ServerProcess.h"
#include "strxtest/WaitFor.h"

namespace strx {
namespace {

using basq::String;

// Path IDs run from from to from + count - 1, and no path rows are made for them, which is why
// pathIDs can be expected to stay empty later.
void fill(CBackupStateDB& db, int from, int count) {
  CFolderIndexMetaInfo m;
  m.setType(basq::IFileInfoBase::typeFile);
  m.setSize(123);
  for (int i = from; i < from + count; ++i) db.storeItemInfo(i, &m);
}

// The error of opening the database and reading it, marked as the run
// driver marks it.
basq::P<basq::CError> errorOfUse(const std::string& path) {
  // The open stands inside the try because damage may show there or only when a page is read;
  // loading each item reaches the pages that hold the data. A null result means that nothing
  // failed.
  try {
    CBackupStateDB db(String(path), 1000, 10000);
    basq::TArray<int64_t> ids;
    db.loadAllItemInfoPathIDs(ids);
    CFolderIndexMetaInfo m;
    for (int64_t id : ids) db.loadItemInfo(id, m);
    db.getNeedRebuild();
  } catch (basq::CError& e) {
    setSpecialBackupErrorProps(e, String(path));
    // The caught error ends with this handler, so the caller gets a clone.
    return e.clone();
  }
  return nullptr;
}

TEST(StateDBDamage, ADamagedDatabaseIsMarkedAsLostState) {
  // In SQLite's numbering 26 is SQLITE_NOTADB and 11 is SQLITE_CORRUPT. The code also selects the
  // kind of damage below.
  struct Case {
    const char* name;
    int64_t code;
  } cases[] = {{"garbage header", 26}, {"overwritten pages", 11}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    strxtest::StateDBFixture fx;
    {
      auto db = fx.open();
      fill(*db, 1, 2000);
    }
    std::fstream f(fx.path, std::ios::in | std::ios::out | std::ios::binary);
    const std::string garbage(4096, '\x5a');
    if (c.code == 26) {
      f.seekp(0);
      // SQLite's file header is the first 100 bytes, so this alone makes the file no database.
      f.write(garbage.data(), 100);
    } else {
      // Every page after the first (the schema) overwritten.
      for (std::streamoff page = 1; page < 40; ++page) {
        // The offsets run from 4096 to 39 × 4096 = 159744. The first 4096 bytes stay intact, so
        // the file still passes as a database and the damage is found when it is read.
        f.seekp(page * 4096);
        f.write(garbage.data(), 4096);
      }
    }
    f.close();
    basq::P<basq::CError> e = errorOfUse(fx.path);
    ASSERT_FALSE(e.isNull());
    EXPECT_EQ(e->getDomain(), String("sqlite"));
    EXPECT_EQ(e->getCode(), c.code) << e->getMessage().toUTF8();
    EXPECT_EQ(e->getProp("dbPath"), String(fx.path));
    EXPECT_EQ(e->getProp("permanentState"), String("1"));
  }
}

TEST(StateDBDamage, NothingIsWrittenAfterSQLiteEndsTheRunTransaction) {
  // The URI below names this VFS, so it must be registered before the open.
  tabulatest::registerFaultVFS();
  strxtest::StateDBFixture fx;
  const String uri = String("file:" + fx.path + "?vfs=faulty");
  basq::P<CBackupStateDB> db(new CBackupStateDB(uri, 1000, 10000));
  // The last checkpoint.
  db->begin();
  fill(*db, 1, 10);
  db->commit();
  // The run's next transaction, until the disk is full.
  db->begin();
  fill(*db, 100, 10);
  tabulatest::g_failWriteCode = SQLITE_FULL;
  tabulatest::g_failWrites = true;
  try {
    // SQLite may keep changed pages in its cache for a while, so the failure can come many
    // statements after the switch; these loops give it enough to write.
    fill(*db, 1000, 3000);
    basq::TArray<CBackupStateDB::StreamInfo> streams;
    for (int i = 0; i < 200; ++i) db->storeStreamInfos(5000 + i, streams);
    ADD_FAILURE() << "the full disk went unnoticed";
  } catch (const CInterruptingError&) {
    ADD_FAILURE() << "the failing statement itself must fail as the database's error";
  } catch (const basq::CError& e) {
    EXPECT_EQ(e.getDomain(), String("sqlite"));
    EXPECT_EQ(e.getCode(), SQLITE_FULL);
  }
  // From here the disk works again, so a refusal below comes from the database object's own state
  // and not from the VFS.
  tabulatest::g_failWrites = false;
  tabulatest::g_failWriteCode = SQLITE_IOERR_WRITE;
  // Every later statement would run outside any transaction: refused.
  CFolderIndexMetaInfo m;
  const std::function<void()> laterWrites[] = {
      [&] { db->storeItemInfo(9999, &m); },
      [&] { db->setNeedRebuild(true); },
      [&] { db->getPathID(CBackupPath(u"C:\\late")); },
      [&] { db->newNodeID(); },
  };
  for (const auto& write : laterWrites) {
    try {
      write();
      ADD_FAILURE() << "a statement ran";
    } catch (const CInterruptingError& e) {
      EXPECT_EQ(e.getDomain(), String("stateDB"));
      EXPECT_EQ(e.getCode(), 3);
      // The user learns why: the disk is full.
      EXPECT_NE(e.getMessage().toLower().find(u"full"), String::npos) << e.getMessage().toUTF8();
      EXPECT_FALSE(e.getProp("cause").isEmpty());
    }
  }
  db = nullptr;
  // Items 1 to 10 were committed. Items 100 to 109 belonged to the transaction that SQLite ended
  // and went with it, and 9999 was refused.
  EXPECT_EQ(fx.sqlite("select count(*), min(pathID), max(pathID) from itemInfo"), "10|1|10\n");
  EXPECT_EQ(fx.sqliteNumber("select count(*) from pathIDs"), 0);
  EXPECT_EQ(fx.sqliteNumber("select value from counters where name='needRebuild'"), 0);
}

TEST(StateDBDamage, ALockedDatabaseAnswersBusyToTheStaticCheck) {
  strxtest::StateDBFixture fx;
  {
    auto db = fx.open();
    basq::TBuffer<unsigned char> blob(reinterpret_cast<const unsigned char*>("x"), 1);
    db->storeBlob(u"backuperState", &blob);
  }
  // A second process holds the database exclusively until it is stopped;
  // its first line says it has the lock.
  int code = 0;
  {
    // isolation_level=None keeps Python's module from managing transactions itself, and flush
    // sends the line at once although the output is not a terminal.
    strxtest::ServerProcess holder({"python3", "-c",
                                    "import sqlite3, sys, time\n"
                                    "db = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
                                    "db.execute('BEGIN EXCLUSIVE')\n"
                                    "print('locked', flush=True)\n"
                                    "time.sleep(600)\n",
                                    fx.path});
    ASSERT_EQ(holder.firstLine(), "locked");
    try {
      CBackupStateDB::blobExistsInDB(String(fx.path), u"backuperState", 0);
    } catch (const basq::CError& e) {
      EXPECT_EQ(e.getDomain(), String("sqlite"));
      code = static_cast<int>(e.getCode());
    }
  }
  // 5 is SQLITE_BUSY. If the check had returned an answer instead of throwing, code would still be
  // 0 and fail here.
  EXPECT_EQ(code, 5);
  // The holder is stopped; its lock goes a little later.
  bool found = false;
  std::string last;
  EXPECT_TRUE(strxtest::waitFor(
      "a check that answers once the lock is gone",
      [&] {
        try {
          // Either answer ends the waiting, and only an error asks for another try; whether the
          // blob was found is judged afterwards.
          found = CBackupStateDB::blobExistsInDB(String(fx.path), u"backuperState", 0);
          return true;
        } catch (const basq::CError& e) {
          last = e.what();
          return false;
        }
      },
      [&] { return "the check's error: " + last; }));
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace strx
