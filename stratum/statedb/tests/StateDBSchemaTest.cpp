#include <gtest/gtest.h>

#include <string>

#include "StateDBTestHelpers.h"

namespace strx {
namespace {

TEST(StateDBSchema, TheDatabaseHoldsExactlyTheseTables) {
  strxtest::StateDBFixture fx;
  fx.open();
  // As SQLite keeps a CREATE text: without its IF NOT EXISTS.
  const std::string expected =
      "CREATE TABLE pathIDs (id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, parentID INTEGER NOT NULL, name TEXT NOT "
      "NULL, UNIQUE (parentID, name))\n"
      "CREATE TABLE sqlite_sequence(name,seq)\n"
      "CREATE TABLE itemInfo (pathID INTEGER NOT NULL PRIMARY KEY, data BLOB NOT NULL , changeTime INTEGER)\n"
      "CREATE TABLE folderIndexTimes (pathID INTEGER NOT NULL PRIMARY KEY, lastFull INTEGER, lastDiff INTEGER )\n"
      "CREATE TABLE streamInfo (streamID INTEGER NOT NULL PRIMARY KEY, pathID INTEGER NOT NULL, name TEXT NOT NULL, "
      "size INTEGER NOT NULL, blockSize INTEGER NOT NULL, blockDigestID INTEGER NOT NULL, fullDigestID INTEGER NOT "
      "NULL, fullDigest BLOB NOT NULL, containerType INTEGER NOT NULL, containerID TEXT NOT NULL, batchOffset "
      "INTEGER NOT NULL, UNIQUE (pathID, name))\n"
      "CREATE TABLE blockHashCache (streamID INTEGER NOT NULL PRIMARY KEY, time INTEGER NOT NULL, size INTEGER NOT "
      "NULL, data BLOB NOT NULL )\n"
      "CREATE TABLE counters (\tname TEXT NOT NULL UNIQUE, value INTEGER NOT NULL)\n"
      "CREATE TABLE blobs (name TEXT NOT NULL PRIMARY KEY, data BLOB NOT NULL )\n"
      "CREATE TABLE nodeInfo (nodeID INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, lastBackupRunID INTEGER NOT NULL "
      "DEFAULT -1, lastBackupPathID INTEGER NOT NULL DEFAULT -1)\n"
      "CREATE TABLE nodePoints (pathID INTEGER NOT NULL PRIMARY KEY, persVolumeID INTEGER NOT NULL, idOnVolume "
      "INTEGER NOT NULL, nodeID INTEGER NOT NULL, hardLinkedPathID INTEGER NOT NULL )\n"
      "CREATE INDEX nodePointsVolIDIndex ON nodePoints (persVolumeID, idOnVolume)\n";
  EXPECT_EQ(fx.sqlite("select sql from sqlite_master where sql is not null order by rowid"), expected);
  EXPECT_EQ(fx.sqlite("select name, value from counters order by name"), "blockHashCacheSize|0\nneedRebuild|0\n");
}

TEST(StateDBSchema, ReopeningChangesNothing) {
  strxtest::StateDBFixture fx;
  {
    auto db = fx.open();
    db->setNeedRebuild(true);
    basq::TBuffer<unsigned char> blob(reinterpret_cast<const unsigned char*>("abc"), 3);
    db->storeBlob(u"backuperState", &blob);
    db->getPathID(CBackupPath(u"C:\\Users\\ann"));
  }
  const std::string before = fx.sqlite(".dump");
  fx.open();
  fx.open();
  EXPECT_EQ(fx.sqlite(".dump"), before);
  EXPECT_TRUE(fx.open()->getNeedRebuild());
}

TEST(StateDBSchema, AnOlderDatabaseGainsWhatItLacksAndKeepsItsRows) {
  strxtest::StateDBFixture fx;
  fx.sqlite(
      "CREATE TABLE itemInfo (pathID INTEGER NOT NULL PRIMARY KEY, data BLOB NOT NULL );"
      "INSERT INTO itemInfo VALUES (7, x'0102');"
      "CREATE TABLE counters (\tname TEXT NOT NULL UNIQUE, value INTEGER NOT NULL);"
      "INSERT INTO counters VALUES ('other', 5);");
  auto db = fx.open();
  EXPECT_TRUE(db->hasItemInfo(7));
  EXPECT_EQ(fx.sqlite("select name, value from counters order by name"),
            "blockHashCacheSize|0\nneedRebuild|0\nother|5\n");
  EXPECT_EQ(fx.sqliteNumber("select count(*) from sqlite_master where type='table'"), 10);
  EXPECT_FALSE(db->getNeedRebuild());
  // Its rows know no change time.
  EXPECT_EQ(fx.sqlite("select pathID, changeTime is null from itemInfo"), "7|1\n");
}

TEST(StateDBSchema, MissingCounterRowsFailAsStateDBErrors) {
  strxtest::StateDBFixture fx;
  auto db = fx.open();
  fx.sqlite("DELETE FROM counters");
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* message;
  } cases[] = {
      {"needRebuild", [&] { db->getNeedRebuild(); }, "Internal error: needRebuild counter not found"},
      {"set needRebuild", [&] { db->setNeedRebuild(true); }, "Internal error: needRebuild counter not found"},
      {"cache size", [&] { db->getTotalBlockHashCacheSize(); }, "Internal error: block hash cache size counter not found"},
      {"clear cache", [&] { db->clearBlockHashCache(); }, "Internal error: block hash cache size counter not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.call();
      ADD_FAILURE() << "passed";
    } catch (const basq::CError& e) {
      EXPECT_EQ(e.getMessage(), basq::String(c.message));
      EXPECT_EQ(e.getDomain(), basq::String("stateDB"));
      EXPECT_EQ(e.getCode(), 1);
      EXPECT_EQ(e.getProp("dbPath"), basq::String(fx.path));
    }
  }
}

}  // namespace
}  // namespace strx
