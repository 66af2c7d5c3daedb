#pragma once
// One SQLite connection. A connection is used by one thread at a time; open
// one per thread (any number may be open on one file).
//
// Transactions nest: the outermost begin starts a transaction, inner ones
// become savepoints. An inner commit folds its work into the enclosing
// transaction; an inner rollback undoes only the work since its own begin.
// Only the outermost commit makes anything durable.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "basq/Base.h"
#include "basq/String.h"
#include "basq/URI.h"
#include "tabula/SQLiteError.h"

struct sqlite3;

namespace basq {
class IFileSystem;
}

namespace tbla {

class CSQLiteStatement;

class CSQLiteDB : public basq::CBase {
 public:
  // Opens (creating when absent) the database at path: a Windows path
  // (through the machine's drive map), a host path, ":memory:" for a private
  // in-memory database, or an SQLite "file:" URI.
  // busyTimeoutMs: how long a statement waits for another connection's lock
  // before failing with code 5.
  // How SQLite guards the connection: serialized takes its mutex around
  // every call; ownerSerialized leaves that to an owner whose own state
  // already allows one thread at a time (a run's state database, used at
  // dozens of calls a file).
  enum class Guard { serialized, ownerSerialized };
  CSQLiteDB(const basq::String& path, int busyTimeoutMs, Guard guard = Guard::serialized);
  // The location form: the database file's URI on a file system, a local
  // temporary folder and the database's folder. A local "file" URI is
  // opened in place. Any other (a network share, a WebDAV server) is read
  // at open into a working copy in the temporary folder, which every
  // connection of the process to that URI shares, and written back whole
  // at each outermost commit that changed it (and when the last connection
  // that changed it closes): to a temporary name in the database's folder,
  // then moved over the file, so the file is always a committed state.
  // With mustExist, a missing database file is not created: the open
  // fails with code 14 (cannot open) and leaves no file behind.
  CSQLiteDB(basq::IFileSystem* fileSystem, const basq::CURI& dbURI, const basq::CURI& tempFolderURI,
            const basq::CURI& dbFolderURI, int busyTimeoutMs, bool mustExist = false,
            Guard guard = Guard::serialized);
  ~CSQLiteDB() override;
  CSQLiteDB(const CSQLiteDB&) = delete;
  // Whether name is a write-back's copy of the database file dbName in its
  // folder (the location form): an open that misses the file puts the
  // newest such copy in its place.
  static bool isWriteBackCopyName(const basq::String& name, const basq::String& dbName);
  // For a writer that has just taken the lock that guards the database
  // (the location form), before it opens it: the copies earlier writers
  // left on their way in go, the newest first put in place where a
  // write-back was cut between its two steps and left no file. A writer
  // whose lock was taken over after its last check then finds no copy of
  // its own to move over the file: its write-back moves nothing.
  static void settleWriteBackCopies(basq::IFileSystem* fileSystem, const basq::CURI& dbURI,
                                    const basq::CURI& dbFolderURI = basq::CURI());
  // The file at dbURI (the location form) is about to be replaced by other
  // means: the next open reads it anew, and connections that share this
  // process's copy of it keep reading that copy but never write it back
  // (their next write-back fails with code 4).
  static void retireWorkingCopy(const basq::CURI& dbURI);
  // False once this connection's working copy was retired: a connection
  // opened now would read the file anew. True without a working copy.
  bool readsCurrentWorkingCopy() const;
  // Called in every write-back of the working copy this connection shares
  // (the location form; none otherwise), whichever connection makes it,
  // once the copy is up and before it moves over the file: a writer that
  // holds the storage's lock checks there that it still does, and what it
  // throws fails the write-back (its copy removed). Empty: none.
  void setWriteBackGuard(std::function<void()> guard);
  CSQLiteDB& operator=(const CSQLiteDB&) = delete;

  // Runs parameterless SQL (several statements may be given). The
  // description names the work in error messages.
  void exec(const basq::String& sql, const basq::String& description);
  basq::P<CSQLiteStatement> newStatement(const basq::String& sql, const basq::String& description);
  // Whether the database holds a table of that name.
  bool hasTable(const basq::String& name);

  void begin();
  void commit();
  // Returns false when there was nothing left to roll back because SQLite
  // had already ended the transaction itself after an error.
  bool rollback();
  // Open begins not yet committed or rolled back.
  int getTransactionDepth() const { return m_depth; }
  // Rollbacks so far, of any level: what was read since may be gone.
  uint64_t getRollbackCount() const { return m_rollbacks; }
  // True when a transaction is open here but SQLite ended it on its own
  // (after a full disk, an I/O error or an interrupt).
  bool wasTransactionAutoCancelled() const;

  int64_t getLastInsertedRowID() const;
  int64_t getLastChangedRowCount() const;
  const basq::String& getDBPathOrURI() const { return m_path; }
  sqlite3* getHandle() const { return m_db; }

  // The shared local copy of a database kept elsewhere (the location form).
  struct WorkingCopy;

 private:
  void open(const std::string& hostPath, int busyTimeoutMs, bool mustExist, Guard guard);
  void execUTF8(const char* sql, const basq::String& description);
  // Runs the statement that begins or ends a transaction level, made once
  // per level: a run opens a nested level for nearly every row it writes,
  // and parsing each anew cost as much as the work inside.
  void execTransactionStatement(std::vector<basq::P<CSQLiteStatement>>& made, int level, const std::string& sql,
                                const char* description);
  // Writes the working copy back when it changed.
  void writeBackIfChanged();

  basq::String m_path;
  std::shared_ptr<WorkingCopy> m_copy;
  sqlite3* m_db = nullptr;
  int m_depth = 0;
  uint64_t m_rollbacks = 0;
  std::vector<basq::P<CSQLiteStatement>> m_beginStatements;
  std::vector<basq::P<CSQLiteStatement>> m_commitStatements;
};

}  // namespace tbla
