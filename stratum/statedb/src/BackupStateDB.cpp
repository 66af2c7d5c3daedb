/*
 * Stores and reads backup state in an SQLite database: item and stream infos by path ID, cached
 * block hashes, counters, blobs and node records. The constructor makes the tables and prepares
 * the statements, which the methods then pick by enum value. Writes that must stand or fall
 * together share a COwnTransaction, which joins a surrounding CItemTransaction instead of nesting
 * in it. Two memory shortcuts save queries: the child rows kept by getFolderContents() and the
 * path IDs known to have no streams; a write to a path has to drop what they hold for it. Dropping
 * a stream also drops its cached hashes, which in turn moves the cache size counter.
 */
#include "strx/BackupStateDB.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>

#include "basq/Error.h"
#include "basq/Log.h"
#include "basq/Path.h"
#include "basq/Stream.h"
#include "strx/EngineErrors.h"
#include "strx/NameOrder.h"
#include "tabula/SQLiteTransaction.h"

namespace strx {

using basq::String;
using basq::TBuffer;
using tbla::CSQLiteCursor;
using tbla::CSQLiteTransaction;

// Positions in m_statements, so the order here has to be that of kStatements: loadItemInfoSt is 2
// and the third text there loads an item info. A statement added to only one of the two lists
// shifts all that follow it. statementCount stays last, as the number of statements.
enum CBackupStateDB::Statement : int {
  insertFolderIndexTimes,
  loadFolderIndexTimes,
  loadItemInfoSt,
  loadAllItemInfoPathIDsSt,
  checkAnyItemInfo,
  loadAllChildItemInfos,
  storeItemInfoSt,
  deleteItemInfo,
  loadAllStreamInfos,
  loadStreamInfoSt,
  insertStreamInfo,
  updateStreamInfo,
  deleteStreamInfo,
  findStreamIDSt,
  storeCacheEntry,
  loadCacheEntry,
  findOldestCacheEntries,
  deleteCacheEntry,
  getCacheEntrySize,
  clearCache,
  loadCounterValue,
  addToCounterValue,
  setCounterValue,
  storeBlobSt,
  loadBlobSt,
  checkBlobExists,
  deleteBlob,
  insertNewNodeInfo,
  insertNodeInfoIfNotExists,
  insertNodeInfoWithLastBackup,
  updateNodeInfoLastBackup,
  stampNodeInfoLastBackup,
  insertNodeInfoWithLastBackupIfNotExists,
  loadNodeInfoLastBackup,
  loadAllNodeInfoIDs,
  maxNodeInfoID,
  maxNodeLastBackupRunID,
  findNodePoint,
  loadNodePointSt,
  removeNodePointSt,
  storeNodePointSt,
  loadAllNodePointPathIDsSt,
  loadChildStreamInfos,
  statementCount
};

namespace {

// Shared by the prepared statement and by blobExistsInDB(), which works without a CBackupStateDB.
const char* const kCheckBlobExistsSQL = "SELECT COUNT(name) FROM blobs WHERE name=?";

struct StatementText {
  const char* description;
  const char* sql;
};

// In the order of preparation.
const StatementText kStatements[] = {
    {"inserting folder index times", "INSERT OR REPLACE INTO folderIndexTimes (pathID, lastFull, lastDiff)VALUES (?, ?, ?)"},
    {"loading folder index times", "SELECT lastFull, lastDiff FROM folderIndexTimes WHERE pathID=?"},
    {"loading item info", "SELECT data, changeTime FROM itemInfo WHERE pathID=?"},
    {"load all item info path IDs", "SELECT pathID FROM itemInfo"},
    {"check any item info exists", "SELECT pathID FROM itemInfo LIMIT 1"},
    {"loading all child item infos",
     "SELECT pathIDs.name, itemInfo.data, itemInfo.changeTime, pathIDs.id FROM itemInfo, pathIDs WHERE "
     "pathIDs.parentID=? AND itemInfo.pathID=pathIDs.id"},
    {"storing item info", "INSERT OR REPLACE INTO itemInfo (pathID, data, changeTime ) VALUES (?, ?, ?)"},
    {"deleting item info", "DELETE FROM itemInfo WHERE pathID=?"},
    {"loading all stream infos", "SELECT * FROM streamInfo WHERE pathID=? ORDER BY name"},
    {"loading stream info", "SELECT * FROM streamInfo WHERE pathID=? AND name=?"},
    {"inserting stream info",
     "INSERT INTO streamInfo (pathID, name, size, blockSize, blockDigestID, fullDigestID, fullDigest, containerType, "
     "containerID, batchOffset ) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"},
    {"updading stream info",
     "UPDATE streamInfo SET pathID=?,name=?, size=?, blockSize=?, blockDigestID=?, fullDigestID=?, fullDigest=?, "
     "containerType=?, containerID=?, batchOffset=? WHERE streamID=?"},
    {"deleting stream info", "DELETE FROM streamInfo WHERE streamID=?"},
    {"finding stream ID", "SELECT streamID FROM streamInfo WHERE pathID=? AND name=?"},
    {"store block hash cache entry", "INSERT OR REPLACE INTO blockHashCache (streamID, time, size, data ) VALUES (?, ?, ?, ?)"},
    {"load block hash cache entry", "SELECT time, data FROM blockHashCache WHERE streamID=?"},
    {"find oldest block hash cache entries", "SELECT streamID, size FROM blockHashCache ORDER BY time"},
    {"delete block hash cache entry", "DELETE FROM blockHashCache WHERE streamID=?"},
    {"get block hash cache entry size", "SELECT size FROM blockHashCache WHERE streamID=?"},
    {"clear block hash cache", "DELETE FROM blockHashCache"},
    {"load counter value", "SELECT value from counters WHERE name=?"},
    {"add to counter value", "UPDATE counters SET value=value+? WHERE name=?"},
    {"set counter value", "UPDATE counters SET value=? WHERE name=?"},
    {"storing blob", "INSERT OR REPLACE INTO blobs (name, data ) VALUES (?, ?)"},
    {"loading blob", "SELECT data FROM blobs WHERE name=?"},
    {"check blob exists", kCheckBlobExistsSQL},
    {"deleting blob", "DELETE FROM blobs WHERE name=?"},
    {"insert new nodeInfo record with new nodeID", "INSERT INTO nodeInfo (nodeID) VALUES (NULL)"},
    {"insert nodeInfo record with given nodeID if not exists", "INSERT OR IGNORE INTO nodeInfo (nodeID) VALUES (?)"},
    {"insert nodeInfo record with last backup info",
     "INSERT INTO nodeInfo (nodeID, lastBackupRunID, lastBackupPathID) VALUES (?, ?, ?)"},
    {"update nodeInfo last backup info", "UPDATE nodeInfo SET lastBackupRunID=?, lastBackupPathID=? WHERE nodeID=?"},
    {"stamp nodeInfo last backup info",
     "UPDATE nodeInfo SET lastBackupRunID=?, lastBackupPathID=? WHERE nodeID=? AND NOT (lastBackupRunID=? AND "
     "lastBackupPathID!=-1)"},
    {"insert nodeInfo record with last backup info if not exists",
     "INSERT OR IGNORE INTO nodeInfo (nodeID, lastBackupRunID, lastBackupPathID) VALUES (?, ?, ?)"},
    {"load nodeInfo last backup info", "SELECT lastBackupRunID, lastBackupPathID FROM nodeInfo WHERE nodeID=?"},
    {"load all nodeInfo node IDs", "SELECT nodeID FROM nodeInfo"},
    {"load the highest nodeInfo node ID", "SELECT IFNULL(MAX(nodeID), 0) FROM nodeInfo"},
    {"load the highest last backup run ID", "SELECT IFNULL(MAX(lastBackupRunID), -1) FROM nodeInfo"},
    {"find node point", "SELECT pathID, nodeID, hardLinkedPathID FROM nodePoints WHERE persVolumeID=? AND idOnVolume=?"},
    {"load node point", "SELECT persVolumeID, idOnVolume, nodeID, hardLinkedPathID FROM nodePoints WHERE pathID=?"},
    {"remove node point", "DELETE FROM nodePoints WHERE pathID=?"},
    {"store node point",
     "INSERT OR REPLACE INTO nodePoints (pathID, persVolumeID, idOnVolume, nodeID, hardLinkedPathID) VALUES (?, ?, ?, "
     "?, ?)"},
    {"load all node point path IDs", "SELECT pathID FROM nodePoints"},
    // Each path's rows are put in the order of its own load above (a sort
    // here would cost the statement a third).
    {"loading the stream infos of a folder's children",
     "SELECT streamInfo.* FROM pathIDs, streamInfo WHERE pathIDs.parentID=? AND streamInfo.pathID=pathIDs.id"},
};
// This checks the number of texts, not their order; the match with the enum has to be kept by
// hand.
static_assert(sizeof(kStatements) / sizeof(kStatements[0]) == 43, "the 43 statements of the state database");

// These run at each opening, and IF NOT EXISTS leaves a present table as it is. A column added to
// a text here would therefore not reach an existing database; it needs a step of its own, as
// changeTime has in addChangeTimeColumn(). The column order of streamInfo matters too, because
// readStreamInfo() reads SELECT * by position.
const StatementText kTables[] = {
    {"creating itemInfo table", "CREATE TABLE IF NOT EXISTS itemInfo (pathID INTEGER NOT NULL PRIMARY KEY, data BLOB NOT NULL )"},
    {"creating folderIndexTimes table",
     "CREATE TABLE IF NOT EXISTS folderIndexTimes (pathID INTEGER NOT NULL PRIMARY KEY, lastFull INTEGER, lastDiff "
     "INTEGER )"},
    {"creating streamInfo table",
     "CREATE TABLE IF NOT EXISTS streamInfo (streamID INTEGER NOT NULL PRIMARY KEY, pathID INTEGER NOT NULL, name TEXT "
     "NOT NULL, size INTEGER NOT NULL, blockSize INTEGER NOT NULL, blockDigestID INTEGER NOT NULL, fullDigestID "
     "INTEGER NOT NULL, fullDigest BLOB NOT NULL, containerType INTEGER NOT NULL, containerID TEXT NOT NULL, "
     "batchOffset INTEGER NOT NULL, UNIQUE (pathID, name))"},
    {"creating blockHashCache table",
     "CREATE TABLE IF NOT EXISTS blockHashCache (streamID INTEGER NOT NULL PRIMARY KEY, time INTEGER NOT NULL, size "
     "INTEGER NOT NULL, data BLOB NOT NULL )"},
    {"creating counters table", "CREATE TABLE IF NOT EXISTS counters (\tname TEXT NOT NULL UNIQUE, value INTEGER NOT NULL)"},
    {"creating blobs table", "CREATE TABLE IF NOT EXISTS blobs (name TEXT NOT NULL PRIMARY KEY, data BLOB NOT NULL )"},
    {"creating nodeInfo table",
     "CREATE TABLE IF NOT EXISTS nodeInfo (nodeID INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, lastBackupRunID INTEGER "
     "NOT NULL DEFAULT -1, lastBackupPathID INTEGER NOT NULL DEFAULT -1)"},
    {"creating nodePoints table",
     "CREATE TABLE IF NOT EXISTS nodePoints (pathID INTEGER NOT NULL PRIMARY KEY, persVolumeID INTEGER NOT NULL, "
     "idOnVolume INTEGER NOT NULL, nodeID INTEGER NOT NULL, hardLinkedPathID INTEGER NOT NULL )"},
    {"creating nodePoints index",
     "CREATE INDEX IF NOT EXISTS nodePointsVolIDIndex ON nodePoints (persVolumeID, idOnVolume)"},
};

// The constructor inserts the counter rows with these names spelled out in its SQL, so a change of
// name has to be made in both places.
const char* const kCacheSizeCounter = "blockHashCacheSize";
const char* const kNeedRebuildCounter = "needRebuild";
const char* const kCacheSizeMissing = "Internal error: block hash cache size counter not found";
const char* const kNeedRebuildMissing = "Internal error: needRebuild counter not found";

// An invalid time is stored as NULL, which columnTime() turns back into a default CTime. Parameter
// indexes count from 0 here, so index 2 is the third question mark.
void bindTime(tbla::CSQLiteStatement& s, int index, const basq::CTime& t) {
  if (t.isValid())
    s.bindInt64(index, t.toMicros());
  else
    s.bindNull(index);
}

basq::CTime columnTime(CSQLiteCursor& c, int column) {
  return c.isNull(column) ? basq::CTime() : basq::CTime::fromMicros(c.getInt64(column));
}

}  // namespace

// The steps build on each other: tables first, then the added column, then the counter rows, and
// the prepared statements last, because SQLite looks up tables and columns when it prepares a
// statement.
CBackupStateDB::CBackupStateDB(const String& dbPath, int64_t maxBlockHashCacheSize, int32_t busyTimeoutMillis)
    : CBackupPathDatabase(dbPath, busyTimeoutMillis), m_maxBlockHashCacheSize(maxBlockHashCacheSize) {
  guarded([&] {
    // A new database is made in one transaction, with one sync, not one a
    // table. An existing one is opened statement by statement, so that each
    // waits for a busy database: in a transaction that has read (as the
    // statements below do), a write gives up at once.
    std::optional<tbla::CSQLiteTransaction> making;
    // The itemInfo table stands for the whole database: if it is there, making stays empty and
    // each statement below commits by itself.
    if (!hasTable(u"itemInfo")) making.emplace(this);
    for (const StatementText& t : kTables) exec(t.sql, t.description);
    // Runs for a new database too, since the text that creates itemInfo has no changeTime column.
    addChangeTimeColumn();
    // A failure here leaves the counter to the missing-row errors.
    try {
      // OR IGNORE relies on the unique name: at a later opening the row exists and keeps its
      // value, so a cache size of 5000 is not set back to 0.
      exec("INSERT OR IGNORE INTO counters (name, value) VALUES ('blockHashCacheSize',0)",
           "initializing blockHashCacheSize counter");
    } catch (const basq::CError&) {
    }
    try {
      exec("INSERT OR IGNORE INTO counters (name, value) VALUES ('needRebuild',0)", "initializing needRebuild counter");
    } catch (const basq::CError&) {
    }
    if (making) making->commit();
    prepareStatements();
  });
}

CBackupStateDB::~CBackupStateDB() = default;

// m_itemLevel is the transaction depth at which the current item transaction was opened, or 0
// without one. If it was opened at depth 1 and the depth is still 1, the writes join it and
// m_transaction stays empty. If another transaction was opened inside it, the depth is 2, and a
// nested one is made here. At level 0 one is made whatever the depth.
CBackupStateDB::COwnTransaction::COwnTransaction(CBackupStateDB& db) {
  if (db.m_itemLevel == 0 || db.getTransactionDepth() != db.m_itemLevel) m_transaction.emplace(&db);
}

// Does nothing when the writes joined an item transaction: they are then committed with that one.
void CBackupStateDB::COwnTransaction::commit() {
  if (m_transaction) m_transaction->commit();
}

// The outer level is saved by the initializer before the body overwrites it, so item transactions
// can nest and each gives back the level it found.
CBackupStateDB::CItemTransaction::CItemTransaction(CBackupStateDB& db)
    : m_db(db), m_transaction(&db), m_outerItemLevel(db.m_itemLevel) {
  db.m_itemLevel = db.getTransactionDepth();
}

// Also covers the way out without a commit. The body runs before m_transaction is destroyed, so
// the level no longer points at a transaction that is about to end.
CBackupStateDB::CItemTransaction::~CItemTransaction() { m_db.m_itemLevel = m_outerItemLevel; }

void CBackupStateDB::CItemTransaction::commit() {
  // Reset first, so that even if the commit throws, later writes do not take this transaction for
  // one they can join.
  m_db.m_itemLevel = m_outerItemLevel;
  m_transaction.commit();
}

// A database of a version that kept no change times gains the column; its
// rows have none, so each of their files is read once more.
void CBackupStateDB::addChangeTimeColumn() {
  basq::P<tbla::CSQLiteStatement> check = newStatement(
      "SELECT COUNT(*) FROM pragma_table_info('itemInfo') WHERE name='changeTime'", "checking for itemInfo changeTime");
  bool present = false;
  {
    // The inner block ends the cursor, and the statement is released after it, so that this query
    // is finished before ALTER TABLE changes the table.
    basq::P<CSQLiteCursor> c = check->beginExec();
    present = c->next(true) && c->getInt64(0) > 0;
  }
  check = nullptr;
  if (!present) exec("ALTER TABLE itemInfo ADD COLUMN changeTime INTEGER", "adding changeTime to itemInfo table");
}

// Adds the statements in array order, which is what makes a Statement value the index of its text.
void CBackupStateDB::prepareStatements() {
  m_statements.reserve(statementCount);
  for (const StatementText& t : kStatements) m_statements.add(newStatement(t.sql, t.description));
}

// Item information

void CBackupStateDB::getItemInfoResult(CSQLiteCursor& cursor, int column, CFolderIndexMetaInfo& info,
                                       TBuffer<unsigned char>& buffer) {
  // The blob's column differs between the callers: 0 in loadItemInfo(), 1 in getFolderContents().
  // The buffer comes from the caller so that a loop over many rows can use one for all of them.
  cursor.getBlob(column, buffer);
  basq::CBufferStream stream(&buffer);
  basq::CDataInStream in(stream);
  info.load(in);
}

// Asks the kept child rows first and the table second. A path that is not among the kept rows may
// still have an info, either because it lies in another folder or because a store made the rows
// forget it, so a miss there decides nothing.
bool CBackupStateDB::loadItemInfo(int64_t pathID, CFolderIndexMetaInfo& info, basq::CTime* changeTime) {
  return guarded([&] {
    if (CChildRows* rows = childRows()) {
      const auto it = rows->items.find(pathID);
      if (it != rows->items.end()) {
        info = it->second.info;
        if (changeTime) *changeTime = it->second.changeTime;
        return true;
      }
    }
    st(loadItemInfoSt).bindInt64(0, pathID);
    basq::P<CSQLiteCursor> c = st(loadItemInfoSt).beginExec();
    if (!c->next(true)) return false;
    TBuffer<unsigned char> buffer;
    // Decoded into a local first: if the blob cannot be read or verifyEnd() throws, the caller's
    // info and changeTime are still unchanged.
    CFolderIndexMetaInfo loaded;
    getItemInfoResult(*c, 0, loaded, buffer);
    const basq::CTime loadedChangeTime = columnTime(*c, 1);
    c->verifyEnd();
    info = loaded;
    if (changeTime) *changeTime = loadedChangeTime;
    return true;
  });
}

// Uses the loading statement but only asks whether a row comes back; the blob is not decoded, so
// an info that cannot be read counts as present.
bool CBackupStateDB::hasItemInfo(int64_t pathID) {
  return guarded([&] {
    st(loadItemInfoSt).bindInt64(0, pathID);
    return st(loadItemInfoSt).beginExec()->next(true);
  });
}

bool CBackupStateDB::hasAnyItemInfo() {
  return guarded([&] { return st(checkAnyItemInfo).beginExec()->next(true); });
}

// Adds to ids without clearing it, as loadAllNodeIDs() and loadAllNodePointPathIDs() also do.
void CBackupStateDB::loadAllItemInfoPathIDs(basq::TArray<int64_t>& ids) {
  guarded([&] {
    basq::P<CSQLiteCursor> c = st(loadAllItemInfoPathIDsSt).beginExec();
    while (c->next(true)) ids.add(c->getInt64(0));
  });
}

// With an info, the path's row is written or replaced and its streams stay as they are. With null,
// the row goes together with the path's streams and their cached hashes, and changeTime is not
// used.
void CBackupStateDB::storeItemInfo(int64_t pathID, const CFolderIndexMetaInfo* info, const basq::CTime& changeTime) {
  guarded([&] {
    // Done before the write, so that the next load asks the table and not the old copy. If the
    // write then fails, the loss is one extra query.
    forgetChildRows(pathID);
    if (info) {
      TBuffer<unsigned char> buffer;
      basq::CBufferStream stream(&buffer);
      basq::CDataOutStream out(stream);
      info->store(out);
      st(storeItemInfoSt).bindInt64(0, pathID);
      st(storeItemInfoSt).bindBlob(1, buffer);
      bindTime(st(storeItemInfoSt), 2, changeTime);
      st(storeItemInfoSt).exec();
      return;
    }
    COwnTransaction transaction(*this);
    // An empty list leaves no name to keep, so storeStreamInfos() deletes each stream row the path
    // has.
    basq::TArray<StreamInfo> none;
    storeStreamInfos(pathID, none);
    st(deleteItemInfo).bindInt64(0, pathID);
    st(deleteItemInfo).exec();
    transaction.commit();
  });
}

// Lists the children that have an item info, with one query for the whole folder. With
// keepChildRows the decoded rows stay in memory, where loadItemInfo() and loadStreamInfos() find
// them when the caller goes through the children. Only one folder is kept at a time: the rows of
// the one before are dropped even if none are to be kept now.
void CBackupStateDB::getFolderContents(int64_t parentPathID, CFolderContents& contents, bool keepChildRows) {
  guarded([&] {
    m_childRows.reset();
    contents.getItems().clear();
    std::unique_ptr<CChildRows> rows;
    if (keepChildRows) {
      rows = std::make_unique<CChildRows>();
      rows->parentID = parentPathID;
      // Noted before the read, so that childRows() can tell whether a rollback has happened since.
      rows->rollbacks = getRollbackCount();
    }
    st(loadAllChildItemInfos).bindInt64(0, parentPathID);
    basq::P<CSQLiteCursor> c = st(loadAllChildItemInfos).beginExec();
    TBuffer<unsigned char> buffer;
    while (c->next(true)) {
      CFolderIndexMetaInfo info;
      getItemInfoResult(*c, 1, info, buffer);
      const basq::CTime changeTime = columnTime(*c, 2);
      // The item takes its values before info is moved into the kept rows at the end of the loop.
      CFolderItem item(info.getType(), c->getText(0), info.getSize(), info.getDataModifiedTime());
      item.setLastBackupStartTime_NonPersistent(info.getBackupStartTime());
      item.setChangeTime_NonPersistent(changeTime);
      item.setCreatedTime_NonPersistent(info.getCreatedTime());
      item.setIDOnVolume_NonPersistent(info.getIDOnVolume());
      contents.getItems().add(std::move(item));
      if (!rows) continue;
      // A folder of exactly kMaxChildRows children is kept whole; one child more drops all its
      // kept rows. The listing itself goes on to the end, since contents has no such limit.
      if (rows->items.size() == kMaxChildRows)
        rows.reset();
      else
        rows->items.emplace(c->getInt64(3), CChildRows::Item{std::move(info), changeTime});
    }
    // Handed over only after the last row was read. If the loop throws, m_childRows is still empty
    // from the reset above.
    m_childRows = std::move(rows);
  });
}

// Kept rows only while no rollback or SQLite itself could have taken what
// they were read from.
CBackupStateDB::CChildRows* CBackupStateDB::childRows() {
  // The rows may have been read inside a transaction, so a rollback can undo the writes they show.
  // The count does not tell which rows are concerned, so all of them go, and the callers fall back
  // to the table.
  if (m_childRows && (m_childRows->rollbacks != getRollbackCount() || wasTransactionAutoCancelled()))
    m_childRows.reset();
  return m_childRows.get();
}

// Fetches the streams of all children with one query in place of one per child, and sorts them
// into lists by path ID.
void CBackupStateDB::readChildStreams(CChildRows& rows) {
  std::unordered_map<int64_t, basq::TArray<StreamInfo>> streams;
  // Makes an empty list for each kept child first. A child without streams then has an entry too,
  // and loadStreamInfos() can answer for it without a query.
  for (const auto& item : rows.items) streams[item.first];
  st(loadChildStreamInfos).bindInt64(0, rows.parentID);
  basq::P<CSQLiteCursor> c = st(loadChildStreamInfos).beginExec();
  while (c->next(true)) {
    // A child without an info here is asked for on its own.
    const auto it = streams.find(c->getInt64(1));
    // Column 1 of streamInfo is the path ID, which readStreamInfo() passes over.
    if (it != streams.end()) readStreamInfo(*c, it->second.emplace());
  }
  // By name as SQLite orders text: by its UTF-8 bytes, so by code points.
  for (auto& path : streams)
    std::sort(path.second.begin(), path.second.end(), [](const StreamInfo& a, const StreamInfo& b) {
      return compareNamesInCodePointOrder(a.name, b.name) < 0;
    });
  // Set only when all rows are read and sorted; after a failure streamsRead is still false, and
  // the next request reads them again.
  rows.streams = std::move(streams);
  rows.streamsRead = true;
}

// The item has to go along with the streams: readChildStreams() makes lists for the kept items
// only, so a path forgotten before the streams are read does not come back with them.
void CBackupStateDB::forgetChildRows(int64_t pathID) {
  if (CChildRows* rows = childRows()) {
    rows->items.erase(pathID);
    rows->streams.erase(pathID);
  }
}

// Gives the target path the source's item info and streams, but with the backup times and error
// flag passed in. If the source has no item info, the target loses its own.
void CBackupStateDB::copyAllInfo(int64_t targetPathID, int64_t sourcePathID, const basq::CTime& backupStartTime,
                                 const basq::CTime& backupEndTime, bool hadError) {
  guarded([&] {
    COwnTransaction transaction(*this);
    CFolderIndexMetaInfo info;
    basq::CTime changeTime;
    // Hard links share one file, and so its change time.
    if (loadItemInfo(sourcePathID, info, &changeTime)) {
      info.setBackupStartTime(backupStartTime);
      info.setBackupEndTime(backupEndTime);
      info.setHadError(hadError);
      storeItemInfo(targetPathID, &info, changeTime);
    } else {
      storeItemInfo(targetPathID, nullptr);
    }
    basq::TArray<StreamInfo> streams;
    loadStreamInfos(sourcePathID, streams);
    storeStreamInfos(targetPathID, streams);
    // storeStreamInfos() has put the target's stream IDs into the list, so this drops the target's
    // cached hashes and leaves the source's alone. A target row that was updated kept its ID, and
    // its cached hashes would otherwise still describe the content it had before.
    for (const StreamInfo& s : streams) storeStreamBlockHashCache(s.streamID, nullptr);
    transaction.commit();
  });
}

// Folder index times

void CBackupStateDB::getFolderIndexTimes(int64_t pathID, basq::CTime& lastFull, basq::CTime& lastDiff) {
  // Both times are reset first, so a path without a row gives two default times and not what the
  // caller passed in.
  guarded([&] {
    lastFull = basq::CTime();
    lastDiff = basq::CTime();
    st(loadFolderIndexTimes).bindInt64(0, pathID);
    basq::P<CSQLiteCursor> c = st(loadFolderIndexTimes).beginExec();
    if (!c->next(true)) return;
    lastFull = columnTime(*c, 0);
    lastDiff = columnTime(*c, 1);
  });
}

// A null pointer keeps the stored time. INSERT OR REPLACE writes the whole row, so the old times
// have to be read first: with only lastFull given, the row gets the new full time and the old diff
// time.
void CBackupStateDB::setFolderIndexTimes(int64_t pathID, const basq::CTime* lastFull, const basq::CTime* lastDiff) {
  guarded([&] {
    COwnTransaction transaction(*this);
    basq::CTime full, diff;
    getFolderIndexTimes(pathID, full, diff);
    tbla::CSQLiteStatement& s = st(insertFolderIndexTimes);
    s.bindInt64(0, pathID);
    bindTime(s, 1, lastFull ? *lastFull : full);
    bindTime(s, 2, lastDiff ? *lastDiff : diff);
    s.exec();
    transaction.commit();
  });
}

// Streams

void CBackupStateDB::readStreamInfo(CSQLiteCursor& c, StreamInfo& info) {
  // By position: the column order of the table is fixed.
  info.streamID = c.getInt64(0);
  // Column 1, the path ID, is left out: StreamInfo is filled without it, and the callers get it
  // elsewhere.
  info.name = c.getText(2);
  info.size = c.getInt64(3);
  info.blockSize = static_cast<int32_t>(c.getInt64(4));
  info.blockDigestID = static_cast<int32_t>(c.getInt64(5));
  info.fullDigestID = static_cast<int32_t>(c.getInt64(6));
  c.getBlob(7, info.fullDigest);
  info.containerType = static_cast<int32_t>(c.getInt64(8));
  info.containerID = c.getText(9);
  info.batchOffset = static_cast<int32_t>(c.getInt64(10));
}

// When there is no such stream, info is left as it was. This and findStreamID() ask the table even
// if the folder's rows are kept.
bool CBackupStateDB::loadStreamInfo(StreamInfo& info, int64_t pathID, const String& name) {
  return guarded([&] {
    if (isStreamless(pathID)) return false;
    st(loadStreamInfoSt).bindInt64(0, pathID);
    st(loadStreamInfoSt).bindText(1, name);
    basq::P<CSQLiteCursor> c = st(loadStreamInfoSt).beginExec();
    if (!c->next(true)) return false;
    readStreamInfo(*c, info);
    return true;
  });
}

// Tries three sources in turn: the set of paths known to have no streams, the kept child rows, and
// the table. The order is by name in each case, so callers cannot tell which one answered.
void CBackupStateDB::loadStreamInfos(int64_t pathID, basq::TArray<StreamInfo>& infos) {
  guarded([&] {
    infos.clear();
    if (isStreamless(pathID)) return;
    if (CChildRows* rows = childRows(); rows && rows->items.count(pathID)) {
      // The streams are read when the first child asks, so a folder whose children's streams are
      // not needed costs no query for them.
      if (!rows->streamsRead) readChildStreams(*rows);
      // A kept child can lack a list here, because deleteStream() drops the list but not the item.
      // The table then answers.
      const auto it = rows->streams.find(pathID);
      if (it != rows->streams.end()) {
        infos = it->second;
        return;
      }
    }
    st(loadAllStreamInfos).bindInt64(0, pathID);
    basq::P<CSQLiteCursor> c = st(loadAllStreamInfos).beginExec();
    while (c->next(true)) readStreamInfo(*c, infos.emplace());
  });
}

int64_t CBackupStateDB::findStreamID(int64_t pathID, const String& name) {
  return guarded([&] {
    if (isStreamless(pathID)) return int64_t{-1};
    st(findStreamIDSt).bindInt64(0, pathID);
    st(findStreamIDSt).bindText(1, name);
    basq::P<CSQLiteCursor> c = st(findStreamIDSt).beginExec();
    return c->next(true) ? c->getInt64(0) : int64_t{-1};
  });
}

// Each number of names needs its own SQL, made at first use and kept under that number. For 2 it
// ends in "pathID=? AND name!=? AND name!=?"; for 0 only the path is tested, which finds all its
// streams.
tbla::CSQLiteStatement& CBackupStateDB::getFindOtherStreamIDsStatement(int32_t nameCount) {
  basq::P<tbla::CSQLiteStatement>& s = m_findOtherStreamIDsStatements[nameCount];
  if (!s) {
    String sql("SELECT streamID FROM streamInfo WHERE pathID=?");
    for (int32_t i = 0; i < nameCount; ++i) sql += " AND name!=?";
    s = newStatement(sql, "finding obsolete stream infos");
  }
  return *s;
}

// Makes infos the complete set of the path's streams. A name that has a row is updated and keeps
// its stream ID, and with it its cached hashes; a new name is inserted; a row whose name is not in
// infos is deleted. Each element of infos gets its row's ID back.
void CBackupStateDB::storeStreamInfos(int64_t pathID, basq::TArray<StreamInfo>& infos) {
  guarded([&] {
    // One transaction for the rows, the streams that are gone and their
    // cached hashes: after a crash the path has its old streams or its new
    // ones, never a mix that the next diff would read.
    COwnTransaction transaction(*this);
    forgetChildRows(pathID);
    // Its only rows are then the ones stored here.
    const bool streamless = m_streamlessPaths.erase(pathID) != 0;
    for (size_t i = 0; i < infos.size(); ++i) {
      StreamInfo& info = infos[i];
      // A path without streams needs no lookup, except when the list has a name twice. With "a",
      // "b", "a" the first two are inserted unasked; the third has to find the first one's row and
      // update it, because a second insert would break the UNIQUE on path and name.
      const auto namedBefore = [&] {
        return std::any_of(infos.begin(), infos.begin() + static_cast<std::ptrdiff_t>(i),
                           [&](const StreamInfo& earlier) { return earlier.name == info.name; });
      };
      const int64_t found = streamless && !namedBefore() ? int64_t{-1} : findStreamID(pathID, info.name);
      // Both statements take the same ten values in the same order, so one set of binds serves
      // either. The update has an eleventh parameter, the stream ID of the row to change.
      tbla::CSQLiteStatement& s = st(found == -1 ? insertStreamInfo : updateStreamInfo);
      s.bindInt64(0, pathID);
      s.bindText(1, info.name);
      s.bindInt64(2, info.size);
      s.bindInt(3, info.blockSize);
      s.bindInt(4, info.blockDigestID);
      s.bindInt(5, info.fullDigestID);
      s.bindBlob(6, info.fullDigest);
      s.bindInt(7, info.containerType);
      s.bindText(8, info.containerID);
      s.bindInt(9, info.batchOffset);
      if (found != -1) s.bindInt64(10, found);
      s.exec();
      // Read right after the insert, before another one replaces it. An update does not set
      // SQLite's last inserted row ID, so there the ID found earlier is used.
      info.streamID = found == -1 ? getLastInsertedRowID() : found;
    }
    // There were no rows before, so none can be obsolete, and the search below is saved.
    if (streamless) {
      transaction.commit();
      return;
    }
    tbla::CSQLiteStatement& others = getFindOtherStreamIDsStatement(static_cast<int32_t>(infos.size()));
    others.bindInt64(0, pathID);
    for (size_t i = 0; i < infos.size(); ++i) others.bindText(static_cast<int>(i + 1), infos[i].name);
    // The IDs are collected and the cursor is closed before anything is deleted, because
    // deleteStream() changes the table that the cursor walks through.
    basq::TArray<int64_t> obsolete;
    {
      basq::P<CSQLiteCursor> c = others.beginExec();
      while (c->next(true)) obsolete.add(c->getInt64(0));
    }
    for (int64_t streamID : obsolete) deleteStream(streamID);
    transaction.commit();
  });
}

// Removes a stream's row and its cached hashes. Only the stream ID is known here, while the kept
// lists go by path, so they are searched, and a list that holds the ID is dropped whole.
void CBackupStateDB::deleteStream(int64_t streamID) {
  guarded([&] {
    if (CChildRows* rows = childRows()) {
      std::erase_if(rows->streams, [&](const auto& path) {
        return std::any_of(path.second.begin(), path.second.end(),
                           [&](const StreamInfo& s) { return s.streamID == streamID; });
      });
    }
    st(deleteStreamInfo).bindInt64(0, streamID);
    st(deleteStreamInfo).exec();
    storeStreamBlockHashCache(streamID, nullptr);
  });
}

// Only an ID that has no stream rows may come in here: for an ID in the set, the stream loads
// answer "none" without asking the table. Taking IDs out does no harm, it only brings the queries
// back, so a full set is simply emptied.
void CBackupStateDB::pathIDMade(int64_t id) {
  if (m_streamlessPaths.size() >= kMaxStreamlessPaths) m_streamlessPaths.clear();
  m_streamlessPaths.insert(id);
}

// Block hash cache

void CBackupStateDB::storeStreamBlockHashCache(int64_t streamID, const CDataItemBlockHashes* hashes) {
  guarded([&] { storeStreamBlockHashCacheInternal(streamID, hashes, true); });
}

// Stores, replaces or drops one stream's entry and moves the size counter by the difference. An
// entry that goes from 300 to 500 bytes adds 200; dropping it then takes off 500. With enforce
// false, the cache is not trimmed afterwards.
void CBackupStateDB::storeStreamBlockHashCacheInternal(int64_t streamID, const CDataItemBlockHashes* hashes,
                                                       bool enforce) {
  COwnTransaction transaction(*this);
  int64_t oldSize = 0;
  bool held = false;
  st(getCacheEntrySize).bindInt64(0, streamID);
  {
    // Ended by the block, so that the query is finished before the same row is replaced or
    // deleted.
    basq::P<CSQLiteCursor> c = st(getCacheEntrySize).beginExec();
    held = c->next(true);
    if (held) oldSize = c->getInt64(0);
  }
  // A drop of what is not there (every new stream's) writes nothing: a run
  // of small files dropped one entry a file.
  if (!hashes && !held) {
    transaction.commit();
    return;
  }
  int64_t newSize = 0;
  if (hashes) {
    TBuffer<unsigned char> buffer;
    basq::CBufferStream stream(&buffer);
    basq::CDataOutStream out(stream);
    hashes->store(out);
    newSize = static_cast<int64_t>(buffer.getUsed());
    tbla::CSQLiteStatement& s = st(storeCacheEntry);
    s.bindInt64(0, streamID);
    // The time of storing decides the order in which entries are evicted. Loading an entry does
    // not renew it, so one that is read often goes as early as one that is not.
    s.bindInt64(1, basq::CTime::now().toMicros());
    s.bindInt64(2, newSize);
    s.bindBlob(3, buffer);
    s.exec();
  } else {
    st(deleteCacheEntry).bindInt64(0, streamID);
    st(deleteCacheEntry).exec();
  }
  // The size counter moves in the entry's transaction, so a crash never
  // leaves it counting an entry that is not there, or missing one that is.
  addToCounter(kCacheSizeCounter, newSize - oldSize, kCacheSizeMissing);
  // Only a store can take the cache past its limit.
  if (enforce && hashes) enforceMaxBlockHashCacheSize();
  transaction.commit();
}

// Evicts the entries stored longest ago once the counter is above the limit; a total equal to the
// limit is left alone. An entry that is larger than the whole limit can be evicted right after it
// was stored.
void CBackupStateDB::enforceMaxBlockHashCacheSize() {
  const int64_t total = loadCounter(kCacheSizeCounter, kCacheSizeMissing);
  const int64_t max = m_maxBlockHashCacheSize;
  if (total <= max) return;
  COwnTransaction transaction(*this);
  // Down to three quarters of the limit, so that not every store evicts.
  int64_t excess = total + max / 4 - max;
  // Collected first and dropped after the cursor is closed, since each drop deletes from the table
  // being read.
  basq::TArray<int64_t> victims;
  {
    basq::P<CSQLiteCursor> c = st(findOldestCacheEntries).beginExec();
    while (excess > 0 && c->next(true)) {
      victims.add(c->getInt64(0));
      excess -= c->getInt64(1);
    }
  }
  // The excess is at most the total, so entries that add up to the counter's value would have
  // covered it. If some is left after the last row, the counter counts bytes that no entry holds.
  if (excess > 0)
    throw dbError("Internal error: cache size calculations not consistent.", getStateDBErrorDomain(), 2);
  // The victims' caches go; dropping them needs no further trimming.
  constexpr const CDataItemBlockHashes* kDropCache = nullptr;
  constexpr bool kNoTrim = false;
  for (int64_t streamID : victims) storeStreamBlockHashCacheInternal(streamID, kDropCache, kNoTrim);
  transaction.commit();
}

// False means that no entry is stored, and hashes is then unchanged. Unlike loadItemInfo(), this
// decodes straight into the caller's object, so after an exception its content must not be used.
bool CBackupStateDB::loadStreamBlockHashCache(int64_t streamID, CDataItemBlockHashes& hashes) {
  return guarded([&] {
    st(loadCacheEntry).bindInt64(0, streamID);
    basq::P<CSQLiteCursor> c = st(loadCacheEntry).beginExec();
    if (!c->next(true)) return false;
    TBuffer<unsigned char> buffer;
    c->getBlob(1, buffer);
    c->verifyEnd();
    basq::CBufferStream stream(&buffer);
    basq::CDataInStream in(stream);
    hashes.load(in);
    // The hashes have to use up the whole blob; bytes left over mean that it was not written in
    // the form just read.
    if (!in.isEndOfStream())
      throw CStreamFormatError("Internal error: additional data after block hash cache data from backup history DB",
                               CStreamFormatError::invalidContent);
    return true;
  });
}

int64_t CBackupStateDB::getTotalBlockHashCacheSize() {
  return guarded([&] { return loadCounter(kCacheSizeCounter, kCacheSizeMissing); });
}

// The entries and the counter change in one transaction, so that the counter does not go on
// counting entries that are gone.
void CBackupStateDB::clearBlockHashCache() {
  guarded([&] {
    COwnTransaction transaction(*this);
    st(clearCache).exec();
    setCounter(kCacheSizeCounter, 0, kCacheSizeMissing);
    transaction.commit();
  });
}

// Counters

int64_t CBackupStateDB::loadCounter(const char* name, const char* missingMessage) {
  st(loadCounterValue).bindText(0, name);
  basq::P<CSQLiteCursor> c = st(loadCounterValue).beginExec();
  // A missing row is an error and not a zero: the constructor lets a failed insert of the counter
  // pass, and it comes to light here.
  if (!c->next(true)) throw dbError(missingMessage, getStateDBErrorDomain(), 1);
  return c->getInt64(0);
}

void CBackupStateDB::addToCounter(const char* name, int64_t delta, const char* missingMessage) {
  st(addToCounterValue).bindInt64(0, delta);
  st(addToCounterValue).bindText(1, name);
  st(addToCounterValue).exec();
  // A missing row would take the change silently.
  if (getLastChangedRowCount() == 0) throw dbError(missingMessage, getStateDBErrorDomain(), 1);
}

void CBackupStateDB::setCounter(const char* name, int64_t value, const char* missingMessage) {
  st(setCounterValue).bindInt64(0, value);
  st(setCounterValue).bindText(1, name);
  st(setCounterValue).exec();
  // SQLite counts the rows an UPDATE matches, even if the value stays the same. Setting 0 over 0
  // therefore still reports one row, and no row means that the counter is missing.
  if (getLastChangedRowCount() == 0) throw dbError(missingMessage, getStateDBErrorDomain(), 1);
}

bool CBackupStateDB::getNeedRebuild() {
  // Stored as 0 or 1 by setNeedRebuild(); any other value than 0 reads as true.
  return guarded([&] { return loadCounter(kNeedRebuildCounter, kNeedRebuildMissing) != 0; });
}

void CBackupStateDB::setNeedRebuild(bool needRebuild) {
  guarded([&] {
    COwnTransaction transaction(*this);
    setCounter(kNeedRebuildCounter, needRebuild ? 1 : 0, kNeedRebuildMissing);
    transaction.commit();
  });
}

// Blobs

void CBackupStateDB::storeBlob(const String& name, const TBuffer<unsigned char>* data) {
  // Null data deletes the blob, and deleting a name that is not there is no error. A stored name
  // is replaced.
  guarded([&] {
    if (data) {
      st(storeBlobSt).bindText(0, name);
      st(storeBlobSt).bindBlob(1, *data);
      st(storeBlobSt).exec();
    } else {
      st(deleteBlob).bindText(0, name);
      st(deleteBlob).exec();
    }
  });
}

basq::P<TBuffer<unsigned char>> CBackupStateDB::loadBlob(const String& name) {
  return guarded([&] {
    st(loadBlobSt).bindText(0, name);
    basq::P<CSQLiteCursor> c = st(loadBlobSt).beginExec();
    // A missing blob gives a null pointer, which tells it apart from a blob that is there but has
    // no bytes.
    if (!c->next(true)) return basq::P<TBuffer<unsigned char>>();
    basq::P<TBuffer<unsigned char>> data(new TBuffer<unsigned char>());
    c->getBlob(0, *data);
    return data;
  });
}

bool CBackupStateDB::blobExists(const String& name) {
  return guarded([&] {
    st(checkBlobExists).bindText(0, name);
    basq::P<CSQLiteCursor> c = st(checkBlobExists).beginExec();
    // COUNT gives a row even when nothing matches, so the number has to be looked at and not just
    // whether a row came.
    return c->next(true) && c->getInt64(0) > 0;
  });
}

// Static, for a path where there may be no database yet. It opens a plain CSQLiteDB, because the
// constructor of CBackupStateDB would create its tables and counters there.
bool CBackupStateDB::blobExistsInDB(const String& dbPath, const String& name, int32_t busyTimeoutMillis) {
  // Asked where no database is, SQLite would make one.
  const bool windowsPath =
      basq::CWindowsPathTraits::getDriveLength(dbPath) > 0 || basq::CWindowsPathTraits::isUNCPath(dbPath);
  // stat() needs the path in the host's form, so one with a drive letter or a UNC start is
  // translated first. The database gets dbPath as it was passed in.
  const std::string host =
      windowsPath ? basq::toHostPath(basq::TPathImpl<basq::CWindowsPathTraits>(dbPath)) : dbPath.toUTF8();
  struct stat info;
  // Anything but a regular file, such as a folder, counts as having no blob.
  if (::stat(host.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  basq::P<tbla::CSQLiteDB> db(new tbla::CSQLiteDB(dbPath, busyTimeoutMillis));
  try {
    basq::P<tbla::CSQLiteStatement> s = db->newStatement(kCheckBlobExistsSQL, "check blob exists (static)");
    s->bindText(0, name);
    basq::P<CSQLiteCursor> c = s->beginExec();
    return c->next(true) && c->getInt64(0) > 0;
  } catch (basq::CError& e) {
    // Only an SQLite error that names no database yet gets this path; others go on as they are.
    if (e.getDomain() == "sqlite" && e.getProp("dbPath").isEmpty()) e.setProp("dbPath", dbPath);
    throw;
  }
}

// Nodes

int64_t CBackupStateDB::newNodeID() {
  // Inserting NULL lets SQLite choose the ID. AUTOINCREMENT makes it higher than those the table
  // has held before, so the ID of a deleted node does not come back. The run and path of the new
  // record are -1 by default.
  return guarded([&] {
    st(insertNewNodeInfo).exec();
    return getLastInsertedRowID();
  });
}

// Makes sure that the IDs from newNodeID() come out above floor. With 5 as the highest ID and a
// floor of 100, a record 100 is inserted, and the next new node gets 101. That record stays in the
// table as a node without a backup. An empty table counts as 0.
void CBackupStateDB::moveNewNodeIDsAbove(int64_t floor) {
  guarded([&] {
    basq::P<CSQLiteCursor> c = st(maxNodeInfoID).beginExec();
    const int64_t highest = c->next(true) ? c->getInt64(0) : 0;
    // Ends the query before the insert into the same table.
    c = nullptr;
    if (highest >= floor) return;
    st(insertNodeInfoIfNotExists).bindInt64(0, floor);
    st(insertNodeInfoIfNotExists).exec();
  });
}

// A record that exists keeps its last run and path.
void CBackupStateDB::ensureNodeRecordExists(int64_t nodeID) {
  guarded([&] {
    st(insertNodeInfoIfNotExists).bindInt64(0, nodeID);
    st(insertNodeInfoIfNotExists).exec();
  });
}

// Overwrites the run and path whatever they were, which stampNodeLastBackup() does not. The update
// matches an existing row even if nothing in it changes, so the plain insert is reached only when
// there is none.
void CBackupStateDB::setNodeLastBackupRunID(int64_t nodeID, int64_t runID, int64_t pathID) {
  guarded([&] {
    tbla::CSQLiteStatement& update = st(updateNodeInfoLastBackup);
    update.bindInt64(0, runID);
    update.bindInt64(1, pathID);
    update.bindInt64(2, nodeID);
    update.exec();
    if (getLastChangedRowCount() != 0) return;
    tbla::CSQLiteStatement& insert = st(insertNodeInfoWithLastBackup);
    insert.bindInt64(0, nodeID);
    insert.bindInt64(1, runID);
    insert.bindInt64(2, pathID);
    insert.exec();
  });
}

// Keeps the first path that a run gives a node. In run 7, a record (7, -1) given path 20 becomes
// (7, 20), and a later call with path 30 leaves it so; run 8 with path 30 then makes it (8, 30).
void CBackupStateDB::stampNodeLastBackup(int64_t nodeID, int64_t runID, int64_t pathID) {
  guarded([&] {
    tbla::CSQLiteStatement& update = st(stampNodeInfoLastBackup);
    update.bindInt64(0, runID);
    update.bindInt64(1, pathID);
    update.bindInt64(2, nodeID);
    // The run ID is bound twice, once as the new value and once for the comparison in the WHERE
    // clause.
    update.bindInt64(3, runID);
    update.exec();
    if (getLastChangedRowCount() != 0) return;
    // No row, or one stamped already: only the first inserts.
    tbla::CSQLiteStatement& insert = st(insertNodeInfoWithLastBackupIfNotExists);
    insert.bindInt64(0, nodeID);
    insert.bindInt64(1, runID);
    insert.bindInt64(2, pathID);
    insert.exec();
  });
}

// A node without a record and one with the default values both give -1 for run and path. pathID
// may be null if the path is not wanted.
int64_t CBackupStateDB::getNodeLastBackupRunID(int64_t nodeID, int64_t* pathID) {
  return guarded([&] {
    st(loadNodeInfoLastBackup).bindInt64(0, nodeID);
    basq::P<CSQLiteCursor> c = st(loadNodeInfoLastBackup).beginExec();
    int64_t runID = -1, lastPath = -1;
    if (c->next(true)) {
      runID = c->getInt64(0);
      lastPath = c->getInt64(1);
    }
    if (pathID) *pathID = lastPath;
    return runID;
  });
}

// Gives -1 for an empty table, and also when no node has a run yet, since that is the default in
// each record.
int64_t CBackupStateDB::getHighestNodeLastBackupRunID() {
  return guarded([&] {
    basq::P<CSQLiteCursor> c = st(maxNodeLastBackupRunID).beginExec();
    return c->next(true) ? c->getInt64(0) : int64_t(-1);
  });
}

void CBackupStateDB::loadAllNodeIDs(basq::TArray<int64_t>& ids) {
  guarded([&] {
    basq::P<CSQLiteCursor> c = st(loadAllNodeInfoIDs).beginExec();
    while (c->next(true)) ids.add(c->getInt64(0));
  });
}

// Can find several points, because the index on volume and ID is not unique: different paths may
// share one pair. The query does not return the pair, so it is filled in from the arguments.
void CBackupStateDB::findNodePoints(basq::TArray<NodePoint>& points, int64_t persVolumeID, int64_t idOnVolume) {
  guarded([&] {
    points.clear();
    st(findNodePoint).bindInt64(0, persVolumeID);
    st(findNodePoint).bindInt64(1, idOnVolume);
    basq::P<CSQLiteCursor> c = st(findNodePoint).beginExec();
    while (c->next(true)) {
      NodePoint& p = points.emplace();
      p.pathID = c->getInt64(0);
      p.persVolumeID = persVolumeID;
      p.idOnVolume = idOnVolume;
      p.nodeID = c->getInt64(1);
      p.hardLinkedPathID = c->getInt64(2);
    }
  });
}

// The path ID is the primary key, so there is at most one row; without it, point is left
// unchanged.
bool CBackupStateDB::loadNodePoint(int64_t pathID, NodePoint& point) {
  return guarded([&] {
    st(loadNodePointSt).bindInt64(0, pathID);
    basq::P<CSQLiteCursor> c = st(loadNodePointSt).beginExec();
    if (!c->next(true)) return false;
    point.pathID = pathID;
    point.persVolumeID = c->getInt64(0);
    point.idOnVolume = c->getInt64(1);
    point.nodeID = c->getInt64(2);
    point.hardLinkedPathID = c->getInt64(3);
    return true;
  });
}

// A path has one node point. Storing another replaces the old one, even if it named a different
// volume or node.
void CBackupStateDB::storeNodePoint(const NodePoint& point) {
  guarded([&] {
    tbla::CSQLiteStatement& s = st(storeNodePointSt);
    s.bindInt64(0, point.pathID);
    s.bindInt64(1, point.persVolumeID);
    s.bindInt64(2, point.idOnVolume);
    s.bindInt64(3, point.nodeID);
    s.bindInt64(4, point.hardLinkedPathID);
    s.exec();
  });
}

// Only the link from the path goes; the node's own record in nodeInfo stays.
void CBackupStateDB::removeNodePoint(int64_t pathID) {
  guarded([&] {
    st(removeNodePointSt).bindInt64(0, pathID);
    st(removeNodePointSt).exec();
  });
}

void CBackupStateDB::loadAllNodePointPathIDs(basq::TArray<int64_t>& ids) {
  guarded([&] {
    basq::P<CSQLiteCursor> c = st(loadAllNodePointPathIDsSt).beginExec();
    while (c->next(true)) ids.add(c->getInt64(0));
  });
}

}  // namespace strx
