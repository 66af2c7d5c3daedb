/*
 * Stores paths as a tree of rows, each with its parent's ID and one name, and translates between
 * such pairs and numeric IDs. Both constructors end in init(), which creates the table and
 * prepares the statements that the other methods bind and run inside guarded(). CSoleUser keeps a
 * second thread out while one is at work. onError() remembers an enclosing transaction that the
 * database ended, and throwIfTransactionLost() reports it as an interrupting error.
 */
#include "strx/PathDatabaseBase.h"

#include "strx/EngineErrors.h"

namespace strx {

using basq::String;

CPathDatabaseBase::CPathDatabaseBase(const String& dbPath, int32_t busyTimeoutMillis)
    : tbla::CSQLiteDB(dbPath, busyTimeoutMillis, Guard::ownerSerialized) {
  init();
}

CPathDatabaseBase::CPathDatabaseBase(basq::IFileSystem* fileSystem, const basq::CURI& dbURI,
                                     const basq::CURI& tempFolderURI, int32_t busyTimeoutMillis)
    : tbla::CSQLiteDB(fileSystem, dbURI, tempFolderURI, dbURI.getParent(), busyTimeoutMillis, false,
                      Guard::ownerSerialized) {
  init();
}

CPathDatabaseBase::CSoleUser::CSoleUser(std::atomic<std::thread::id>& user) : m_user(user) {
  const std::thread::id me = std::this_thread::get_id();
  std::thread::id inside;
  // The swap succeeds only if no thread is registered; otherwise inside receives the one that is.
  // If that is this thread, the entry is nested and allowed. The strong form is needed, since a
  // spurious failure would leave inside empty and look like another thread.
  if (m_user.compare_exchange_strong(inside, me)) {
    m_entered = true;
    return;
  }
  if (inside != me)
    throw basq::CError("Internal error: a path database was used by two threads at once.", getPathDBErrorDomain(), 1);
}

CPathDatabaseBase::CSoleUser::~CSoleUser() {
  // Only the outermost entry clears the mark. If a nested one did, another thread could enter
  // while the outer call is still running.
  if (m_entered) m_user.store(std::thread::id());
}

void CPathDatabaseBase::init() {
  guarded([&] {
    // The UNIQUE pair is what lets INSERT OR IGNORE detect an existing row. AUTOINCREMENT keeps
    // the IDs of deleted rows from being given out again. The table must exist before the
    // statements are prepared, because SQLite compiles them against the schema.
    exec("CREATE TABLE IF NOT EXISTS pathIDs (id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, parentID INTEGER NOT "
         "NULL, name TEXT NOT NULL, UNIQUE (parentID, name))",
         "creating pathIDs table");
    m_insertNewPathID =
        newStatement("INSERT OR IGNORE INTO pathIDs (parentID, name) VALUES (?, ?)", "insert new path ID");
    m_findPathID = newStatement("SELECT id FROM pathIDs WHERE parentID=? AND name=?", "find path ID");
    m_loadPathIDComponents =
        newStatement("SELECT parentID, name FROM pathIDs WHERE id=?", "load path ID components");
    m_getPathIDChildren = newStatement("SELECT id FROM pathIDs WHERE parentID=?", "get path ID children");
    m_getPathIDChildrenWithNames =
        newStatement("SELECT id, name FROM pathIDs WHERE parentID=? LIMIT ?", "get path ID children with names");
  });
}

void CPathDatabaseBase::throwIfTransactionLost() const {
  if (!hasLostTransaction()) return;
  basq::CProps props{{"dbPath", getDBPathOrURI()}};
  String cause;
  if (!m_lostCause.isEmpty()) {
    cause = " (" + m_lostCause + ")";
    // The cause goes into the message for people and into a property for code that handles the
    // error.
    props.set("cause", m_lostCause);
  }
  throw CInterruptingError("The state database's open transaction was ended by the database after an error" + cause +
                               "; nothing more is written until the backup resumes from its last checkpoint.",
                           "stateDB", 3, props);
}

// depthBefore is the transaction depth before the failed work; at 0 there was no enclosing
// transaction to lose. Only the first cause is kept, so follow-up errors do not hide it.
void CPathDatabaseBase::onError(basq::CError& e, int depthBefore) {
  // An enclosing transaction that is gone now was ended by SQLite: an inner
  // rollback finds nothing left to undo and closes every level.
  if (depthBefore > 0 && (getTransactionDepth() == 0 || wasTransactionAutoCancelled())) m_transactionLost = true;
  // What ended it (a full disk, an I/O error) is what the user must act on.
  if (depthBefore > 0 && m_lostCause.isEmpty() && hasLostTransaction()) m_lostCause = e.getMessage();
  // Fills in the path only where none is set, so one attached earlier survives.
  if (e.getDomain() == "sqlite" && e.getProp("dbPath").isEmpty()) e.setProp("dbPath", getDBPathOrURI());
}

basq::CError CPathDatabaseBase::dbError(const String& message, const String& domain, int64_t code) const {
  return basq::CError(message, domain, code, basq::CProps{{"dbPath", getDBPathOrURI()}});
}

int64_t CPathDatabaseBase::getPathID(int64_t parentID, const String& name) {
  // No transaction of its own: the lookup and the insert are each one
  // statement, and an insert that finds the row made meanwhile looks again.
  const int64_t id = guarded([&]() -> int64_t {
    m_findPathID->bindInt64(0, parentID);
    m_findPathID->bindText(1, name);
    basq::P<tbla::CSQLiteCursor> c = m_findPathID->beginExec();
    // -1 can stand for "no row" because SQLite numbers the rows from 1 upwards.
    return c->next(true) ? c->getInt64(0) : int64_t{-1};
  });
  return id != -1 ? id : insertPathID(parentID, name);
}

int64_t CPathDatabaseBase::insertPathID(int64_t parentID, const String& name) {
  return guarded([&]() -> int64_t {
    m_insertNewPathID->bindInt64(0, parentID);
    m_insertNewPathID->bindText(1, name);
    m_insertNewPathID->exec();
    // An ignored insert changes no row and leaves the last inserted row ID at that of an earlier
    // insert, so the ID may be read only after a count of 1. pathIDMade() hears of new rows only.
    if (getLastChangedRowCount() == 1) {
      const int64_t id = getLastInsertedRowID();
      pathIDMade(id);
      return id;
    }
    m_findPathID->bindInt64(0, parentID);
    m_findPathID->bindText(1, name);
    basq::P<tbla::CSQLiteCursor> c = m_findPathID->beginExec();
    if (!c->next(true)) throw dbError("Internal error: path id neither inserted nor found", getPathDBErrorDomain(), 1);
    return c->getInt64(0);
  });
}

// Saves the first lookup when the name is expected to be new. If the row exists after all, its ID
// is returned.
int64_t CPathDatabaseBase::getNewPathID(int64_t parentID, const String& name) { return insertPathID(parentID, name); }

// Yields a single level; a full path takes repeated calls with the parent's ID. An unknown ID
// throws and leaves both outputs untouched.
void CPathDatabaseBase::loadPathIDComponents(int64_t id, int64_t& parentID, String& name) {
  guarded([&] {
    m_loadPathIDComponents->bindInt64(0, id);
    basq::P<tbla::CSQLiteCursor> c = m_loadPathIDComponents->beginExec();
    if (!c->next(true)) throw dbError("Internal error: path id not found", getPathDBErrorDomain(), 1);
    parentID = c->getInt64(0);
    name = c->getText(1);
  });
}

// Appends to ids without clearing it first.
void CPathDatabaseBase::getPathChildIDs(basq::TArray<int64_t>& ids, int64_t parentID) {
  guarded([&] {
    tbla::CSQLiteTransaction transaction(this);
    m_getPathIDChildren->bindInt64(0, parentID);
    {
      // The inner block ends the cursor before the commit, so that no read is open when the
      // transaction closes.
      basq::P<tbla::CSQLiteCursor> c = m_getPathIDChildren->beginExec();
      while (c->next(true)) ids.add(c->getInt64(0));
    }
    transaction.commit();
  });
}

bool CPathDatabaseBase::getPathChildren(std::map<String, int64_t>& children, int64_t parentID, size_t maxCount) {
  return guarded([&] {
    m_getPathIDChildrenWithNames->bindInt64(0, parentID);
    // One row more than allowed is requested, to tell "exactly full" from "too many". With
    // maxCount 2 and three children, the third row finds the map full, which empties it and
    // returns false; two children return true. Entries already in the map would count towards the
    // limit.
    m_getPathIDChildrenWithNames->bindInt64(1, static_cast<int64_t>(maxCount) + 1);
    basq::P<tbla::CSQLiteCursor> c = m_getPathIDChildrenWithNames->beginExec();
    while (c->next(true)) {
      if (children.size() == maxCount) {
        children.clear();
        return false;
      }
      children.emplace(c->getText(1), c->getInt64(0));
    }
    return true;
  });
}

}  // namespace strx
