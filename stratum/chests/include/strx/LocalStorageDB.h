#pragma once
// The index database "index" of the local storage: one row per stored file
// (its storage file name, the numeric file ID that decides its place, store
// time and data size) and the counters that hand out run IDs and upload slot
// IDs. AUTOINCREMENT keeps file IDs unique for the database's whole life.
// "filesToDelete" holds the IDs of rows deleted whose files may still be
// there: a deletion removes its row first, and a kill or failure before its
// file goes would leave a file that nothing names.
//
// Every operation of several statements runs in a transaction of its own,
// which becomes part of the caller's when one is open (tabula nests them).
// One object serves one owner at a time; several may be open on one file.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "basq/Array.h"
#include "basq/FileSystem.h"
#include "basq/Stream.h"
#include "basq/String.h"
#include "basq/Time.h"
#include "basq/URI.h"
#include "tabula/SQLiteDB.h"
#include "tabula/SQLiteStatement.h"

namespace strx {

class CLocalStorageDB : public tbla::CSQLiteDB {
 public:
  // The entries whose names begin with a prefix, in name order, read in pages
  // of at most 1000 rows; no query stays open between pages. Its state can be
  // stored and resumed (the resumed enumeration yields the current item again).
  class CPagedEntryEnum : public basq::CBase {
   public:
    struct Item {
      basq::String filename;
      basq::CTime storeTime;
      int64_t fileSize = -1;
      int64_t entryID = -1;
    };

    CPagedEntryEnum(CLocalStorageDB* db, const basq::String& prefix, const basq::String& resumeMarker);

    bool next();
    // Empty, invalid or -1 when there is no current item.
    basq::String getFilename() const;
    basq::CTime getStoreTime() const;
    int64_t getFileSize() const;
    int64_t getEntryID() const;

    // uint8 version 1, string prefix, string resume position.
    void storeState(basq::CDataOutStream& out) const;
    // Without a database: call setDB before the first next.
    static basq::P<CPagedEntryEnum> createFromStoredData(basq::CDataInStream& in);
    void setDB(CLocalStorageDB* db) { m_db = db; }

   protected:
    void cacheNextItems();

   private:
    bool inPage() const { return m_index < m_page.size(); }

    basq::P<CLocalStorageDB> m_db;
    basq::String m_prefix;
    basq::String m_resumeMarker;
    basq::String m_pageStartMarker;
    basq::TArray<Item> m_page;
    size_t m_index = 0;
  };

  // Rows read per query: a page's memory stays small, and no cursor stays open between pages.
  static constexpr int kPageSize = 1000;

  // skipTableCreation: open an existing index as it is (for checking it);
  // mustExist: a missing index is not created (CSQLiteError code 14).
  CLocalStorageDB(basq::IFileSystem* fileSystem, const basq::CURI& dbFile, const basq::CURI& tempFolder,
                  bool skipTableCreation = false, bool mustExist = false);
  // The two flags above, named at calls that open an index only to read it.
  static constexpr bool kSkipTableCreation = true;
  static constexpr bool kIndexMustExist = true;
  ~CLocalStorageDB() override;

  // An existing index opened only to list its entries: only the listing's
  // statements are prepared at once (a damaged "files" table fails here as
  // it would for any open), the others at their first use. A restore opens
  // one for every parent folder it checks.
  static basq::P<CLocalStorageDB> openForListing(basq::IFileSystem* fileSystem, const basq::CURI& dbFile,
                                                 const basq::CURI& tempFolder);

  void ensureTablesExist();

  // A name stored again keeps its ID; only store time and size change.
  int64_t newFileEntry(const basq::String& name, basq::CTime storeTime, int64_t size);
  void rawInsertFileEntry(int64_t id, const basq::String& name, basq::CTime storeTime, int64_t size);
  // -1 when absent; the outputs are set only when found.
  int64_t findFileEntry(const basq::String& name, basq::CTime* storeTime = nullptr, int64_t* size = nullptr);
  // Empty when absent; the outputs are set only when found.
  basq::String findFileEntryByID(int64_t id, basq::CTime* storeTime = nullptr, int64_t* size = nullptr);
  // The ID of the entry that newName had and that was removed, or -1.
  int64_t renameFileEntry(const basq::String& oldName, const basq::String& newName);
  void deleteFileEntry(const basq::String& name);
  // Deletes the row of id and records its file as one to delete, in one
  // transaction; forgets the files already deleted in the same.
  void deleteFileEntryLeavingFileToDelete(int64_t id, const std::vector<int64_t>& deleted);
  // The files to delete that no row names (none where an index lacks the
  // table), and forgetting those deleted.
  std::vector<int64_t> getFilesToDelete();
  void forgetFilesToDelete(const std::vector<int64_t>& deleted);
  void updateFileEntryByID(int64_t id, basq::CTime storeTime, int64_t size);
  int64_t updateFileEntryByName(const basq::String& name, basq::CTime storeTime, int64_t size);

