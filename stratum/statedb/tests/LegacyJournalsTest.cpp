/*
 * Checks the journal code against a Python script that writes and reads the same files, so that an
 * error made alike in the C++ reader and writer would still show. The first test feeds good and
 * damaged journals to the run manager, the second covers its writing, import and older state
 * format. The third covers loading, exporting and assigning nodes. Each JournalFixture brings its
 * own journal and database.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "StateDBTestHelpers.h"
#include "basq/Error.h"
#include "basq/Files.h"
#include "basq/Path.h"
#include "strx/BackupFileSystem.h"
#include "strx/BackupRunManager.h"
#include "strx/EngineErrors.h"
#include "strx/LegacyStateFiles.h"
#include "strx/NodeIDManager.h"
#include "tabula/SQLiteTransaction.h"

namespace strx {
namespace {

// The order of the members matters: host is built from the folder in fx, and path from host.
struct JournalFixture {
  strxtest::StateDBFixture fx;
  std::string host = fx.dir.file("journal");
  CWindowsFilePath path{basq::fromHostPath(host)};

  CWindowsFilePath write(const std::string& name) {
    strxtest::ToolResult r =
        strxtest::runTool("python3 statedb/tests/journals.py write " + name + " " + strxtest::shellQuote(host));
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and this
    // function must return a path.
    EXPECT_EQ(r.exitCode, 0) << name;
    return path;
  }
  std::string read(const char* kind) {
    return strxtest::runTool("python3 statedb/tests/journals.py read " + std::string(kind) + " " +
                             strxtest::shellQuote(host))
        .out;
  }
};

// Collects the keys in a set, so that comparisons do not depend on the order of the map.
std::set<int64_t> nodesOf(const CLegacyBackupRunManager& m) {
  std::set<int64_t> s;
  for (const auto& e : m.getSuccessfulBackupMap()) s.insert(e.first);
  return s;
}

TEST(LegacyJournals, RunManagerJournalsWrittenByPython) {
  struct Case {
    const char* name;
    std::set<int64_t> nodes;
    // Selects which of the three outcomes below is right for the case. The nodes are compared only
    // when construction succeeds.
    int error;  // 0 none, 1 version, 2 damaged
  } cases[] = {
      {"run-good", {-1, 1, 2, 3, 7}, 0},
      {"run-version-only", {}, 0},
      {"run-empty-chunk", {5}, 0},
      {"run-bad-crc", {}, 2},
      {"run-cut", {}, 2},
      {"run-cut-checksum", {}, 2},
      {"run-negative-length", {}, 2},
      {"run-huge-length", {}, 2},
      {"run-partial-record", {}, 2},
      {"run-version-2", {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture for each case keeps one case's journal from reaching the next.
    JournalFixture j;
    try {
      CLegacyBackupRunManager m(j.write(c.name), false);
      // Fails the case if a journal that should be refused was loaded.
      EXPECT_EQ(c.error, 0);
      EXPECT_EQ(nodesOf(m), c.nodes);
    } catch (const CStreamFormatError& e) {
      EXPECT_EQ(c.error, 1);
      EXPECT_EQ(e.getCode(), 1);
      EXPECT_EQ(e.getMessage(), basq::String("Unsupported backup run manager state file version"));
    } catch (const basq::CFileCorruptedError& e) {
      EXPECT_EQ(c.error, 2);
      // The error must name the journal through its property, as the message does not contain the
      // path.
      EXPECT_EQ(e.getProp("path"), j.path.toString());
    }
  }
}

TEST(LegacyJournals, RunManagerWritesChunksPythonReadsAndImportsThem) {
  JournalFixture j;
  {
    CLegacyBackupRunManager m(j.path, false);
    m.commitUnsavedData();  // nothing pending: no file
    EXPECT_FALSE(basq::fileExists(j.path));
    m.onNodeSuccessfullyBackedUp(4);
    m.onNodeSuccessfullyBackedUp(-1);
    m.commitUnsavedData();
    m.onNodeSuccessfullyBackedUp(9);
    m.commitUnsavedData();
    EXPECT_TRUE(m.wasNodeSuccessfullyBackedUp(9));
  }
  // The script prints one line per chunk, so the two commits with records give two lines.
  EXPECT_EQ(j.read("run"), "4 -1\n9\n");
  CLegacyBackupRunManager again(j.path, false);
  EXPECT_EQ(nodesOf(again), (std::set<int64_t>{-1, 4, 9}));

  auto db = j.fx.open();
  CBackupRunManager run(db.get(), 12);
  run.copyLegacyData(&again);
  // Starts at 0 so that the -1 expected below proves the call has set it.
  int64_t path = 0;
  EXPECT_TRUE(run.wasNodeSuccessfullyBackedUp(4, &path));
  EXPECT_EQ(path, -1);
  EXPECT_TRUE(run.wasNodeSuccessfullyBackedUp(9, nullptr));
  EXPECT_EQ(j.fx.sqliteNumber("select count(*) from nodeInfo"), 2);  // -1 is not imported

  CLegacyBackupRunManager fresh(j.path, true);  // deleted first
  EXPECT_TRUE(fresh.getSuccessfulBackupMap().empty());
  EXPECT_FALSE(basq::fileExists(j.path));

  basq::TBuffer<unsigned char> old;
  basq::CBufferStream stream(&old);
  basq::CDataOutStream out(stream);
  // One version byte, the count 2 and two IDs. After the count 16 bytes are left, which is exactly
  // room for two.
  out.writeUInt8(1).writeUInt64(2).writeInt64(30).writeInt64(31);
  stream.seek(0);
  basq::CDataInStream in(stream);
  fresh.loadOldState(&in);
  EXPECT_EQ(nodesOf(fresh), (std::set<int64_t>{30, 31}));
  // Changes the version in the buffer under the stream, so after the seek the same reader meets
  // version 2.
  old[0] = 2;
  stream.seek(0);
  EXPECT_THROW(fresh.loadOldState(&in), CStreamFormatError);
}

TEST(LegacyJournals, NodeJournalsExportTheGreatestNodeOfEachPath) {
  JournalFixture j;
  auto db = j.fx.open();
  basq::P<CBackupFileSystem> fs(new CBackupFileSystem(nullptr, nullptr));
  basq::P<CVolumeIDManager> volumes(new CVolumeIDManager(fs.get()));
  {
    CLegacyNodeIDManager legacy(db.get(), fs.get(), volumes.get(), j.write("nodes-good"));
    EXPECT_TRUE(legacy.hasLoadedOldState());
    // The greatest node in the journal is 9, so numbering goes on at 10.
    EXPECT_EQ(legacy.getNextNodeID(), 10);
  }
  // The node ID manager imports it once it finds the file, in the run's transaction.
  {
    tbla::CSQLiteTransaction transaction(db.get());
    CNodeIDManager nodes(db.get(), fs.get(), volumes.get(), j.path);
    transaction.commit();
  }
  // Paths 10 and 11 are the same file, 77 on volume 3. They share node 9, and 11 is recorded as a
  // link to 10.
  EXPECT_EQ(j.fx.sqlite("select pathID, persVolumeID, idOnVolume, nodeID, hardLinkedPathID from nodePoints order by "
                        "pathID"),
            "10|3|77|9|-1\n11|3|77|9|10\n12|3|78|2|-1\n");
  // Nodes 4 and 6 have a record although no exported point uses them: their entries lost to a
  // greater node of the same path.
  EXPECT_EQ(j.fx.sqlite("select nodeID from nodeInfo order by nodeID"), "2\n4\n6\n9\n");
  EXPECT_TRUE(basq::fileExists(j.path));  // the bootstrapper deletes it later

  // No node follows the largest ID: the next one goes on from the others.
  JournalFixture largest;
  CLegacyNodeIDManager most(db.get(), fs.get(), volumes.get(), largest.write("nodes-largest-id"));
  // The entry with the largest ID is passed over, so the next number follows the greatest of the
  // others, 4.
  EXPECT_EQ(most.getNextNodeID(), 5);
  JournalFixture empty;
  CLegacyNodeIDManager none(db.get(), fs.get(), volumes.get(), empty.write("nodes-version-only"));
  // A journal without records leaves the numbering at its start, yet counts as loaded.
  EXPECT_EQ(none.getNextNodeID(), 1);
  EXPECT_TRUE(none.hasLoadedOldState());
  JournalFixture v3;
  try {
    CLegacyNodeIDManager bad(db.get(), fs.get(), volumes.get(), v3.write("nodes-version-3"));
    FAIL();
  } catch (const CStreamFormatError& e) {
    EXPECT_EQ(e.getMessage(), basq::String("Unsupported node id manager state file version"));
  }

  // Assigned nodes go to the journal as records Python reads.
  JournalFixture fresh;
  CLegacyNodeIDManager m(db.get(), fs.get(), volumes.get(), fresh.path);
  EXPECT_FALSE(m.hasLoadedOldState());
  int64_t linked = 0;
  // No entry exists for file 500, so no other path is looked up on disk and this one need not
  // exist. The first number given out is 1.
  EXPECT_EQ(m.assignBackupNodeID(3, 500, CBackupPath(u"C:\\nowhere\\a"), 40, linked, false), 1);
  EXPECT_EQ(linked, -1);
  m.commitUnsavedData();
  m.commitUnsavedData();  // an empty chunk too
  // The first line is the record as path, volume, file, node and linked path; the blank line is
  // the empty chunk of the second commit.
  EXPECT_EQ(fresh.read("node"), "40 3 500 1 -1\n\n");
}

}  // namespace
}  // namespace strx
