/*
 * Runs one prepared SQL statement: values are bound by position, then the statement is either run
 * to its end with exec or tryExec, or read row by row through a cursor from beginExec. Statement
 * and cursor work on the same SQLite handle, so an open cursor blocks another run until its
 * destructor resets the handle. Errors carry the description given at construction, to tell which
 * statement failed.
 */
#include "tabula/SQLiteStatement.h"

#include <sqlite3.h>

#include <cctype>

#include "tabula/SQLiteDB.h"

namespace tbla {

CSQLiteStatement::CSQLiteStatement(CSQLiteDB* db, const basq::String& sql, const basq::String& description)
    : m_description(description) {
  if (!db) throw basq::CInvalidArgError("tbla::CSQLiteStatement", "no database");
  std::string text = sql.toUTF8();
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(db->getHandle(), text.c_str(), static_cast<int>(text.size()), SQLITE_PREPARE_PERSISTENT,
                              &m_stmt, &tail);
  if (rc != SQLITE_OK) throw CSQLiteError::fromDB(db->getHandle(), rc, "preparing " + description);
  if (!m_stmt) throw basq::CInvalidArgError("tbla::CSQLiteStatement", "empty SQL for " + description);
  // Only white space and semicolons may follow the first statement: "SELECT 1; " passes, while
  // "SELECT 1; SELECT 2" is refused at the second S. An SQL comment after the semicolon is refused
  // too.
  for (; tail && *tail; ++tail)
    if (!std::isspace(static_cast<unsigned char>(*tail)) && *tail != ';') {
      // The destructor does not run when a constructor throws, so the handle is released here.
      sqlite3_finalize(m_stmt);
      m_stmt = nullptr;
      throw basq::CInvalidArgError("tbla::CSQLiteStatement", "more than one SQL statement for " + description);
    }
}

CSQLiteStatement::~CSQLiteStatement() { sqlite3_finalize(m_stmt); }

void CSQLiteStatement::fail(int rc) const {
  sqlite3* db = sqlite3_db_handle(m_stmt);
  // The error is read before the reset, while the connection still describes this failure.
  CSQLiteError e = CSQLiteError::fromDB(db, rc, m_description);
  sqlite3_reset(m_stmt);
  throw e;
}

void CSQLiteStatement::checkBind(int rc, int index) const {
  if (rc != SQLITE_OK)
    throw CSQLiteError::fromDB(sqlite3_db_handle(m_stmt), rc,
                               "binding parameter " + basq::toString(index) + " of " + m_description);
}

// Callers count parameters from 0, SQLite from 1: index 0 binds the first question mark, and
// errors name the caller's number.
void CSQLiteStatement::bindInt(int index, int value) { checkBind(sqlite3_bind_int(m_stmt, index + 1, value), index); }
void CSQLiteStatement::bindInt64(int index, int64_t value) {
  checkBind(sqlite3_bind_int64(m_stmt, index + 1, value), index);
}
void CSQLiteStatement::bindText(int index, const basq::String& value) {
  std::string utf8 = value.toUTF8();
  // SQLITE_TRANSIENT makes SQLite copy the bytes at once, as utf8 is gone when this method
  // returns.
  checkBind(sqlite3_bind_text64(m_stmt, index + 1, utf8.data(), utf8.size(), SQLITE_TRANSIENT, SQLITE_UTF8), index);
}
void CSQLiteStatement::bindBlob(int index, const basq::TBuffer<unsigned char>& value) {
  bindBlob(index, value.getData(), value.getUsed());
}
void CSQLiteStatement::bindBlob(int index, const void* data, size_t n) {
  static const char kEmpty = 0;  // a null pointer would bind NULL, not an empty blob
  checkBind(sqlite3_bind_blob64(m_stmt, index + 1, n ? data : &kEmpty, n, SQLITE_TRANSIENT), index);
}
void CSQLiteStatement::bindNull(int index) { checkBind(sqlite3_bind_null(m_stmt, index + 1), index); }
// A reset keeps the bound values for the next run; this sets them to NULL.
void CSQLiteStatement::clearBindings() { sqlite3_clear_bindings(m_stmt); }

void CSQLiteStatement::exec() {
  if (m_cursorOpen) throw basq::CBadStateError("statement run again while its cursor is open: " + m_description);
  sqlite3_reset(m_stmt);
  int rc;
  // Rows the statement yields are stepped over and dropped.
  while ((rc = sqlite3_step(m_stmt)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) fail(rc);
  // SQLite refuses new bindings on a stepped statement until it is reset, so this lets the caller
  // bind the next values right away.
  sqlite3_reset(m_stmt);
}

bool CSQLiteStatement::tryExec(basq::PC<basq::CError>& error) {
  try {
    exec();
    error = nullptr;
    return true;
  } catch (const basq::CError& e) {
    // The caught error ends with this handler, so the caller gets a clone.
    error = e.clone();
    return false;
  }
}

basq::P<CSQLiteCursor> CSQLiteStatement::beginExec() {
  if (m_cursorOpen) throw basq::CBadStateError("statement run again while its cursor is open: " + m_description);
  sqlite3_reset(m_stmt);
  return basq::P<CSQLiteCursor>(new CSQLiteCursor(this));
}

CSQLiteCursor::CSQLiteCursor(CSQLiteStatement* statement) : m_statement(statement) { statement->m_cursorOpen = true; }

CSQLiteCursor::~CSQLiteCursor() {
  sqlite3_reset(m_statement->m_stmt);
  m_statement->m_cursorOpen = false;
}

bool CSQLiteCursor::next(bool) {
  // Stepping past the end would make SQLite start the statement over, so the end is remembered,
  // also after a failure.
  if (m_done) return false;
  int rc = sqlite3_step(m_statement->m_stmt);
  if (rc == SQLITE_ROW) return m_onRow = true;
  m_onRow = false;
  m_done = true;
  if (rc != SQLITE_DONE) m_statement->fail(rc);
  return false;
}

void CSQLiteCursor::checkRow(int column) const {
  if (!m_onRow) throw basq::CBadStateError("cursor read without a current row: " + m_statement->getDescription());
  if (column < 0 || column >= getColumnCount())
    throw basq::CInvalidArgError("tbla::CSQLiteCursor", "column " + basq::toString(column) + " out of range in " +
                                                            m_statement->getDescription());
}

int64_t CSQLiteCursor::getInt64(int column) const {
  checkRow(column);
  return sqlite3_column_int64(m_statement->m_stmt, column);
}

int CSQLiteCursor::getInt(int column) const {
  checkRow(column);
  return sqlite3_column_int(m_statement->m_stmt, column);
}

// The text is fetched before its length, because the fetch may convert the value and change its
// byte count. NULL reads as an empty string; isNull tells the two apart.
basq::String CSQLiteCursor::getText(int column) const {
  checkRow(column);
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(m_statement->m_stmt, column));
  int n = sqlite3_column_bytes(m_statement->m_stmt, column);
  return p ? basq::String(std::string_view(p, static_cast<size_t>(n))) : basq::String();
}

void CSQLiteCursor::getBlob(int column, basq::TBuffer<unsigned char>& out) const {
  checkRow(column);
  const void* p = sqlite3_column_blob(m_statement->m_stmt, column);
  int n = sqlite3_column_bytes(m_statement->m_stmt, column);
  // SQLite returns a null pointer for an empty blob as well as for NULL; both leave out empty.
  out.assign(static_cast<const unsigned char*>(p), p ? static_cast<size_t>(n) : 0);
}

// Ask this before getText or getBlob: SQLite leaves the column type undefined once a read has
// converted the value.
bool CSQLiteCursor::isNull(int column) const {
  checkRow(column);
  return sqlite3_column_type(m_statement->m_stmt, column) == SQLITE_NULL;
}

int CSQLiteCursor::getColumnCount() const { return sqlite3_column_count(m_statement->m_stmt); }

// Steps once more, so a surplus row is consumed and the cursor moves off the row it was on.
void CSQLiteCursor::verifyEnd() {
  if (next())
    throw CSQLiteError(SQLITE_ERROR, "Database error while " + m_statement->getDescription() +
                                         ": more rows than the one expected",
                       {{"description", m_statement->getDescription()}});
}

}  // namespace tbla
