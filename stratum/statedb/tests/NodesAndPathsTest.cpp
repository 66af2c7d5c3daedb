#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "StateDBTestHelpers.h"
#include "basq/Error.h"
#include "basq/Log.h"
#include "basq/Path.h"
#include "strx/BackupFileSystem.h"
#include "strx/BackupRunManager.h"
#include "strx/NodeIDManager.h"
#include "tabula/SQLiteTransaction.h"

namespace strx {
namespace {

using basq::String;

TEST(BackupPathDatabase, PathsBecomeRowsTopDownAndComeBack) {
  strxtest::StateDBFixture fx;
  auto db = fx.open();
  const CBackupPath deep(u"C:\\Users\\ann\\docs\\a.txt");
  const int64_t id = db->getPathID(deep);
  EXPECT_EQ(fx.sqlite("select id, parentID, name from pathIDs order by id"),
            "1|-1|C:\\\n2|1|Users\n3|2|ann\n4|3|docs\n5|4|a.txt\n");
  EXPECT_EQ(db->getPathID(deep), id);
  const int64_t sibling = db->getPathID(CBackupPath(u"C:\\Users\\ann\\b"));
  EXPECT_EQ(fx.sqliteNumber("select count(*) from pathIDs"), 6);
  EXPECT_EQ(db->getPathFromID(id).getPath(), deep.getPath());
  EXPECT_EQ(db->getPathFromID(sibling).getPath(), String(u"C:\\Users\\ann\\b"));
  const CBackupPath posix(u"|:p|/srv/data");
  EXPECT_EQ(db->getPathFromID(db->getPathID(posix)).getPath().toUTF8(), posix.getPath().toUTF8())
      << fx.sqlite("select id, parentID, name from pathIDs where id > 6");
  EXPECT_EQ(db->getPathFromID(db->getPathID(posix)).getPathType().getTypeID(), 2);

  basq::TArray<int64_t> children;
  db->getPathChildIDs(children, 3);
  EXPECT_EQ(children.size(), 2u);

  // A name taken for new finds the row that is there, or makes the row a
  // lookup then finds.
  const int64_t rows = fx.sqliteNumber("select count(*) from pathIDs");
  EXPECT_EQ(db->getNewPathID(3, u"b"), sibling);
  EXPECT_EQ(fx.sqliteNumber("select count(*) from pathIDs"), rows);
  const int64_t made = db->getNewPathID(3, u"c");
  EXPECT_EQ(db->getPathID(CBackupPath(u"C:\\Users\\ann\\c")), made);
  EXPECT_EQ(db->getNewPathID(3, u"c"), made);
  EXPECT_EQ(fx.sqliteNumber("select count(*) from pathIDs"), rows + 1);

  // Rows that a rollback took are made again, not remembered.
  {
    tbla::CSQLiteTransaction transaction(db.get());
    const int64_t gone = db->getPathID(CBackupPath(u"C:\\Temp\\x\\y"));
    EXPECT_EQ(db->getPathID(CBackupPath(u"C:\\Temp\\x\\y")), gone);
    transaction.rollback();
  }
  const int64_t remade = db->getPathID(CBackupPath(u"C:\\Temp\\x\\y"));
  EXPECT_EQ(db->getPathFromID(remade).getPath(), String(u"C:\\Temp\\x\\y"));
  EXPECT_EQ(fx.sqliteNumber("select count(*) from pathIDs where name in ('Temp', 'x', 'y')"), 3);

  struct Case {
    const char* name;
    const char* damage;
  } cases[] = {
      {"a missing row", "delete from pathIDs where id=2"},
      {"a row that is its own ancestor", "update pathIDs set parentID=3 where id=2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    strxtest::StateDBFixture broken;
    auto b = broken.open();
    const int64_t leaf = b->getPathID(deep);
    broken.sqlite(c.damage);
    try {
      b->getPathFromID(leaf);
      ADD_FAILURE() << "a path was made";
    } catch (const basq::CError& e) {
      EXPECT_EQ(e.getDomain(), String("pathDB"));
      EXPECT_EQ(e.getCode(), 1);
      EXPECT_EQ(e.getProp("dbPath"), String(broken.path));
    }
  }
}

// A folder's children by name, in one statement, while there are no more
// than asked for.
TEST(BackupPathDatabase, AFoldersChildrenComeByNameUpToALimit) {
  strxtest::StateDBFixture fx;
  auto db = fx.open();
  const int64_t folder = db->getPathID(CBackupPath(u"C:\\f"));
  const int64_t other = db->getPathID(CBackupPath(u"C:\\g"));
  std::map<String, int64_t> expected;
  for (const char* name : {"a", "B", "b", "c d"}) expected[String(name)] = db->getPathID(folder, String(name));
  db->getPathID(other, u"a");
  struct Case {
    size_t maxCount;
    bool complete;
  } cases[] = {{4, true}, {100, true}, {3, false}, {0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.maxCount);
    std::map<String, int64_t> children;
    EXPECT_EQ(db->getPathChildren(children, folder, c.maxCount), c.complete);
    EXPECT_EQ(children, (c.complete ? expected : std::map<String, int64_t>()));
  }
  std::map<String, int64_t> none;
  EXPECT_TRUE(db->getPathChildren(none, expected[u"a"], 10));
  EXPECT_TRUE(none.empty());
  // A name asked again finds its row; a new one gets a row of its own.
  EXPECT_EQ(db->getNewPathID(folder, u"b"), expected[u"b"]);
  EXPECT_EQ(db->getPathID(folder, u"c d"), expected[u"c d"]);
  const int64_t fresh = db->getPathID(folder, u"e");
  EXPECT_EQ(fx.sqliteNumber("select count(*) from pathIDs where parentID=" + std::to_string(folder)), 5);
  EXPECT_EQ(db->getNewPathID(folder, u"e"), fresh);
}

// Its connection leaves SQLite's mutex to the object, which one thread at a
// time uses: debug builds refuse an operation begun while another thread is
// inside one, and let the thread inside nest its own.
TEST(BackupPathDatabase, ASecondThreadInsideAtOnceIsRefused) {
#ifdef NDEBUG
  GTEST_SKIP() << "checked in debug builds";
#else
  struct CProbe : CBackupPathDatabase {
    using CBackupPathDatabase::CBackupPathDatabase;
    void inside(const std::function<void()>& f) {
      guarded([&] { f(); });
    }
  };
  basq::P<CProbe> db(new CProbe(u":memory:", 1000));
  std::promise<void> entered, leave;
  std::shared_future<void> left = leave.get_future().share();
  int64_t nested = -1;
  std::thread other([&] {
    db->inside([&] {
      nested = db->getPathID(CBackupPath(u"C:\\nested"));
      entered.set_value();
      left.wait_for(std::chrono::seconds(60));
    });
  });
  const bool inside = entered.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  if (inside) {
    try {
      db->getPathID(CBackupPath(u"C:\\a"));
      ADD_FAILURE() << "an operation ran while another thread was inside one";
    } catch (const basq::CError& e) {
      EXPECT_EQ(e.getMessage(), String(u"Internal error: a path database was used by two threads at once."));
    }
  }
  leave.set_value();
  other.join();
  ASSERT_TRUE(inside) << "waited for the other thread's operation to begin";
  EXPECT_GT(nested, 0);
  EXPECT_GT(db->getPathID(CBackupPath(u"C:\\a")), nested);
#endif
}

TEST(BackupRunManager, NodesBackedUpInThisRun) {
  strxtest::StateDBFixture fx;
  auto db = fx.open();
  CBackupRunManager earlier(db.get(), 4);
  earlier.onNodeSuccessfullyBackedUp(10, 100);
  CBackupRunManager run(db.get(), 5);
  int64_t path = 0;
  EXPECT_FALSE(run.wasNodeSuccessfullyBackedUp(11, &path));  // never recorded
  EXPECT_EQ(path, -1);
  EXPECT_FALSE(run.wasNodeSuccessfullyBackedUp(10, &path));  // another run
  EXPECT_EQ(path, 100);
  // The run's first path of the node stays its path; one by no known path
  // (a legacy import) takes the first path known.
  run.onNodeSuccessfullyBackedUp(10, 101);
  run.onNodeSuccessfullyBackedUp(10, 102);
  EXPECT_TRUE(run.wasNodeSuccessfullyBackedUp(10, &path));
  EXPECT_EQ(path, 101);
  db->setNodeLastBackupRunID(12, 5, -1);
  run.onNodeSuccessfullyBackedUp(12, 120);
  run.onNodeSuccessfullyBackedUp(12, 121);
  EXPECT_TRUE(run.wasNodeSuccessfullyBackedUp(12, &path));
  EXPECT_EQ(path, 120);
  CBackupRunManager copy(run);
  EXPECT_TRUE(copy.wasNodeSuccessfullyBackedUp(10, nullptr));
  EXPECT_EQ(db->getNodeLastBackupRunID(99, &path), -1);
  EXPECT_EQ(path, -1);
}

// The machine's files, with access refused to chosen paths.
class CRefusingFileSystem : public CBackupFileSystem {
 public:
  CRefusingFileSystem() : CBackupFileSystem(nullptr, nullptr) {}
  std::set<String> refused;
  void tryGetFileIDs(const CBackupPath& path, bool follow, int64_t& volumeID, int64_t& fileID) override {
    if (refused.count(path.getPath()))
      throw basq::CFileSystemError(basq::CFileSystemError::accessDenied, "Permission denied (EACCES)",
                                   basq::CProps{{"path", path.getPath()}});
    CBackupFileSystem::tryGetFileIDs(path, follow, volumeID, fileID);
  }
};

struct NodeFixture {
  strxtest::StateDBFixture fx;
  basq::P<CBackupStateDB> db = fx.open();
  basq::P<CRefusingFileSystem> fs{new CRefusingFileSystem()};
  basq::P<CVolumeIDManager> volumes{new CVolumeIDManager(fs.get())};
  basq::P<CNodeIDManager> nodes{new CNodeIDManager(db.get(), fs.get(), volumes.get(), CWindowsFilePath())};

  std::string host(const std::string& name) const { return fx.dir.file(name); }
  CBackupPath path(const std::string& name) const { return CBackupPath(basq::fromHostPath(host(name)).toString()); }
  void make(const std::string& name) { strxtest::writeFile(host(name), name); }
  void shell(const std::string& command) {
    EXPECT_EQ(strxtest::runTool("cd " + strxtest::shellQuote(fx.dir.path().string()) + " && " + command).exitCode, 0);
  }

  struct Result {
    int64_t nodeID;
    int64_t hardLinkedPathID;
    int64_t pathID;
  };
  // The node of a file as the folder backup manager asks for it.
  Result assign(const std::string& name, bool hadError = false) {
    const CBackupPath p = path(name);
    int64_t volume = -1, file = -1;
    fs->tryGetFileIDs(p, false, volume, file);
    const int64_t pathID = db->getPathID(p);
    Result r{0, 0, pathID};
    r.nodeID = nodes->assignBackupNodeID(volumes->getPersistentVolumeID(volume, p, false), file, p, pathID,
                                         r.hardLinkedPathID, hadError);
    return r;
  }
  int64_t points() const { return fx.sqliteNumber("select count(*) from nodePoints"); }
};

// The database is back at its checkpoint after a kill; node IDs it handed
// out since then are handed out again unless the resumed run moves them on,
// as the killed session may have stored entries with them.
TEST(BackupStateDB, NodeIDsMovedAboveAFloorAreNotHandedOutAgainAfterARollback) {
  strxtest::StateDBFixture fx;
  auto db = fx.open();
  db->begin();
  const int64_t first = db->newNodeID();
  db->commit();
  db->begin();
  const int64_t killed = db->newNodeID();
  EXPECT_EQ(killed, first + 1);
  db->rollback();
  db->begin();
  EXPECT_EQ(db->newNodeID(), killed) << "the rolled back ID is handed out again";
  db->rollback();
  db->begin();
  db->moveNewNodeIDsAbove(killed + 1000);
  EXPECT_EQ(db->newNodeID(), killed + 1001);
  // A floor below the highest changes nothing.
  db->moveNewNodeIDsAbove(killed);
  EXPECT_EQ(db->newNodeID(), killed + 1002);
  db->commit();
}

TEST(NodeIDManager, HardLinkedPathsShareANode) {
  NodeFixture n;
  n.make("a");
  n.make("other");
  auto a = n.assign("a");
  EXPECT_GT(a.nodeID, 0);
  EXPECT_EQ(a.hardLinkedPathID, -1);
  EXPECT_NE(n.assign("other").nodeID, a.nodeID);

  n.shell("ln a b");
  auto b = n.assign("b");
  EXPECT_EQ(b.nodeID, a.nodeID);
  EXPECT_EQ(b.hardLinkedPathID, a.pathID);
  // Backed up again, a keeps its own node and shares nothing.
  auto again = n.assign("a");
  EXPECT_EQ(again.nodeID, a.nodeID);
  EXPECT_EQ(again.hardLinkedPathID, b.pathID);  // b still leads to the file
  EXPECT_EQ(n.fx.sqlite("select nodeID, hardLinkedPathID from nodePoints where pathID=" + std::to_string(b.pathID)),
            std::to_string(a.nodeID) + "|" + std::to_string(a.pathID) + "\n");

  // With an error in this run the item gets a node of its own.
  auto failed = n.assign("b", true);
  EXPECT_NE(failed.nodeID, a.nodeID);
  EXPECT_EQ(failed.hardLinkedPathID, -1);
}

// A path whose point stands as the run finds it writes nothing; one whose
// point changes (a second name of its file appears, or the run fails on
// it) is written.
TEST(NodeIDManager, OnlyAPointThatChangesIsWritten) {
  NodeFixture n;
  n.make("a");
  const auto changes = [&] { return sqlite3_total_changes(n.db->getHandle()); };
  const auto pointOf = [&](int64_t pathID) {
    return n.fx.sqlite("select nodeID, hardLinkedPathID from nodePoints where pathID=" + std::to_string(pathID));
  };
  const auto a = n.assign("a");
  int before = changes();
  const auto same = n.assign("a");
  EXPECT_EQ(same.nodeID, a.nodeID);
  EXPECT_EQ(changes(), before) << "an unchanged point was written again";

  n.shell("ln a b");
  const auto b = n.assign("b");
  before = changes();
  // a's point now names b, which leads to the same file.
  const auto linked = n.assign("a");
  EXPECT_EQ(linked.hardLinkedPathID, b.pathID);
  EXPECT_GT(changes(), before);
  EXPECT_EQ(pointOf(a.pathID), std::to_string(a.nodeID) + "|" + std::to_string(b.pathID) + "\n");
  before = changes();
  n.assign("a");
  EXPECT_EQ(changes(), before);

  // A failed item gets a node of its own, and its point says so.
  const auto failed = n.assign("a", true);
  EXPECT_NE(failed.nodeID, a.nodeID);
  EXPECT_EQ(pointOf(a.pathID), std::to_string(failed.nodeID) + "|-1\n");
}

TEST(NodeIDManager, StalePointsGoAndUnreachableOnesStay) {
  NodeFixture n;
  n.make("a");
  n.shell("ln a b");
  auto a = n.assign("a");
  auto b = n.assign("b");
  ASSERT_EQ(b.hardLinkedPathID, a.pathID);

  // a is made anew: another file, so its point no longer holds for b.
  n.shell("rm a && echo new > a");
  auto b2 = n.assign("b");
  EXPECT_EQ(b2.hardLinkedPathID, -1);
  EXPECT_NE(b2.nodeID, a.nodeID);
  EXPECT_EQ(n.fx.sqliteNumber("select count(*) from nodePoints where pathID=" + std::to_string(a.pathID)), 0);

  // An older path refused for access keeps its point.
  n.shell("ln b c");
  auto c = n.assign("c");
  ASSERT_EQ(c.hardLinkedPathID, b.pathID);
  n.fs->refused.insert(n.path("b").getPath());
  basq::CLogCapture logs;
  auto c2 = n.assign("c");
  EXPECT_TRUE(logs.contains("Not a 'not found' error. Leaving entry in DB."));
  EXPECT_EQ(n.fx.sqliteNumber("select count(*) from nodePoints where pathID=" + std::to_string(b.pathID)), 1);
  EXPECT_EQ(c2.hardLinkedPathID, -1);  // a refused path is not shared either
  n.fs->refused.clear();

  // An older path that is gone, while the item itself is there: removed.
  n.shell("rm b");
  logs.clear();
  n.assign("c");
  EXPECT_TRUE(logs.contains("The previously backed up object was deleted. Removing the node entry from the DB."));
  EXPECT_EQ(n.fx.sqliteNumber("select count(*) from nodePoints where pathID=" + std::to_string(b.pathID)), 0);
}

TEST(NodeIDManager, RefusesFilesWithoutIdentity) {
  NodeFixture n;
  int64_t linked = 0;
  const CBackupPath p(u"C:\\x");
  try {
    n.nodes->assignBackupNodeID(1, -1, p, 1, linked, false);
    FAIL();
  } catch (const basq::CError& e) {
    EXPECT_TRUE(e.getMessage().contains(String("called with fileID=-1")));
    EXPECT_EQ(e.getProp("path"), String(u"C:\\x"));
  }
  try {
    n.nodes->assignBackupNodeID(-1, 5, p, 1, linked, false);
    FAIL();
  } catch (const basq::CError& e) {
    EXPECT_TRUE(e.getMessage().contains(String("called with persVolumeID=-1")));
  }
  EXPECT_EQ(n.points(), 0);
}

}  // namespace
}  // namespace strx
