#pragma once
// The database library's error: domain "sqlite", code = SQLite's primary
// result code (5 busy, 10 I/O, 11 corrupt, 13 full, 26 not a database ...);
// the extended code, the statement's description and the database path are
// properties.

#include "basq/Error.h"

struct sqlite3;

namespace tbla {

class CSQLiteError : public basq::CError {
 public:
  CSQLiteError(int resultCode, const basq::String& message, const basq::CProps& props = basq::CProps());
  static const char* errorCodeDomain() { return "sqlite"; }
  // The primary result code.
  int getResultCode() const { return static_cast<int>(m_code); }
  int getExtendedResultCode() const;
  bool isBusy() const { return m_code == 5 || m_code == 6; }  // SQLITE_BUSY, SQLITE_LOCKED
  // What an integrity check counts as damage: corrupt, format, not a database.
  bool isCorrupt() const { return m_code == 11 || m_code == 24 || m_code == 26; }
  BASQ_ERROR_CLONE(CSQLiteError)

  // Builds the error for a failed call on db: the result code, SQLite's own
  // message, what was being done and on which database.
  static CSQLiteError fromDB(sqlite3* db, int rc, const basq::String& description);
};

}  // namespace tbla
