#include "tabula/SQLiteDB.h"

#include <sqlite3.h>

#include <string>

#include "basq/Path.h"
#include "tabula/SQLiteStatement.h"

namespace tbla {

CSQLiteError::CSQLiteError(int resultCode, const basq::String& message, const basq::CProps& props)
    : basq::CError(message, errorCodeDomain(), resultCode & 0xff, props) {
  if (!m_props.has("extendedCode")) m_props.set("extendedCode", basq::toString(resultCode));
}

int CSQLiteError::getExtendedResultCode() const {
  basq::String s = m_props.get("extendedCode");
  return s.isEmpty() ? static_cast<int>(m_code) : std::stoi(s.toUTF8());
}

CSQLiteError CSQLiteError::fromDB(sqlite3* db, int rc, const basq::String& description) {
  int extended = db ? sqlite3_extended_errcode(db) : rc;
  if ((extended & 0xff) != (rc & 0xff)) extended = rc;
  const char* file = db ? sqlite3_db_filename(db, "main") : nullptr;
  basq::String dbPath = basq::String(file ? file : "");
  basq::String text = basq::String(db && sqlite3_errcode(db) == rc ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
  return CSQLiteError(extended, "Database error while " + description + ": " + text +
                                    (dbPath.isEmpty() ? basq::String() : " (" + dbPath + ")"),
                      {{"description", description}, {"db", dbPath}, {"extendedCode", basq::toString(extended)}});
}

namespace {

bool isWindowsPath(const basq::String& p) {
  return basq::CWindowsPathTraits::getDriveLength(p) > 0 || basq::CWindowsPathTraits::isUNCPath(p);
}

// SQLite opens host paths; the engine speaks Windows paths and URIs.
std::string hostPathOf(const basq::String& path) {
  if (path == ":memory:" || path.startsWith("file:") || !isWindowsPath(path)) return path.toUTF8();
  return basq::toHostPath(basq::TPathImpl<basq::CWindowsPathTraits>(path));
}

}  // namespace

CSQLiteDB::CSQLiteDB(const basq::String& path, int busyTimeoutMs) : m_path(path) {
  open(hostPathOf(path), busyTimeoutMs);
}

CSQLiteDB::CSQLiteDB(basq::IFileSystem*, const basq::CURI& dbURI, const basq::CURI&, const basq::CURI&,
                     int busyTimeoutMs, bool mustExist)
    : m_path(dbURI.toString(true)) {  // it names the database in errors: never with a password
  // SQLite needs a file it can lock; only local files give it that.
  if (!dbURI.isFileURI() || dbURI.isNetworkFileURI())
    throw basq::CNotImplementedError("databases outside the local file system: " + dbURI.toString());
  open(basq::toHostPath(dbURI.toFilePath()), busyTimeoutMs, mustExist);
}

void CSQLiteDB::open(const std::string& hostPath, int busyTimeoutMs, bool mustExist) {
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX | (mustExist ? 0 : SQLITE_OPEN_CREATE);
  int rc = sqlite3_open_v2(hostPath.c_str(), &m_db, flags, nullptr);
  if (rc != SQLITE_OK) {
    CSQLiteError e = CSQLiteError::fromDB(m_db, rc, "opening database " + m_path);
    sqlite3_close_v2(m_db);
    m_db = nullptr;
    throw e;
  }
  sqlite3_extended_result_codes(m_db, 1);
  sqlite3_busy_timeout(m_db, busyTimeoutMs < 0 ? 0 : busyTimeoutMs);
}

CSQLiteDB::~CSQLiteDB() {
  // Statements still alive keep the handle open until they are finalised.
  if (m_db) sqlite3_close_v2(m_db);
}

void CSQLiteDB::execUTF8(const char* sql, const basq::String& description) {
  char* msg = nullptr;
  int rc = sqlite3_exec(m_db, sql, nullptr, nullptr, &msg);
  sqlite3_free(msg);
  if (rc != SQLITE_OK) throw CSQLiteError::fromDB(m_db, rc, description);
}

void CSQLiteDB::exec(const basq::String& sql, const basq::String& description) {
  execUTF8(sql.toUTF8().c_str(), description);
}

basq::P<CSQLiteStatement> CSQLiteDB::newStatement(const basq::String& sql, const basq::String& description) {
  return basq::P<CSQLiteStatement>(new CSQLiteStatement(this, sql, description));
}

namespace {
std::string savepointName(int level) { return "tbla_sp" + std::to_string(level); }
}  // namespace

void CSQLiteDB::begin() {
  if (m_depth == 0) execUTF8("BEGIN", "beginning a transaction");
  else execUTF8(("SAVEPOINT " + savepointName(m_depth)).c_str(), "beginning a nested transaction");
  ++m_depth;
}

void CSQLiteDB::commit() {
  if (m_depth == 0) throw basq::CBadStateError("commit without an open transaction on " + m_path);
  if (m_depth == 1) {
    // A failed COMMIT (busy readers) leaves the transaction open to retry.
    execUTF8("COMMIT", "committing a transaction");
  } else {
    execUTF8(("RELEASE " + savepointName(m_depth - 1)).c_str(), "committing a nested transaction");
  }
  --m_depth;
}

bool CSQLiteDB::rollback() {
  if (m_depth == 0) throw basq::CBadStateError("rollback without an open transaction on " + m_path);
  if (sqlite3_get_autocommit(m_db)) {
    // SQLite already ended the whole transaction; every level is gone.
    m_depth = 0;
    return false;
  }
  if (m_depth == 1) {
    execUTF8("ROLLBACK", "rolling back a transaction");
  } else {
    std::string sp = savepointName(m_depth - 1);
    execUTF8(("ROLLBACK TO " + sp + "; RELEASE " + sp).c_str(), "rolling back a nested transaction");
  }
  --m_depth;
  return true;
}

bool CSQLiteDB::wasTransactionAutoCancelled() const { return m_depth > 0 && sqlite3_get_autocommit(m_db); }

int64_t CSQLiteDB::getLastInsertedRowID() const { return sqlite3_last_insert_rowid(m_db); }

int64_t CSQLiteDB::getLastChangedRowCount() const { return sqlite3_changes64(m_db); }

}  // namespace tbla
