/*
 * Exercises the state database's operations on items, streams, folder listings, blobs and cached
 * block hashes, and compares their results with what a separate sqlite3 query or a second
 * connection reads from the same file. Small builders make metadata, streams and hash records with
 * known values, which go in through the store calls and come back through the load calls. Item
 * info, streams and cached hashes are tied together: storeStreamInfos hands out the stream IDs
 * that the cache entries are stored under, and dropping a stream drops its entry. Random runs use
 * fixed seeds, so a failing step can be repeated.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "StateDBTestHelpers.h"
#include "basq/Error.h"
#include "basq/Stream.h"
#include "reliq/Digests.h"
#include "strx/EngineErrors.h"
#include "strx/FolderDiff.h"
#include "strxtest/ServerProcess.h"
#include "tabula/SQLiteTransaction.h"

namespace strx {
namespace {

using basq::CTime;
using basq::String;
using basq::TBuffer;
using StreamInfo = CBackupStateDB::StreamInfo;

// Calls with the same arguments give equal objects, so a loaded copy can be compared with the
// stored one by ==. Sizes and times are small distinct numbers, which shows a mixed-up field.
CFolderIndexMetaInfo meta(basq::IFileInfoBase::Type type, int64_t size, int64_t modified, int64_t backupStart) {
  CFolderIndexMetaInfo m;
  m.setType(type);
  m.setSize(size);
  m.setDataModifiedTime(CTime::fromMicros(modified));
  m.setBackupStartTime(CTime::fromMicros(backupStart));
  m.setFlags(CFolderIndexMetaInfo::flagUnixInfo);
  m.setUnixMode(0644);
  return m;
}

// The two digest IDs, the container type and the batch offset all differ, so swapped columns would
// show on loading. streamID is left alone; storeStreamInfos fills it in.
StreamInfo stream(const char* name, int64_t size, const char* container) {
  StreamInfo s;
  s.name = name;
  s.size = size;
  s.blockSize = 65536;
  s.blockDigestID = 7;
  s.fullDigestID = 8;
  s.fullDigest.assign(reinterpret_cast<const unsigned char*>("digest"), 6);
  s.containerType = 2;
  s.containerID = container;
  s.batchOffset = 40;
  return s;
}

basq::P<reliq::IDigestType> digestType() { return basq::P<reliq::IDigestType>(new reliq::CDigestType_MD4_SHA1()); }

// Each block has its index as the sum and the same digest bytes, so records differ in length with
// the number of blocks. The length is what the cache tests work with: 5 blocks store as 9 + 5 × 40
// = 209 bytes.
CDataItemBlockHashes hashes(int blocks) {
  CDataItemBlockHashes h(digestType().get());
  std::vector<unsigned char> d(static_cast<size_t>(h.getDigestSize()), 0x5a);
  for (int i = 0; i < blocks; ++i) h.addBlock(static_cast<uint32_t>(i), d.data());
  return h;
}

// The stored size of a record of n blocks.
int64_t entrySize(int blocks) { return 9 + 40 * blocks; }

TEST(StateDBItems, ItemInfoAndFolderContents) {
  strxtest::StateDBFixture fx;
  auto db = fx.open();
  const int64_t folder = db->getPathID(CBackupPath(u"C:\\data"));
  const int64_t a = db->getPathID(CBackupPath(u"C:\\data\\a.txt"));
  const int64_t b = db->getPathID(CBackupPath(u"C:\\data\\b"));
  // This path gets no item info and must therefore be missing from the folder's listing, which is
  // expected to hold two items.
  db->getPathID(CBackupPath(u"C:\\data\\no-info"));
  EXPECT_FALSE(db->hasAnyItemInfo());
  CFolderIndexMetaInfo ma = meta(basq::IFileInfoBase::typeFile, 10, 100, 1000);
  db->storeItemInfo(a, &ma);
  CFolderIndexMetaInfo mb = meta(basq::IFileInfoBase::typeFolder, 0, 200, 2000);
  db->storeItemInfo(b, &mb);
  EXPECT_TRUE(db->hasAnyItemInfo());

  CFolderIndexMetaInfo back;
  EXPECT_TRUE(db->loadItemInfo(a, back));
  EXPECT_TRUE(back == ma);
  // The target starts with b's metadata, so the check after the failed load shows that a load
  // without a row leaves its output as it was.
  CFolderIndexMetaInfo untouched = mb;
  EXPECT_FALSE(db->loadItemInfo(folder, untouched));
  EXPECT_TRUE(untouched == mb);

  CFolderContents contents;
  // An item already in the contents must be gone after the listing: getFolderContents replaces, it
  // does not append.
  contents.getItems().add(CFolderItem(basq::IFileInfoBase::typeFile, u"stale"));
  db->getFolderContents(folder, contents);
  ASSERT_EQ(contents.getItems().size(), 2u);
  // The test does not rely on the order of the listing, so it picks a.txt by name.
  const CFolderItem& first = contents.getItems()[0].getName() == String("a.txt") ? contents.getItems()[0]
                                                                                   : contents.getItems()[1];
  EXPECT_EQ(first.getSize(), 10);
  EXPECT_EQ(first.getDataModifiedTime(), CTime::fromMicros(100));
  EXPECT_EQ(first.getLastBackupStartTime_NonPersistent(), CTime::fromMicros(1000));
  EXPECT_FALSE(first.isFaulty());

  // The array keeps its 99 and gains the two stored IDs, which makes three.
  basq::TArray<int64_t> ids{99};
  db->loadAllItemInfoPathIDs(ids);
  EXPECT_EQ(ids.size(), 3u);  // appended
  // The blob is the meta information's stored form.
  EXPECT_EQ(fx.sqlite("select hex(substr(data,1,2)) from itemInfo where pathID=" + std::to_string(a)), "0101\n");

  // Without info: the item and its streams go, times stay.
  basq::TArray<StreamInfo> streams{stream("", 10, "D-x")};
  db->storeStreamInfos(a, streams);
  CTime full = CTime::fromMicros(5);
  // The index time is stored separately from the item info, so removing the info below must not
  // take it along.
  db->setFolderIndexTimes(a, &full, nullptr);
  db->storeItemInfo(a, nullptr);
  EXPECT_FALSE(db->hasItemInfo(a));
  EXPECT_EQ(db->findStreamID(a, u""), -1);
  CTime f, d;
  db->getFolderIndexTimes(a, f, d);
  EXPECT_EQ(f, full);
}

// The change time a run saw goes with the item info it stored: the folder's
// listing gives it back with the info's creation time and ID on volume, an
// info stored without one has none, a hard link's copy takes its source's,
// and it goes with the info.
TEST(StateDBItems, TheChangeTimeGoesWithItsItemInfo) {
  strxtest::StateDBFixture fx;
  auto db = fx.open();
  const int64_t folder = db->getPathID(CBackupPath(u"C:\\data"));
  const int64_t a = db->getPathID(CBackupPath(u"C:\\data\\a"));
  const int64_t link = db->getPathID(CBackupPath(u"C:\\data\\link"));
  CFolderIndexMetaInfo m = meta(basq::IFileInfoBase::typeFile, 10, 100, 1000);
  m.setCreatedTime(CTime::fromMicros(50));
  m.setIDOnVolume(4711);
  // Gives the change time, creation time and ID on volume as the folder's listing reports them, or
  // "none" if the path is not listed. Going through the listing and not loadItemInfo is the point
  // here.
  auto seen = [&](int64_t pathID) {
    CFolderContents contents;
    db->getFolderContents(folder, contents);
    const std::string name = db->getPathFromID(pathID).getName().toUTF8();
    for (const CFolderItem& item : contents.getItems())
      if (item.getName().toUTF8() == name)
        return std::to_string(item.getChangeTime_NonPersistent().toMicros()) + " " +
               std::to_string(item.getCreatedTime_NonPersistent().toMicros()) + " " +
               std::to_string(item.getIDOnVolume_NonPersistent());
    return std::string("none");
  };
  // An absent change time prints as the value of a default CTime, so the expected text is built
  // from one.
  const std::string unknown = std::to_string(CTime().toMicros());
  // The steps build on each other and must run in this order: the copy needs the info of the first
  // step, and the fourth step checks that storing a again did not reach the link.
  struct Step {
    const char* name;
    std::function<void()> act;
    int64_t pathID;
    std::string want;
  } steps[] = {
      {"stored with one", [&] { db->storeItemInfo(a, &m, CTime::fromMicros(123)); }, a, "123 50 4711"},
      {"copied to a hard link", [&] { db->copyAllInfo(link, a, CTime::fromMicros(1), CTime::fromMicros(2), false); },
       link, "123 50 4711"},
      {"stored again without", [&] { db->storeItemInfo(a, &m); }, a, unknown + " 50 4711"},
      {"the copy keeps its own", [] {}, link, "123 50 4711"},
      {"the info gone", [&] { db->storeItemInfo(link, nullptr); }, link, "none"},
  };
  for (const Step& step : steps) {
    step.act();
    EXPECT_EQ(seen(step.pathID), step.want) << step.name;
  }
  CFolderIndexMetaInfo back;
  // The variable starts with a valid time, so the check below shows that the load overwrote it for
  // a row without one.
  CTime changeTime = CTime::fromMicros(9);
  ASSERT_TRUE(db->loadItemInfo(a, back, &changeTime));
  EXPECT_FALSE(changeTime.isValid());
  // No row may hold a change time now: a was stored again without one, and the link's row was
  // removed.
  EXPECT_EQ(fx.sqlite("select count(*) from itemInfo where changeTime is not null"), "0\n");
}

// A database written before change times were kept (its itemInfo table of
// two columns, made here by dropping the third) still loads: its items come
// back with every other field and no change time, so each file is read once.
TEST(StateDBItems, ADatabaseOfThePreviousSchemaLoadsWithoutChangeTimes) {
  strxtest::StateDBFixture fx;
  int64_t folder = -1, a = -1;
  CFolderIndexMetaInfo m = meta(basq::IFileInfoBase::typeFile, 10, 100, 1000);
  {
    auto db = fx.open();
    folder = db->getPathID(CBackupPath(u"C:\\data"));
    a = db->getPathID(CBackupPath(u"C:\\data\\a"));
    db->storeItemInfo(a, &m, CTime::fromMicros(123));
  }
  fx.sqlite("ALTER TABLE itemInfo DROP COLUMN changeTime");
  // The exact table text proves that the old two-column form is really in place before the
  // database is opened again.
  ASSERT_EQ(fx.sqlite("select sql from sqlite_master where name='itemInfo'"),
            "CREATE TABLE itemInfo (pathID INTEGER NOT NULL PRIMARY KEY, data BLOB NOT NULL )\n");
  auto db = fx.open();
  CFolderContents contents;
  db->getFolderContents(folder, contents);
  ASSERT_EQ(contents.getItems().size(), 1u);
  const CFolderItem& item = contents.getItems()[0];
  EXPECT_EQ(item.getSize(), 10);
  EXPECT_EQ(item.getDataModifiedTime(), CTime::fromMicros(100));
  EXPECT_FALSE(item.getChangeTime_NonPersistent().isValid());
  // The item now has a change time and the stored one has none; this difference alone must count
  // as a change, or the file would not be read again.
  CFolderItem now = item;
  now.setChangeTime_NonPersistent(CTime::fromMicros(123));
  EXPECT_TRUE(CFolderDiff::checkItemWasChanged(now, &item));
  // Storing with a change time works again, so opening the database has put the column back.
  db->storeItemInfo(a, &m, CTime::fromMicros(123));
  EXPECT_EQ(fx.sqlite("select changeTime from itemInfo"), "123\n");
}

// The same while another process writes the database: the open waits for
// it (up to its busy time-out) and then adds the column; it does not give
// up at once, as a transaction that read before writing would.
TEST(StateDBItems, ADatabaseOfThePreviousSchemaBeingWrittenGainsTheColumnOnceFree) {
  strxtest::StateDBFixture fx;
  int64_t folder = -1;
  {
    auto db = fx.open();
    folder = db->getPathID(CBackupPath(u"C:\\data"));
  }
  fx.sqlite("ALTER TABLE itemInfo DROP COLUMN changeTime");
  // Holds the write lock a second after saying so, then lets go.
  strxtest::ServerProcess writer({"python3", "-c",
                                  "import sqlite3, sys, time\n"
                                  "db = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
                                  "db.execute('BEGIN IMMEDIATE')\n"
                                  "print('writing', flush=True)\n"
                                  "time.sleep(1)\n"
                                  "db.execute('COMMIT')\n"
                                  "time.sleep(600)\n",
                                  fx.path});
  ASSERT_EQ(writer.firstLine(), "writing");
  basq::P<CBackupStateDB> db;
  try {
    db = fx.open();
  } catch (const basq::CError& e) {
    FAIL() << "the open gave up: " << e.what();
  }
  // The column is there as soon as the open returns, before anything is stored.
  EXPECT_EQ(fx.sqlite("select count(*) from pragma_table_info('itemInfo') where name='changeTime'"), "1\n");
  EXPECT_EQ(db->getPathID(CBackupPath(u"C:\\data")), folder);
}

TEST(StateDBItems, FolderIndexTimes) {
  strxtest::StateDBFixture fx;
  auto db = fx.open();
  CTime f, d;
  db->getFolderIndexTimes(3, f, d);
  EXPECT_FALSE(f.isValid());
  EXPECT_FALSE(d.isValid());
  db->setFolderIndexTimes(3, nullptr, nullptr);  // a row of two NULLs
  EXPECT_EQ(fx.sqlite("select pathID, lastFull is null, lastDiff is null from folderIndexTimes"), "3|1|1\n");
  CTime full = CTime::fromMicros(1700000000000001), diff = CTime::fromMicros(2);
  // A null pointer leaves that column as it is, so these two calls together fill both: the second
  // does not clear the full time.
  db->setFolderIndexTimes(3, &full, nullptr);
  db->setFolderIndexTimes(3, nullptr, &diff);
  db->getFolderIndexTimes(3, f, d);
  EXPECT_EQ(f, full);
  EXPECT_EQ(d, diff);
  EXPECT_EQ(fx.sqlite("select lastFull, lastDiff from folderIndexTimes"), "1700000000000001|2\n");
  // An invalid time is something other than a null pointer: it writes NULL over the stored value,
  // while lastDiff, passed as null, keeps its 2.
  CTime invalid;
  db->setFolderIndexTimes(3, &invalid, nullptr);
  EXPECT_EQ(fx.sqlite("select lastFull is null, lastDiff from folderIndexTimes"), "1|2\n");
}

TEST(StateDBStreams, StoringAStreamSetCreatesUpdatesAndDropsByName) {
  strxtest::StateDBFixture fx;
  auto db = fx.open();
  basq::TArray<StreamInfo> streams{stream("", 10, "D-main"), stream("winmeta", 3, "F-b")};
  db->storeStreamInfos(5, streams);
  // storeStreamInfos writes the IDs into the array it is given, so they are read from there after
  // the call.
  const int64_t mainID = streams[0].streamID, metaID = streams[1].streamID;
  EXPECT_NE(mainID, metaID);
  EXPECT_EQ(db->findStreamID(5, u"winmeta"), metaID);
  CDataItemBlockHashes h = hashes(2);
  db->storeStreamBlockHashCache(metaID, &h);

  StreamInfo loaded;
  ASSERT_TRUE(db->loadStreamInfo(loaded, 5, u""));
  EXPECT_EQ(loaded.streamID, mainID);
  EXPECT_EQ(loaded.size, 10);
  EXPECT_EQ(loaded.blockSize, 65536);
  EXPECT_EQ(loaded.blockDigestID, 7);
  EXPECT_EQ(loaded.fullDigestID, 8);
  EXPECT_TRUE(loaded.fullDigest == streams[0].fullDigest);
  EXPECT_EQ(loaded.containerType, 2);
  EXPECT_EQ(loaded.containerID, String("D-main"));
  EXPECT_EQ(loaded.batchOffset, 40);

  // Main stream updated in place, "winmeta" renamed: a new row, the old one
  // gone with its cached hashes.
  basq::TArray<StreamInfo> next{stream("", 11, "D-main2"), stream("winmeta2", 3, "F-b")};
  db->storeStreamInfos(5, next);
  // The name identifies a stream within its path. The main stream keeps its ID although size and
  // container changed, and the renamed one gets a new ID because its name is new.
  EXPECT_EQ(next[0].streamID, mainID);
  EXPECT_NE(next[1].streamID, metaID);
  EXPECT_EQ(db->findStreamID(5, u"winmeta"), -1);
  EXPECT_FALSE(db->loadStreamBlockHashCache(metaID, h));
  // The one cached entry belonged to "winmeta", so the counter must return to 0 together with the
  // row.
  EXPECT_EQ(db->getTotalBlockHashCacheSize(), 0);
  basq::TArray<StreamInfo> all;
  db->loadStreamInfos(5, all);
  EXPECT_EQ(all.size(), 2u);

  // The empty set drops every stream of the path, and only of that path.
  basq::TArray<StreamInfo> other{stream("", 1, "D-o")};
  // The stream of path 6 is the one row that may remain after path 5 is emptied.
  db->storeStreamInfos(6, other);
  basq::TArray<StreamInfo> none;
  db->storeStreamInfos(5, none);
  db->loadStreamInfos(5, all);
  EXPECT_TRUE(all.isEmpty());
  EXPECT_EQ(fx.sqliteNumber("select count(*) from streamInfo"), 1);
}

// A path this connection made has no streams to ask for; what it stores
// and loads must still be what a path known from before gets: repeated
// names, a store rolled back, the path itself rolled back and made again.
TEST(StateDBStreams, APathMadeHereStoresAndLoadsAsOneKnownBefore) {
  // Each stream becomes "name=container ", so the unnamed main stream shows as "=D-b ".
  const auto names = [](basq::TArray<StreamInfo>& infos) {
    std::string out;
    for (const StreamInfo& s : infos) out += s.name.toUTF8() + "=" + s.containerID.toUTF8() + " ";
    return out;
  };
  // Does the same work on a path that this connection creates or on one that an earlier connection
  // left in the file, and returns all it saw as one text. The two texts must be equal.
  const auto work = [&](strxtest::StateDBFixture& fx, bool madeHere) {
    std::string seen;
    if (!madeHere) {
      auto before = fx.open();
      before->getPathID(CBackupPath(u"C:\\a\\b"));
      before->getPathID(CBackupPath(u"C:\\a\\c"));
    }
    auto db = fx.open();
    const int64_t b = db->getPathID(CBackupPath(u"C:\\a\\b"));
    basq::TArray<StreamInfo> got;
    db->loadStreamInfos(b, got);
    StreamInfo one;
    seen += names(got) + "|" + std::to_string(db->loadStreamInfo(one, b, u"")) + "|" +
            std::to_string(db->findStreamID(b, u"")) + "|";

    // The main stream's name occurs twice, and the later one wins: the load gives D-b and not D-a.
    basq::TArray<StreamInfo> twice{stream("", 10, "D-a"), stream("m", 3, "F-m"), stream("", 11, "D-b")};
    db->storeStreamInfos(b, twice);
    db->loadStreamInfos(b, got);
    seen += names(got) + "|";
    CDataItemBlockHashes h = hashes(2);
    db->storeStreamBlockHashCache(twice[1].streamID, &h);
    {
      // The transaction is left without a commit, so its end rolls the store back, and the load
      // after it must again give D-b and F-m, not the "x" that was stored inside.
      tbla::CSQLiteTransaction undone(db.get());
      basq::TArray<StreamInfo> x{stream("x", 1, "D-x")};
      db->storeStreamInfos(b, x);
    }
    db->loadStreamInfos(b, got);
    seen += names(got) + "|";
    basq::TArray<StreamInfo> y{stream("y", 2, "D-y")};
    // Storing just "y" drops the other two streams, and with "m" go the hashes that were cached
    // for it.
    db->storeStreamInfos(b, y);
    db->loadStreamInfos(b, got);
    seen += names(got) + "|";

    int64_t c = -1;
    {
      // The rollback takes the path row and its stream together. Where the path was made here, the
      // next getPathID has to create it again, and it must come out with the same ID but without
      // the "z" stream.
      tbla::CSQLiteTransaction undone(db.get());
      c = db->getPathID(CBackupPath(u"C:\\a\\c"));
      basq::TArray<StreamInfo> z{stream("z", 1, "D-z")};
      db->storeStreamInfos(c, z);
    }
    EXPECT_EQ(db->getPathID(CBackupPath(u"C:\\a\\c")), c);
    db->loadStreamInfos(c, got);
    seen += names(got) + "|";
    basq::TArray<StreamInfo> w{stream("w", 1, "D-w"), stream("w", 4, "D-w2")};
    db->storeStreamInfos(c, w);
    db->loadStreamInfos(c, got);
    seen += names(got) + "|";
    // The connection is closed before the tables are dumped, so the text holds what reached the
    // file.
    db = nullptr;
    return seen + fx.sqlite("select pathID, name, size, containerID from streamInfo order by pathID, name; select "
                            "count(*) from blockHashCache; select value from counters where "
                            "name='blockHashCacheSize'");
  };
  strxtest::StateDBFixture made, known;
  const std::string madeHere = work(made, true);
  EXPECT_EQ(madeHere, work(known, false));
  // Guards against two texts that are equal but both wrong. The parts are the load after the
  // doubled name, the same after the rolled back "x", and the load after "y".
  EXPECT_NE(madeHere.find("|=D-b m=F-m |=D-b m=F-m |y=D-y |"), std::string::npos) << madeHere;
}

// The savepoints a connection opens, counted as SQLite runs them.
struct SavepointCount {
  // The trace callback keeps a pointer to this object, so the destructor must remove it before the
  // object goes. SQLite keeps one trace callback per connection, so a second one would replace
  // this.
  explicit SavepointCount(tbla::CSQLiteDB& db) : m_db(db.getHandle()) {
    sqlite3_trace_v2(
        m_db, SQLITE_TRACE_STMT,
        [](unsigned, void* self, void*, void* sql) {
          // For this event SQLite passes the statement's text as the last argument. Matching at
          // position 0 counts the opening of savepoints and not RELEASE or ROLLBACK TO statements
          // that mention them.
          if (std::string(static_cast<const char*>(sql)).rfind("SAVEPOINT", 0) == 0)
            ++static_cast<SavepointCount*>(self)->count;
          return 0;
        },
        this);
  }
  ~SavepointCount() { sqlite3_trace_v2(m_db, 0, nullptr, nullptr); }
  int count = 0;

 private:
  sqlite3* m_db;
};

// An item's info, streams and cached hashes go in together or not at all,
// whether its transaction is a plain one or an item's (where the
// operations inside open no savepoints of their own); a failure in the
// last of them, the cache's counter, leaves nothing of the item, and the
// earlier item as it was.
TEST(StateDBStreams, AnItemsRowsGoInTogetherOrNotAtAll) {
  struct Case {
    const char* name;
    bool itemTransaction;
    int savepoints;  // of one stored item, inside the run's transaction
  } cases[] = {{"plain transaction", false, 4}, {"item transaction", true, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    strxtest::StateDBFixture fx;
    auto db = fx.open();
    const CFolderIndexMetaInfo m = meta(basq::IFileInfoBase::typeFile, 10, 1, 1);
    const CDataItemBlockHashes h = hashes(3);
    const auto storeItem = [&](int64_t pathID, const char* container) {
      // Exactly one of the two is filled. If a store below throws, its destructor rolls the item
      // back on the way out; the commits at the end are reached only when all the stores
      // succeeded.
      std::optional<tbla::CSQLiteTransaction> plain;
      std::optional<CBackupStateDB::CItemTransaction> item;
      if (c.itemTransaction)
        item.emplace(*db);
      else
        plain.emplace(db.get());
      db->storeItemInfo(pathID, &m);
      basq::TArray<StreamInfo> streams{stream("", 10, container), stream("winmeta", 3, container)};
      db->storeStreamInfos(pathID, streams);
      for (const StreamInfo& s : streams) db->storeStreamBlockHashCache(s.streamID, &h);
      if (item) item->commit();
      if (plain) plain->commit();
    };
    // With the run's transaction open, the item's transaction has to be a savepoint inside it,
    // which is what the counts measure.
    db->begin();  // the run's transaction
    {
      SavepointCount savepoints(*db);
      storeItem(1, "D-one");
      EXPECT_EQ(savepoints.count, c.savepoints);
    }
    db->commit();
    const std::string before = fx.sqlite(
        "select pathID, name, containerID from streamInfo order by streamID; select streamID, size from "
        "blockHashCache order by streamID; select value from counters where name='blockHashCacheSize'");

    // Without this row the cache store cannot update its total. It is the last operation of an
    // item, so the info and the streams are already in when the failure comes.
    db->exec("DELETE FROM counters WHERE name='blockHashCacheSize'", "dropping the counter");
    db->begin();
    try {
      storeItem(2, "D-two");
      ADD_FAILURE() << "the missing counter went unnoticed";
    } catch (const basq::CError& e) {
      EXPECT_EQ(e.getDomain(), String("stateDB"));
      EXPECT_EQ(e.getCode(), 1);
    }
    // The run's transaction is committed in spite of the failure, so the absence of item 2 is due
    // to the item's own rollback.
    db->commit();
    EXPECT_FALSE(db->hasItemInfo(2));
    basq::TArray<StreamInfo> left;
    db->loadStreamInfos(2, left);
    EXPECT_TRUE(left.isEmpty());
    EXPECT_EQ(fx.sqliteNumber("select count(*) from blockHashCache"), 2);
    // Puts the counter back as the sum of the entries that are left, 2 × (9 + 3 × 40) = 258, so
    // that the dump can be compared with the one taken before.
    db->exec("INSERT INTO counters (name, value) SELECT 'blockHashCacheSize', coalesce(sum(size), 0) FROM "
             "blockHashCache",
             "restoring the counter");
    EXPECT_EQ(fx.sqlite("select pathID, name, containerID from streamInfo order by streamID; select streamID, size "
                        "from blockHashCache order by streamID; select value from counters where "
                        "name='blockHashCacheSize'"),
              before);
  }
}

TEST(StateDBStreams, CopyAllInfoSharesTheSourcesBackupWithoutCachedHashes) {
  strxtest::StateDBFixture fx;
  auto db = fx.open();
  CFolderIndexMetaInfo m = meta(basq::IFileInfoBase::typeFile, 4, 1, 1);
  db->storeItemInfo(1, &m);
  basq::TArray<StreamInfo> streams{stream("", 4, "D-a")};
  db->storeStreamInfos(1, streams);
  CDataItemBlockHashes h = hashes(1);
  db->storeStreamBlockHashCache(streams[0].streamID, &h);
  // The target has a stream that the source lacks; the copy must replace the set, not merge the
  // two.
  basq::TArray<StreamInfo> oldTarget{stream("gone", 1, "D-g")};
  db->storeStreamInfos(2, oldTarget);

  db->copyAllInfo(2, 1, CTime::fromMicros(50), CTime::fromMicros(60), true);
  CFolderIndexMetaInfo copied;
  ASSERT_TRUE(db->loadItemInfo(2, copied));
  EXPECT_EQ(copied.getBackupStartTime(), CTime::fromMicros(50));
  EXPECT_EQ(copied.getBackupEndTime(), CTime::fromMicros(60));
  EXPECT_TRUE(copied.getHadError());
  EXPECT_EQ(copied.getSize(), 4);
  basq::TArray<StreamInfo> target;
  db->loadStreamInfos(2, target);
  ASSERT_EQ(target.size(), 1u);
  EXPECT_EQ(target[0].containerID, String("D-a"));
  // The copied stream has an ID of its own with no entry under it, while the source keeps its
  // entry.
  EXPECT_FALSE(db->loadStreamBlockHashCache(target[0].streamID, h));
  EXPECT_TRUE(db->loadStreamBlockHashCache(streams[0].streamID, h));

  db->copyAllInfo(3, 9, CTime(), CTime(), false);  // a source without info
  EXPECT_FALSE(db->hasItemInfo(3));
}

// What a path's loads give, as one text.
std::string rowsOf(CBackupStateDB& db, int64_t pathID) {
  // Builds one text from the item info, with its stored length, size and change time, and from the
  // streams with their IDs. A missing info adds nothing, and an invalid change time prints as -1,
  // so two connections can be compared by string.
  std::string out;
  CFolderIndexMetaInfo info;
  CTime changeTime;
  if (db.loadItemInfo(pathID, info, &changeTime)) {
    TBuffer<unsigned char> bytes;
    basq::CBufferStream stream(&bytes);
    basq::CDataOutStream data(stream);
    info.store(data);
    out += "info " + std::to_string(bytes.getUsed()) + " " + std::to_string(info.getSize()) + " " +
           std::to_string(changeTime.isValid() ? changeTime.toMicros() : -1);
  }
  basq::TArray<StreamInfo> streams;
  db.loadStreamInfos(pathID, streams);
  for (const StreamInfo& st : streams)
    out += " | " + std::to_string(st.streamID) + " '" + st.name.toUTF8() + "' " + std::to_string(st.size) + " " +
           st.containerID.toUTF8() + " " + std::to_string(st.batchOffset);
  return out;
}

// The rows a folder's listing keeps for its children answer every load as
// a second connection reads the file, through random writes to the
// children and to paths elsewhere, re-listings, loads between writes, and
// item transactions committed or rolled back after reading their own
// writes. And they take the statements a load per child would: the
// children's infos and streams take one.
TEST(StateDBItems, AFoldersKeptRowsAnswerAsTheDatabaseDoes) {
  strxtest::StateDBFixture fx;
  auto db = fx.open();
  // This connection only loads and never lists a folder, so its answers come from the file and
  // serve as the reference.
  auto truth = fx.open();
  std::vector<int64_t> paths;
  const int64_t folder = db->getPathID(CBackupPath(u"C:\\data"));
  const int64_t elsewhere = db->getPathID(CBackupPath(u"C:\\other"));
  for (int i = 0; i < 8; ++i) paths.push_back(db->getPathID(CBackupPath(String(u"C:\\data\\c") + basq::toString(i))));
  for (int i = 0; i < 3; ++i) paths.push_back(db->getPathID(CBackupPath(String(u"C:\\other\\o") + basq::toString(i))));
  // Loads and writes for an ID that belongs to no folder must agree as well.
  paths.push_back(9999);  // a path ID without a row
  // The seed is fixed, and pick uses the generator's raw numbers instead of a distribution, whose
  // results may differ between standard libraries; a failing step number thus means the same work
  // everywhere.
  std::mt19937 rng(11);
  const auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  const auto anyPath = [&] { return paths[pick(paths.size())]; };
  const char* const names[] = {"", "a", "b"};
  int counter = 0;
  const auto write = [&](int kind) {
    const int64_t path = anyPath();
    // Sizes and times come from this running number, so a row kept from an earlier write differs
    // from the current one and shows as a mismatch.
    ++counter;
    if (kind == 0) {
      CFolderIndexMetaInfo m = meta(basq::IFileInfoBase::typeFile, counter, counter, 1);
      // About half of the stored infos carry a change time, the others an invalid one.
      db->storeItemInfo(path, &m, pick(2) ? CTime::fromMicros(counter) : CTime());
    } else if (kind == 1) {
      db->storeItemInfo(path, nullptr);
    } else if (kind == 2) {
      basq::TArray<StreamInfo> streams;
      // Each name is taken or left by chance, so the set may be empty, which drops all streams of
      // the path.
      for (const char* name : names)
        if (pick(2)) streams.add(stream(name, counter, ("D-" + std::to_string(counter)).c_str()));
      db->storeStreamInfos(path, streams);
    } else {
      // Source and target are drawn independently, so the source may have no info or be the target
      // itself.
      db->copyAllInfo(path, anyPath(), CTime::fromMicros(counter), CTime::fromMicros(counter + 1), false);
    }
  };
  const auto agreeOn = [&](int64_t path, int step) {
    EXPECT_EQ(rowsOf(*db, path), rowsOf(*truth, path)) << "path " << path << " at step " << step;
  };
  const auto loadSome = [&] {
    for (int n = 1 + static_cast<int>(pick(3)); n > 0; --n) rowsOf(*db, anyPath());
  };
  const auto list = [&](int64_t parent) {
    CFolderContents contents;
    // The third argument is set here and in the statement count below, while the plain listing
    // tests leave it out.
    db->getFolderContents(parent, contents, true);
  };
  for (int i = 0; i < 40; ++i) write(static_cast<int>(pick(4)));
  for (int step = 0; step < 1500; ++step) {
    // Of ten kinds, 0 to 3 write directly, 4 and 5 list the folder and 6 the other one, 7 and 8
    // run an item transaction, and 9 only loads.
    const int kind = static_cast<int>(pick(10));
    if (kind < 4) {
      write(kind);
    } else if (kind < 7) {
      list(kind < 6 ? folder : elsewhere);
    } else if (kind < 9) {
      // Listings inside the transaction may pick up rows it has itself written. Kind 7 commits
      // them; kind 8 leaves the scope without a commit, so rows read in between must not outlive
      // the rollback.
      CBackupStateDB::CItemTransaction transaction(*db);
      for (int n = 1 + static_cast<int>(pick(4)); n > 0; --n) {
        if (pick(3) == 0) list(pick(3) ? folder : elsewhere);
        write(static_cast<int>(pick(4)));
        if (pick(2)) loadSome();
      }
      if (kind == 7) transaction.commit();
    } else {
      loadSome();
    }
    // The comparison stands outside the transaction's scope, because the second connection cannot
    // see writes that are not committed.
    agreeOn(anyPath(), step);
    // One path is checked after each step, and all 12 (8 + 3 + 1) after each tenth, so an error in
    // a path that was not drawn shows up soon after its cause.
    if (step % 10 == 0)
      for (int64_t path : paths) agreeOn(path, step);
  }

  // Every child with an info and a stream.
  for (size_t i = 0; i < 8; ++i) {
    CFolderIndexMetaInfo m = meta(basq::IFileInfoBase::typeFile, 5, 5, 1);
    db->storeItemInfo(paths[i], &m);
    basq::TArray<StreamInfo> streams{stream("", 5, "D-s")};
    db->storeStreamInfos(paths[i], streams);
  }
  CFolderContents contents;
  db->getFolderContents(folder, contents, true);
  // Counting starts after the listing, so the listing's own statements are left out.
  int statements = 0;
  sqlite3_trace_v2(
      db->getHandle(), SQLITE_TRACE_STMT,
      [](unsigned, void* count, void*, void*) {
        ++*static_cast<int*>(count);
        return 0;
      },
      &statements);
  for (size_t i = 0; i < 8; ++i) rowsOf(*db, paths[i]);
  // The trace is removed before the last comparison, whose loads must not be counted and would not
  // outlive the local counter.
  sqlite3_trace_v2(db->getHandle(), 0, nullptr, nullptr);
  // Eight children with an info load and a stream load each are 16 loads, answered by a single
  // statement.
  EXPECT_EQ(statements, 1);
  for (size_t i = 0; i < 8; ++i) agreeOn(paths[i], -1);
}

TEST(StateDBBlobs, BlobsAndTheStaticCheck) {
  strxtest::StateDBFixture fx;
  {
    auto db = fx.open();
    EXPECT_TRUE(db->loadBlob(u"x").isNull());
    TBuffer<unsigned char> empty;
    // An empty blob is stored as a blob: it loads as a buffer of length 0 and exists, unlike a
    // name that was not stored, which loads as null.
    db->storeBlob(u"x", &empty);
    basq::P<TBuffer<unsigned char>> back = db->loadBlob(u"x");
    ASSERT_FALSE(back.isNull());
    EXPECT_TRUE(back->isEmpty());
    EXPECT_TRUE(db->blobExists(u"x"));
    EXPECT_TRUE(CBackupStateDB::blobExistsInDB(String(fx.path), u"x", 0));
    EXPECT_FALSE(CBackupStateDB::blobExistsInDB(String(fx.path), u"y", 0));
    // A null pointer removes the blob.
    db->storeBlob(u"x", nullptr);
    EXPECT_FALSE(db->blobExists(u"x"));
  }
  const std::string missing = fx.dir.file("none");
  EXPECT_FALSE(CBackupStateDB::blobExistsInDB(String(missing), u"x", 0));
  // The check on a missing file answers false and must not create the database as a side effect of
  // opening it.
  EXPECT_FALSE(std::filesystem::exists(missing));
}

// The counter against what sqlite3 sums, after every step of random work.
TEST(StateDBCache, BookkeepingAgreesWithTheTableUnderRandomWork) {
  for (const bool inItems : {false, true}) {
    for (int64_t limit : {int64_t{0}, int64_t{1500}, int64_t{209715200}}) {
      SCOPED_TRACE(limit);
      SCOPED_TRACE(inItems ? "each step in an item transaction" : "each step by itself");
      strxtest::StateDBFixture fx;
      auto db = fx.open(limit);
      // The seed depends on the limit alone, so the run with item transactions does the same steps
      // as the one without.
      std::mt19937 rng(static_cast<unsigned>(limit) + 7);
      std::vector<int64_t> streamIDs;
      for (int i = 0; i < 6; ++i) {
        basq::TArray<StreamInfo> s{stream("", 1, "D")};
        db->storeStreamInfos(100 + i, s);
        streamIDs.push_back(s[0].streamID);
      }
      for (int step = 0; step < 40; ++step) {
        const int64_t id = streamIDs[rng() % streamIDs.size()];
        const int kind = static_cast<int>(rng() % 10);
        bool enforced = false;
        std::optional<CBackupStateDB::CItemTransaction> item;
        if (inItems) item.emplace(*db);
        if (kind < 6) {  // store or replace
          // With 0 to 29 blocks a record has at most 9 + 29 × 40 = 1169 bytes, which fits under
          // the limit of 1500 alone but often not beside others, so evictions happen.
          CDataItemBlockHashes h = hashes(static_cast<int>(rng() % 30));
          db->storeStreamBlockHashCache(id, &h);
          // The limit is checked only after a store, the one kind of step here that adds to the
          // cache.
          enforced = true;
        } else if (kind < 8) {  // drop
          db->storeStreamBlockHashCache(id, nullptr);
        } else {  // rename the path's stream: the old one goes with its entry
          // The position in streamIDs gives the path, as stream i was stored under path 100 + i.
          const int64_t path = 100 + static_cast<int64_t>(std::find(streamIDs.begin(), streamIDs.end(), id) -
                                                         streamIDs.begin());
          basq::TArray<StreamInfo> s{stream(step % 2 ? "a" : "b", 1, "D")};
          db->storeStreamInfos(path, s);
          // The stream may have got a new ID, so the list is updated; otherwise later steps would
          // work on a stream that is gone.
          streamIDs[static_cast<size_t>(path - 100)] = s[0].streamID;
        }
        // The commit comes before the counts, since sqlite3 reads the file from outside and sees
        // committed rows only.
        if (item) item->commit();
        const int64_t counter = db->getTotalBlockHashCacheSize();
        EXPECT_EQ(counter, fx.sqliteNumber("select coalesce(sum(size), 0) from blockHashCache")) << step;
        EXPECT_EQ(counter, fx.sqliteNumber("select value from counters where name='blockHashCacheSize'")) << step;
        if (enforced) {
          EXPECT_LE(counter, limit) << step;
        }
      }
    }
  }
}

TEST(StateDBCache, EvictionFreesDownToThreeQuartersOldestFirst) {
  strxtest::StateDBFixture fx;
  const int64_t limit = 1000;
  auto db = fx.open(limit);
  CDataItemBlockHashes small = hashes(5);  // 209 bytes
  for (int64_t id = 1; id <= 4; ++id) db->storeStreamBlockHashCache(id, &small);
  // Four entries make 836 bytes, still within the limit of 1000, so nothing has been evicted yet.
  EXPECT_EQ(db->getTotalBlockHashCacheSize(), 4 * entrySize(5));
  // 5 × 209 = 1045 > 1000: the excess 1045 + 250 - 1000 = 295 takes the two oldest.
  db->storeStreamBlockHashCache(5, &small);
  EXPECT_EQ(fx.sqlite("select streamID from blockHashCache order by streamID"), "3\n4\n5\n");
  // Removing two entries frees 418 bytes, enough for the excess of 295, and leaves 627.
  EXPECT_EQ(db->getTotalBlockHashCacheSize(), 3 * entrySize(5));

  // Replacing changes the counter by the difference.
  CDataItemBlockHashes bigger = hashes(6);
  db->storeStreamBlockHashCache(4, &bigger);
  // The entry for 4 grows from 209 to 249 bytes, so the total goes from 627 to 667. Adding the
  // whole new size would give 876.
  EXPECT_EQ(db->getTotalBlockHashCacheSize(), 2 * entrySize(5) + entrySize(6));

  // One entry above three quarters of the limit takes everything, itself too.
  CDataItemBlockHashes huge = hashes(20);  // 809 bytes
  // The total becomes 667 + 809 = 1476, and the excess is 1476 + 250 - 1000 = 726. The three older
  // entries free 667 at most, so the new one has to go too.
  db->storeStreamBlockHashCache(9, &huge);
  EXPECT_EQ(fx.sqliteNumber("select count(*) from blockHashCache"), 0);
  EXPECT_EQ(db->getTotalBlockHashCacheSize(), 0);
  // Alone it fits.
  db->storeStreamBlockHashCache(9, &huge);
  EXPECT_EQ(db->getTotalBlockHashCacheSize(), entrySize(20));

  strxtest::StateDBFixture zero;
  auto none = zero.open(0);
  none->storeStreamBlockHashCache(1, &small);
  EXPECT_EQ(none->getTotalBlockHashCacheSize(), 0);
  // A record without blocks leaves no row in this database either.
  CDataItemBlockHashes empty = hashes(0);
  none->storeStreamBlockHashCache(2, &empty);
  EXPECT_EQ(zero.sqliteNumber("select count(*) from blockHashCache"), 0);

  // The first database still holds the entry of 809 bytes, so the clearing has a row and a counter
  // to reset.
  db->clearBlockHashCache();
  EXPECT_EQ(db->getTotalBlockHashCacheSize(), 0);
  EXPECT_EQ(fx.sqliteNumber("select count(*) from blockHashCache"), 0);
}

TEST(StateDBCache, EntriesReadBackAndDamageIsRefused) {
  strxtest::StateDBFixture fx;
  auto db = fx.open();
  CDataItemBlockHashes h = hashes(3);
  db->storeStreamBlockHashCache(1, &h);
  CDataItemBlockHashes back(digestType().get());
  EXPECT_TRUE(db->loadStreamBlockHashCache(1, back));
  EXPECT_TRUE(back == h);

  // One byte is added behind an intact record. The record itself could still be read, so the load
  // has to notice what is left over.
  fx.sqlite("update blockHashCache set data = data || x'00' where streamID=1");
  try {
    db->loadStreamBlockHashCache(1, back);
    FAIL();
  } catch (const CStreamFormatError& e) {
    EXPECT_EQ(e.getCode(), 0);
    EXPECT_EQ(e.getMessage(), String("Internal error: additional data after block hash cache data from backup history DB"));
  }
  // The bookkeeping does not fit the table any more: eviction finds too little.
  auto tight = fx.open(100);
  // The counter claims 100000 bytes while the entries have 129 each. After the store the excess is
  // about 100000 bytes, but removing both entries would free 258, so the mismatch is detected.
  fx.sqlite("update counters set value = 100000 where name='blockHashCacheSize'");
  try {
    tight->storeStreamBlockHashCache(2, &h);
    FAIL();
  } catch (const basq::CError& e) {
    EXPECT_EQ(e.getMessage(), String("Internal error: cache size calculations not consistent."));
    EXPECT_EQ(e.getDomain(), String("stateDB"));
    EXPECT_EQ(e.getCode(), 2);
  }
  // The failed store takes its own new row back, so stream 2 has no entry.
  EXPECT_EQ(fx.sqliteNumber("select count(*) from blockHashCache where streamID=2"), 0);
}

}  // namespace
}  // namespace strx
