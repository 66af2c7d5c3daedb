/*
 * Ties nested transactions to scopes and copies a whole database in steps. Each transaction
 * remembers the connection's depth just after its own begin, and comparing that level with the
 * current depth tells whether it is innermost, still encloses another, or was already ended by
 * SQLite. The cloner is driven by calling work until it reports itself finished.
 */
#include "tabula/SQLiteTransaction.h"

#include <sqlite3.h>

namespace tbla {

CSQLiteTransaction::CSQLiteTransaction(CSQLiteDB* db) : m_db(db) {
  if (!db) throw basq::CInvalidArgError("tbla::CSQLiteTransaction", "no database");
  db->begin();
  m_level = db->getTransactionDepth();
}

CSQLiteTransaction::~CSQLiteTransaction() {
  if (!m_active) return;
  try {
    // SQLite may have ended everything already; then there is nothing to undo.
    if (m_db->getTransactionDepth() >= m_level) m_db->rollback();
  } catch (const std::exception&) {
    basq::onExceptionInDestructorIgnored("tbla::CSQLiteTransaction");
  }
}

// With an outer transaction at level 1 and an inner at 2, ending the outer finds depth 2 and
// throws. A transaction SQLite has cancelled is checked first, so its loss is reported as
// SQLITE_ABORT.
void CSQLiteTransaction::checkInnermost(const char* what) const {
  if (!m_active) throw basq::CBadStateError(basq::String("transaction ") + what + " after it ended");
  if (m_db->getTransactionDepth() < m_level || m_db->wasTransactionAutoCancelled())
    throw CSQLiteError(SQLITE_ABORT, basq::String("Database error at transaction ") + what +
                                         ": SQLite had already rolled the transaction back after an error",
                       {{"db", m_db->getDBPathOrURI()}});
  if (m_db->getTransactionDepth() != m_level)
    throw basq::CBadStateError(basq::String("transaction ") + what + " while a nested transaction is open");
}

void CSQLiteTransaction::commit() {
  checkInnermost("commit");
  m_db->commit();
  // Reached only if the commit succeeded: after a busy error the transaction stays active and can
  // be committed again or rolled back.
  m_active = false;
}

void CSQLiteTransaction::rollback() {
  if (m_active && (m_db->getTransactionDepth() < m_level || m_db->wasTransactionAutoCancelled())) {
    // Nothing is left to undo; make the connection's count agree.
    m_active = false;
    if (m_db->getTransactionDepth() > 0) m_db->rollback();
    return;
  }
  checkInnermost("rollback");
  // Cleared first, so that if the rollback throws, the destructor does not attempt it again.
  m_active = false;
  m_db->rollback();
}

CSQLiteDBCloner::CSQLiteDBCloner(CSQLiteDB* source, CSQLiteDB* destination, int pagesPerStep)
    : m_source(source), m_destination(destination), m_pagesPerStep(pagesPerStep > 0 ? pagesPerStep : 256) {
  sqlite3_backup* b = sqlite3_backup_init(destination->getHandle(), "main", source->getHandle(), "main");
  if (!b) throw CSQLiteError::fromDB(destination->getHandle(), sqlite3_errcode(destination->getHandle()),
                                     "starting to copy database " + source->getDBPathOrURI());
  m_backup = b;
}

CSQLiteDBCloner::~CSQLiteDBCloner() {
  if (m_backup) sqlite3_backup_finish(static_cast<sqlite3_backup*>(m_backup));
}

void CSQLiteDBCloner::work() {
  if (m_finished) return;
  auto* b = static_cast<sqlite3_backup*>(m_backup);
  int rc = sqlite3_backup_step(b, m_pagesPerStep);
  if (rc == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED) return;  // more to do, or try again
  if (rc == SQLITE_DONE) {
    // Finishing frees the backup handle even when it reports an error, so the pointer is dropped
    // first to keep the destructor from freeing it twice.
    m_backup = nullptr;
    rc = sqlite3_backup_finish(b);
    if (rc != SQLITE_OK)
      throw CSQLiteError::fromDB(m_destination->getHandle(), rc, "finishing the copy of " + m_source->getDBPathOrURI());
    m_finished = true;
    return;
  }
  throw CSQLiteError::fromDB(m_destination->getHandle(), rc, "copying database " + m_source->getDBPathOrURI());
}

}  // namespace tbla
