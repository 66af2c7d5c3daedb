#pragma once
// A transaction that begins when constructed and rolls back when destroyed
// uncommitted. Nesting follows the connection's rules (see CSQLiteDB).

#include "tabula/SQLiteDB.h"

namespace tbla {

class CSQLiteTransaction {
 public:
  explicit CSQLiteTransaction(CSQLiteDB* db);
  explicit CSQLiteTransaction(CSQLiteDB& db) : CSQLiteTransaction(&db) {}
  ~CSQLiteTransaction();
  CSQLiteTransaction(const CSQLiteTransaction&) = delete;
  CSQLiteTransaction& operator=(const CSQLiteTransaction&) = delete;

  // Only the innermost open transaction may end; ending another throws
  // basq::CBadStateError.
  void commit();
  void rollback();
  bool isActive() const { return m_active; }

 private:
  void checkInnermost(const char* what) const;
  CSQLiteDB* m_db;
  int m_level;
  bool m_active = true;
};

// Copies a whole database into another, a bounded number of pages per call
// of work; the copy replaces what the destination held.
class CSQLiteDBCloner {
 public:
  CSQLiteDBCloner(CSQLiteDB* source, CSQLiteDB* destination, int pagesPerStep = 256);
  ~CSQLiteDBCloner();
  CSQLiteDBCloner(const CSQLiteDBCloner&) = delete;
  CSQLiteDBCloner& operator=(const CSQLiteDBCloner&) = delete;

  void work();
  bool isFinished() const { return m_finished; }

 private:
  CSQLiteDB* m_source;
  CSQLiteDB* m_destination;
  void* m_backup = nullptr;  // sqlite3_backup
  int m_pagesPerStep;
  bool m_finished = false;
};

}  // namespace tbla
