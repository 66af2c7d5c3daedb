#pragma once
// A database of path components: table pathIDs, one row per component, with
// its statements. The state database and the path database derive
// from it.
//
// Every operation of this class and of its subclasses runs through
// `guarded`: a database error leaves with the property "dbPath" (the
// connection's path), and once SQLite has ended an open enclosing
// transaction by itself (a full disk, an I/O error) no further statement
// runs: what it wrote would be durable without the checkpoint it belongs
// to. Such a call throws CInterruptingError instead.
//
// One thread at a time uses an object (its statements and members are
// unguarded), so its connection leaves SQLite's per-call mutex out; debug
// builds fail an operation begun while another thread is inside one.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <thread>
#include <utility>

#include "basq/Array.h"
#include "basq/Error.h"
#include "basq/FileSystem.h"
#include "basq/String.h"
#include "basq/URI.h"
#include "tabula/SQLiteDB.h"
#include "tabula/SQLiteStatement.h"
#include "tabula/SQLiteTransaction.h"

namespace strx {

class CPathDatabaseBase : public tbla::CSQLiteDB {
 public:
  CPathDatabaseBase(const basq::String& dbPath, int32_t busyTimeoutMillis);
  // The database at dbURI on a file system, with a folder for temporary files.
  CPathDatabaseBase(basq::IFileSystem* fileSystem, const basq::CURI& dbURI, const basq::CURI& tempFolderURI,
                    int32_t busyTimeoutMillis);

  // The row's ID, or a new row's.
  virtual int64_t getPathID(int64_t parentID, const basq::String& name);
  // The same, for a name that is most likely new (the children of a folder
  // that had none): the insert comes first, and the lookup only where the
  // row was there after all.
  int64_t getNewPathID(int64_t parentID, const basq::String& name);
  // "Internal error: path id not found" (pathDB, 1) without a row.
  void loadPathIDComponents(int64_t id, int64_t& parentID, basq::String& name);
  // Appends the IDs of the parent's children.
  void getPathChildIDs(basq::TArray<int64_t>& ids, int64_t parentID);
  // Fills the empty map with the parent's children by name, in one
  // statement; false, leaving it empty, where there are more than maxCount.
  bool getPathChildren(std::map<basq::String, int64_t>& children, int64_t parentID, size_t maxCount);

  static basq::String getPathDBErrorDomain() { return "pathDB"; }
  // True once SQLite ended an enclosing transaction by itself; every later
  // operation then fails with an error that keeps the cause's message.
  bool hasLostTransaction() const { return m_transactionLost || wasTransactionAutoCancelled(); }

 protected:
  // Runs f with the checks above.
  // Operations that call others are judged once, at the outermost call.
  template <class F>
  auto guarded(F&& f) -> decltype(f()) {
#ifndef NDEBUG
    const CSoleUser soleUser(m_user);
#endif
    throwIfTransactionLost();
    const int depth = getTransactionDepth();
    CNesting nesting(m_guardNesting);
    try {
      return f();
    } catch (basq::CError& e) {
      if (m_guardNesting == 1) onError(e, depth);
      throw;
    }
  }
  void throwIfTransactionLost() const;
  void onError(basq::CError& e, int depthBefore);
  // An error of this database: the domain, a code and "dbPath".
  basq::CError dbError(const basq::String& message, const basq::String& domain, int64_t code) const;

 private:
  struct CNesting {
    explicit CNesting(int& n) : m_n(n) { ++m_n; }
    ~CNesting() { --m_n; }
    CNesting(const CNesting&) = delete;
    CNesting& operator=(const CNesting&) = delete;
    int& m_n;
  };
  class CSoleUser {
   public:
    explicit CSoleUser(std::atomic<std::thread::id>& user);
    ~CSoleUser();
    CSoleUser(const CSoleUser&) = delete;
    CSoleUser& operator=(const CSoleUser&) = delete;

   private:
    std::atomic<std::thread::id>& m_user;
    bool m_entered = false;  // the outermost call of its thread
  };
  void init();
  int64_t insertPathID(int64_t parentID, const basq::String& name);
  // A path ID this connection has just made (IDs are never reused).
  virtual void pathIDMade(int64_t /*id*/) {}

  bool m_transactionLost = false;
  basq::String m_lostCause;  // the message of the error that ended it
  int m_guardNesting = 0;
  std::atomic<std::thread::id> m_user;  // the thread inside an operation
  basq::P<tbla::CSQLiteStatement> m_findPathID;
  basq::P<tbla::CSQLiteStatement> m_loadPathIDComponents;
  basq::P<tbla::CSQLiteStatement> m_getPathIDChildren;
  basq::P<tbla::CSQLiteStatement> m_insertNewPathID;
  basq::P<tbla::CSQLiteStatement> m_getPathIDChildrenWithNames;
};

}  // namespace strx