  int64_t newID(const basq::String& counterName) { return reserveIDs(counterName, 1); }
  int64_t newRunID() { return newID(u"nextRunID"); }
  int64_t newUploadSlotID() { return newID(u"nextUploadSlotID"); }
  // The first of count consecutive values; the counter then holds the next free one.
  int64_t reserveIDs(const basq::String& counterName, int count);
  int64_t reserveUploadSlotIDs(int count) { return reserveIDs(u"nextUploadSlotID", count); }
  // Gives first .. first + count - 1 back when nothing was reserved after them.
  void unreserveIDs(const basq::String& counterName, int64_t first, int count);
  void unreserveUploadSlotIDs(int64_t first, int count) { unreserveIDs(u"nextUploadSlotID", first, count); }
  void setCounterValue(const basq::String& counterName, int64_t value);
  void setNextRunID(int64_t value) { setCounterValue(u"nextRunID", value); }
  void setNextUploadSlotID(int64_t value) { setCounterValue(u"nextUploadSlotID", value); }

  basq::P<CPagedEntryEnum> enumFileEntriesWithNamePrefix_Sorted(const basq::String& prefix,
                                                                const basq::String& resumeMarker);
  // Columns name, storeTime, size, id of the names that begin with prefix
  // (taken literally, in its letter case) and sort after resumeMarker when it
  // is not empty, in name order. The cursor keeps the database locked.
  basq::P<tbla::CSQLiteCursor> findFileEntriesWithNamePrefix_Sorted_Locking(const basq::String& prefix,
                                                                           const basq::String& resumeMarker);

  // The GLOB pattern of names beginning with prefix: *, ? and [ match only
  // themselves.
  static basq::String globPatternForPrefix(const basq::String& prefix);
  // The first text after every one that begins with prefix, where that is
  // the prefix with its last unit counted up; none for an empty prefix or
  // one that ends in a surrogate, U+D7FF or U+FFFF.
  static std::optional<basq::String> prefixEnd(const basq::String& prefix);

 protected:
  void prepareStatements();

 private:
  struct ForListing {};
  bool countersMissing();
  // A statement whose rows are still being read gives way to a new one.
  basq::P<tbla::CSQLiteStatement> findFileEntryStatement(bool resumes);
  basq::P<tbla::CSQLiteStatement> findFileEntryByPatternStatement(bool resumes);
  CLocalStorageDB(basq::IFileSystem* fileSystem, const basq::CURI& dbFile, const basq::CURI& tempFolder, ForListing);

  // Prepared by prepareStatements, or at its first use.
  class CStatement {
   public:
    CStatement(CLocalStorageDB* db, const char16_t* sql, const char16_t* description)
        : m_db(db), m_sql(sql), m_description(description) {}
    tbla::CSQLiteStatement* operator->() {
      prepare();
      return m_statement.get();
    }
    void prepare() {
      if (!m_statement) m_statement = m_db->newStatement(m_sql, m_description);
    }
    void reset() { m_statement = nullptr; }

   private:
    CLocalStorageDB* const m_db;
    const char16_t* const m_sql;
    const char16_t* const m_description;
    basq::P<tbla::CSQLiteStatement> m_statement;
  };

  std::array<CStatement*, 12> statements();

  CStatement m_loadCounterValue{this, u"SELECT value from counters WHERE name=?", u"load counter value"};
  CStatement m_addCounterValue{this, u"UPDATE counters SET value=value+? WHERE name=?", u"add counter value"};
  CStatement m_setCounterValue{this, u"UPDATE counters SET value=? WHERE name=?", u"set counter value"};
  CStatement m_setCounterValueIfEqual{this, u"UPDATE counters SET value=? WHERE name=? AND value=?",
                                      u"set counter value if equal"};
  CStatement m_insertFileEntry{this, u"INSERT INTO files (name, storeTime, size) VALUES (?, ?, ?)",
                               u"inserting files table entry"};
  CStatement m_rawInsertFileEntry{this, u"INSERT INTO files (id, name, storeTime, size) VALUES (?, ?, ?, ?)",
                                  u"raw inserting files table entry"};
  CStatement m_findFileEntryByName{this, u"SELECT id, storeTime, size FROM files WHERE name=?",
                                   u"finding files table entry"};
  CStatement m_getFileEntryByID{this, u"SELECT name, storeTime, size FROM files WHERE id=?",
                                u"getting files table entry"};
  CStatement m_changeEntryName{this, u"UPDATE files SET name=? WHERE id=?", u"changing files table entry name"};
  CStatement m_changeEntryStoreTimeAndSize{this, u"UPDATE files SET storeTime=?, size=? WHERE id=?",
                                           u"changing files table entry storeTime"};
  CStatement m_deleteEntryByName{this, u"DELETE FROM files WHERE name=?", u"deleting files table entry by name"};
  CStatement m_deleteEntryByID{this, u"DELETE FROM files WHERE id=?", u"deleting files table entry by ID"};
  // Made at their first use (see findFileEntriesWithNamePrefix_Sorted_Locking).
  basq::P<tbla::CSQLiteStatement> m_findWithPrefix, m_findWithPrefixAfter;
};

}  // namespace strx
