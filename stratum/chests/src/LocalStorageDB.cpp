#include "strx/LocalStorageDB.h"

#include <sqlite3.h>

#include <optional>

#include "basq/Error.h"
#include "strx/EngineErrors.h"
#include "strx/RecordStreams.h"
#include "tabula/SQLiteError.h"
#include "tabula/SQLiteTransaction.h"

namespace strx {

using basq::P;
using basq::String;
using tbla::CSQLiteCursor;
using tbla::CSQLiteTransaction;

namespace {

// 10 s for a locked database: a reader's short transaction ends well within it.
constexpr int kBusyTimeoutMs = 10000;

}  // namespace

CLocalStorageDB::CLocalStorageDB(basq::IFileSystem* fileSystem, const basq::CURI& dbFile,
                                 const basq::CURI& tempFolder, bool skipTableCreation, bool mustExist)
    : tbla::CSQLiteDB(fileSystem, dbFile, tempFolder, dbFile.getParent(), kBusyTimeoutMs, mustExist) {
  if (!skipTableCreation) ensureTablesExist();
  prepareStatements();
}

CLocalStorageDB::CLocalStorageDB(basq::IFileSystem* fileSystem, const basq::CURI& dbFile,
                                 const basq::CURI& tempFolder, ForListing)
    : tbla::CSQLiteDB(fileSystem, dbFile, tempFolder, dbFile.getParent(), kBusyTimeoutMs, false) {
  findFileEntryStatement(false);
}

std::array<CLocalStorageDB::CStatement*, 12> CLocalStorageDB::statements() {
  return {&m_loadCounterValue, &m_addCounterValue, &m_setCounterValue, &m_setCounterValueIfEqual,
          &m_insertFileEntry, &m_rawInsertFileEntry, &m_findFileEntryByName, &m_getFileEntryByID,
          &m_changeEntryName, &m_changeEntryStoreTimeAndSize, &m_deleteEntryByName, &m_deleteEntryByID};
}

P<CLocalStorageDB> CLocalStorageDB::openForListing(basq::IFileSystem* fileSystem, const basq::CURI& dbFile,
                                                   const basq::CURI& tempFolder) {
  return new CLocalStorageDB(fileSystem, dbFile, tempFolder, ForListing());
}

CLocalStorageDB::~CLocalStorageDB() {
  // Statements go before the connection.
  for (CStatement* s : statements())
    s->reset();
  m_findWithPrefix = m_findWithPrefixAfter = nullptr;
}

void CLocalStorageDB::ensureTablesExist() {
  // A new index is made in one transaction: one sync (and, kept elsewhere,
  // one write-back), not one a table. An existing one as before, statement
  // by statement, so that each waits for a busy index: in a transaction
  // that has read, a write gives up at once.
  std::optional<CSQLiteTransaction> making;
  if (!hasTable(u"files")) making.emplace(this);
  exec(u"CREATE TABLE IF NOT EXISTS counters (\tname TEXT NOT NULL UNIQUE, value INTEGER NOT NULL)",
       u"creating counters table");
  exec(u"CREATE TABLE IF NOT EXISTS files ( id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL "
       u"UNIQUE, storeTime INTEGER NOT NULL, size INTEGER NOT NULL)",
       u"creating files table");
  exec(u"CREATE TABLE IF NOT EXISTS filesToDelete (id INTEGER NOT NULL PRIMARY KEY)", u"creating filesToDelete table");
  // Only where a counter is missing: a reader of an index (a restore beside
  // the run) that wrote here would hold the write lock for a moment, and the
  // writer's transaction that has read gives up at once when it meets it.
  if (making || countersMissing()) {
    exec(u"INSERT OR IGNORE INTO counters (name, value) VALUES ('nextUploadSlotID', 1)",
         u"initializing nextUploadSlotID counter");
    exec(u"INSERT OR IGNORE INTO counters (name, value) VALUES ('nextRunID', 1)", u"initializing nextRunID counter");
  }
  if (making) making->commit();
}

bool CLocalStorageDB::countersMissing() {
  P<tbla::CSQLiteStatement> count = newStatement(
      u"SELECT COUNT(*) FROM counters WHERE name IN ('nextUploadSlotID', 'nextRunID')", u"counting the counters");
  P<tbla::CSQLiteCursor> rows = count->beginExec();
  return !rows->next() || rows->getInt64(0) < 2;
}

void CLocalStorageDB::prepareStatements() {
  // All at once: an index that lacks what they name fails at its open.
  for (CStatement* s : statements())
    s->prepare();
}

int64_t CLocalStorageDB::newFileEntry(const String& name, basq::CTime storeTime, int64_t size) {
  CSQLiteTransaction transaction(this);
  m_insertFileEntry->bindText(0, name);
  m_insertFileEntry->bindInt64(1, storeTime.toMicros());
  m_insertFileEntry->bindInt64(2, size);
  basq::PC<basq::CError> insertError;
  int64_t id;
  if (m_insertFileEntry->tryExec(insertError)) {
    id = getLastInsertedRowID();
  } else {
    if (wasTransactionAutoCancelled()) insertError->throwClone();
    id = updateFileEntryByName(name, storeTime, size);
    if (id == -1) insertError->throwClone();
  }
  transaction.commit();
  return id;
}

void CLocalStorageDB::rawInsertFileEntry(int64_t id, const String& name, basq::CTime storeTime, int64_t size) {
  CSQLiteTransaction transaction(this);
  m_rawInsertFileEntry->bindInt64(0, id);
  m_rawInsertFileEntry->bindText(1, name);
  m_rawInsertFileEntry->bindInt64(2, storeTime.toMicros());
  m_rawInsertFileEntry->bindInt64(3, size);
  m_rawInsertFileEntry->exec();
  transaction.commit();
}

int64_t CLocalStorageDB::findFileEntry(const String& name, basq::CTime* storeTime, int64_t* size) {
  m_findFileEntryByName->bindText(0, name);
  P<CSQLiteCursor> cursor = m_findFileEntryByName->beginExec();
  if (!cursor->next()) return -1;
  int64_t id = cursor->getInt64(0);
  basq::CTime time = basq::CTime::fromMicros(cursor->getInt64(1));
  int64_t s = cursor->getInt64(2);
  cursor->verifyEnd();
  if (storeTime) *storeTime = time;
  if (size) *size = s;
  return id;
}

String CLocalStorageDB::findFileEntryByID(int64_t id, basq::CTime* storeTime, int64_t* size) {
  m_getFileEntryByID->bindInt64(0, id);
  P<CSQLiteCursor> cursor = m_getFileEntryByID->beginExec();
  if (!cursor->next()) return String();
  String name = cursor->getText(0);
  basq::CTime time = basq::CTime::fromMicros(cursor->getInt64(1));
  int64_t s = cursor->getInt64(2);
  cursor->verifyEnd();
  if (storeTime) *storeTime = time;
  if (size) *size = s;
  return name;
}

int64_t CLocalStorageDB::renameFileEntry(const String& oldName, const String& newName) {
  CSQLiteTransaction transaction(this);
  int64_t oldID = findFileEntry(oldName);
  int64_t replaced = findFileEntry(newName);
  if (replaced != -1) {
    m_deleteEntryByID->bindInt64(0, replaced);
    m_deleteEntryByID->exec();
  }
  m_changeEntryName->bindText(0, newName);
  m_changeEntryName->bindInt64(1, oldID);
  m_changeEntryName->exec();
  transaction.commit();
  return replaced;
}

void CLocalStorageDB::deleteFileEntry(const String& name) {
  m_deleteEntryByName->bindText(0, name);
  m_deleteEntryByName->exec();
}

void CLocalStorageDB::deleteFileEntryLeavingFileToDelete(int64_t id, const std::vector<int64_t>& deleted) {
  CSQLiteTransaction transaction(this);
  forgetFilesToDelete(deleted);
  m_deleteEntryByID->bindInt64(0, id);
  m_deleteEntryByID->exec();
  P<tbla::CSQLiteStatement> mark =
      newStatement(u"INSERT OR IGNORE INTO filesToDelete (id) VALUES (?)", u"recording a file to delete");
  mark->bindInt64(0, id);
  mark->exec();
  transaction.commit();
}

std::vector<int64_t> CLocalStorageDB::getFilesToDelete() {
  std::vector<int64_t> ids;
  if (!hasTable(u"filesToDelete")) return ids;
  // A row naming the ID again (an index rebuilt from the files) keeps its file.
  P<CSQLiteCursor> cursor =
      newStatement(u"SELECT id FROM filesToDelete WHERE id NOT IN (SELECT id FROM files) ORDER BY id",
                   u"listing files to delete")
          ->beginExec();
  while (cursor->next()) ids.push_back(cursor->getInt64(0));
  return ids;
}

void CLocalStorageDB::forgetFilesToDelete(const std::vector<int64_t>& deleted) {
  if (deleted.empty()) return;
  CSQLiteTransaction transaction(this);
  P<tbla::CSQLiteStatement> forget =
      newStatement(u"DELETE FROM filesToDelete WHERE id=?", u"forgetting a file to delete");
  for (int64_t id : deleted) {
    forget->bindInt64(0, id);
    forget->exec();
  }
  transaction.commit();
}

void CLocalStorageDB::updateFileEntryByID(int64_t id, basq::CTime storeTime, int64_t size) {
  m_changeEntryStoreTimeAndSize->bindInt64(0, storeTime.toMicros());
  m_changeEntryStoreTimeAndSize->bindInt64(1, size);
  m_changeEntryStoreTimeAndSize->bindInt64(2, id);
  m_changeEntryStoreTimeAndSize->exec();
}

int64_t CLocalStorageDB::updateFileEntryByName(const String& name, basq::CTime storeTime, int64_t size) {
  int64_t id = findFileEntry(name);
  if (id != -1) updateFileEntryByID(id, storeTime, size);
  return id;
}

int64_t CLocalStorageDB::reserveIDs(const String& counterName, int count) {
  CSQLiteTransaction transaction(this);
  m_addCounterValue->bindInt64(0, count);
  m_addCounterValue->bindText(1, counterName);
  m_addCounterValue->exec();
  m_loadCounterValue->bindText(0, counterName);
  int64_t value;
  {
    P<CSQLiteCursor> cursor = m_loadCounterValue->beginExec();
    if (!cursor->next())
      throw basq::CError("Internal error: cannot get " + counterName + " counter from DB.", String(), -1);
    value = cursor->getInt64(0);
    cursor->verifyEnd();
  }
  transaction.commit();
  return value - count;
}

void CLocalStorageDB::unreserveIDs(const String& counterName, int64_t first, int count) {
  CSQLiteTransaction transaction(this);
  m_setCounterValueIfEqual->bindInt64(0, first);
  m_setCounterValueIfEqual->bindText(1, counterName);
  m_setCounterValueIfEqual->bindInt64(2, first + count);
  m_setCounterValueIfEqual->exec();
  transaction.commit();
}

void CLocalStorageDB::setCounterValue(const String& counterName, int64_t value) {
  CSQLiteTransaction transaction(this);
  m_setCounterValue->bindInt64(0, value);
  m_setCounterValue->bindText(1, counterName);
  m_setCounterValue->exec();
  transaction.commit();
}

P<CLocalStorageDB::CPagedEntryEnum> CLocalStorageDB::enumFileEntriesWithNamePrefix_Sorted(
    const String& prefix, const String& resumeMarker) {
  return new CPagedEntryEnum(this, prefix, resumeMarker);
}

String CLocalStorageDB::globPatternForPrefix(const String& prefix) {
  String pattern;
  for (char16_t c : prefix) {
    if (c == u'*' || c == u'?' || c == u'[') {
      pattern += u'[';
      pattern += c;
      pattern += u']';
    } else {
      pattern += c;
    }
  }
  return pattern + u"*";
}

std::optional<String> CLocalStorageDB::prefixEnd(const String& prefix) {
  if (prefix.isEmpty()) return std::nullopt;
  const char16_t last = prefix[prefix.size() - 1];
  // A surrogate, or a character whose next one is not the next unit.
  if ((last >= 0xD7FF && last <= 0xDFFF) || last == 0xFFFF) return std::nullopt;
  String end = prefix.substr(0, prefix.size() - 1);
  end += static_cast<char16_t>(last + 1);
  return end;
}

P<CSQLiteCursor> CLocalStorageDB::findFileEntriesWithNamePrefix_Sorted_Locking(const String& prefix,
                                                                               const String& resumeMarker) {
  // A run lists a prefix for every folder index part it stores: each
  // statement is kept for the next listing, and one whose rows are still
  // being read gives way to a new one. The names beginning with a prefix
  // are those from it up to its end (text sorts by code point): bound
  // anew, a range keeps its statement's plan, where a GLOB pattern makes
  // SQLite prepare the statement again.
  // A range starts at the marker, which bounds it alone: with the prefix
  // beside it as a second lower bound, SQLite starts at the prefix and
  // reads every row before the marker again, each page. A marker before
  // the prefix (bytes compare as SQLite's text does) keeps every name.
  const std::optional<String> end = prefixEnd(prefix);
  const bool resumes = !resumeMarker.isEmpty() && (!end || resumeMarker.toUTF8() >= prefix.toUTF8());
  P<tbla::CSQLiteStatement> statement = end ? findFileEntryStatement(resumes) : findFileEntryByPatternStatement(resumes);
  if (end) {
    statement->bindText(0, resumes ? resumeMarker : prefix);
    statement->bindText(1, *end);
  } else {
    statement->bindText(0, globPatternForPrefix(prefix));
    if (resumes) statement->bindText(1, resumeMarker);
  }
  return statement->beginExec();
}

P<tbla::CSQLiteStatement> CLocalStorageDB::findFileEntryStatement(bool resumes) {
  P<tbla::CSQLiteStatement>& kept = resumes ? m_findWithPrefixAfter : m_findWithPrefix;
  if (kept && !kept->hasOpenCursor()) return kept;
  P<tbla::CSQLiteStatement> statement =
      resumes ? newStatement(u"SELECT name, storeTime, size, id FROM files WHERE name>? AND name<? ORDER BY name",
                             u"finding file entries with prefix and resume marker")
              : newStatement(u"SELECT name, storeTime, size, id FROM files WHERE name>=? AND name<? ORDER BY name",
                             u"finding file entries with prefix");
  if (!kept) kept = statement;
  return statement;
}

P<tbla::CSQLiteStatement> CLocalStorageDB::findFileEntryByPatternStatement(bool resumes) {
  return resumes ? newStatement(u"SELECT name, storeTime, size, id FROM files WHERE name GLOB ? AND name>? ORDER BY name",
                                u"finding file entries with pattern and resume marker")
                 : newStatement(u"SELECT name, storeTime, size, id FROM files WHERE name GLOB ? ORDER BY name",
                                u"finding file entries with pattern");
}

CLocalStorageDB::CPagedEntryEnum::CPagedEntryEnum(CLocalStorageDB* db, const String& prefix,
                                                  const String& resumeMarker)
    : m_db(db), m_prefix(prefix), m_resumeMarker(resumeMarker) {}

bool CLocalStorageDB::CPagedEntryEnum::next() {
  if (m_index + 1 < m_page.size()) {
    ++m_index;
    return true;
  }
  // Before the first page, or its last item was reached: read on. A failed
  // read leaves the current item where it was.
  cacheNextItems();
  return inPage();
}

void CLocalStorageDB::CPagedEntryEnum::cacheNextItems() {
  if (!m_db)
    throw basq::CError("Missing database in CLocalStorageDB::CPagedEntryEnum::cacheNextItems", String(), -1);
  basq::TArray<Item> page;
  {
    P<CSQLiteCursor> cursor = m_db->findFileEntriesWithNamePrefix_Sorted_Locking(m_prefix, m_resumeMarker);
    while (page.size() < static_cast<size_t>(kPageSize) && cursor->next()) {
      Item item;
      item.filename = cursor->getText(0);
      item.storeTime = basq::CTime::fromMicros(cursor->getInt64(1));
      item.fileSize = cursor->getInt64(2);
      item.entryID = cursor->getInt64(3);
      page.add(item);
    }
  }
  // Rows come in name order, so every page begins after its marker and each
  // name read sorts after the one before. A name that does not read back as
  // stored (bytes that are not UTF-8) breaks that, and the next page could
  // begin with rows already given: stop rather than walk them again. It is
  // thrown as SQLite's own corruption, which every reader of the index
  // already takes for a damaged index.
  std::string before = m_resumeMarker.toUTF8();
  for (const Item& item : page) {
    std::string name = item.filename.toUTF8();
    if (!before.empty() && name <= before)
      throw tbla::CSQLiteError(11 /* SQLITE_CORRUPT */,
                               "The storage index is damaged: the name of its row " + basq::toString(item.entryID) +
                                   " does not sort after '" + String(before) + "'",
                               {{"db", basq::String(sqlite3_db_filename(m_db->getHandle(), "main"))}});
    before = std::move(name);
  }
  m_page = std::move(page);
  m_index = 0;
  if (!m_page.isEmpty()) {
    m_pageStartMarker = m_resumeMarker;
    m_resumeMarker = m_page.getLast().filename;
  }
}

String CLocalStorageDB::CPagedEntryEnum::getFilename() const { return inPage() ? m_page[m_index].filename : String(); }

basq::CTime CLocalStorageDB::CPagedEntryEnum::getStoreTime() const {
  return inPage() ? m_page[m_index].storeTime : basq::CTime();
}

int64_t CLocalStorageDB::CPagedEntryEnum::getFileSize() const { return inPage() ? m_page[m_index].fileSize : -1; }

int64_t CLocalStorageDB::CPagedEntryEnum::getEntryID() const { return inPage() ? m_page[m_index].entryID : -1; }

void CLocalStorageDB::CPagedEntryEnum::storeState(basq::CDataOutStream& out) const {
  // Where a resumed enumeration starts: after the item before the current
  // one. With no current item (before the first next, or after the end) that
  // is the resume marker, so the end is not read again.
  String position;
  if (!inPage()) position = m_resumeMarker;
  else if (m_index > 0) position = m_page[m_index - 1].filename;
  else position = m_pageStartMarker;
  out.writeUInt8(1);
  out.writeString(m_prefix);
  out.writeString(position);
}

P<CLocalStorageDB::CPagedEntryEnum> CLocalStorageDB::CPagedEntryEnum::createFromStoredData(basq::CDataInStream& in) {
  uint8_t version = in.readUInt8();
  if (version != 1)
    throw CStreamFormatError("Invalid local storage db paged entry enum version " + basq::toString(int(version)),
                             CStreamFormatError::unsupportedVersion);
  String prefix = in.readString();
  String position = in.readString();
  return new CPagedEntryEnum(nullptr, prefix, position);
}

}  // namespace strx
