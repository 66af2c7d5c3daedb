#pragma once
// A prepared statement with "?" parameters. Values are always bound, never
// spliced into the SQL text. Bind every parameter before each execution and
// let a cursor go before the statement runs again.

#include <cstdint>

#include "basq/Base.h"
#include "basq/Buffer.h"
#include "basq/Error.h"
#include "basq/String.h"

struct sqlite3_stmt;

namespace tbla {

class CSQLiteDB;
class CSQLiteCursor;

class CSQLiteStatement : public basq::CBase {
 public:
  // The connection must outlive the statement; one SQL statement only.
  CSQLiteStatement(CSQLiteDB* db, const basq::String& sql, const basq::String& description);
  ~CSQLiteStatement() override;
  CSQLiteStatement(const CSQLiteStatement&) = delete;
  CSQLiteStatement& operator=(const CSQLiteStatement&) = delete;

  // Parameter positions count from 0 for the first "?".
  void bindInt(int index, int value);
  void bindInt64(int index, int64_t value);
  void bindText(int index, const basq::String& value);
  void bindBlob(int index, const basq::TBuffer<unsigned char>& value);
  void bindBlob(int index, const void* data, size_t n);
  void bindNull(int index);
  void clearBindings();

  // Runs to the end; throws CSQLiteError.
  void exec();
  // As exec, but reports the error instead of throwing it.
  bool tryExec(basq::PC<basq::CError>& error);
  // Starts the statement; the cursor steps through its rows.
  basq::P<CSQLiteCursor> beginExec();

  // Whether a cursor of it still steps through rows (then it cannot run).
  bool hasOpenCursor() const { return m_cursorOpen; }
  const basq::String& getDescription() const { return m_description; }
  sqlite3_stmt* getHandle() const { return m_stmt; }

 private:
  friend class CSQLiteCursor;
  [[noreturn]] void fail(int rc) const;
  void checkBind(int rc, int index) const;

  sqlite3_stmt* m_stmt = nullptr;
  basq::String m_description;
  bool m_cursorOpen = false;
};

// The rows of one execution; the statement is reset when the cursor goes.
class CSQLiteCursor : public basq::CBase {
 public:
  explicit CSQLiteCursor(CSQLiteStatement* statement);
  ~CSQLiteCursor() override;

  // Moves to the next row; false after the last.
  bool next(bool = true);
  // Column positions count from 0.
  int64_t getInt64(int column) const;
  int getInt(int column) const;
  basq::String getText(int column) const;
  void getBlob(int column, basq::TBuffer<unsigned char>& out) const;
  bool isNull(int column) const;
  int getColumnCount() const;
  // Throws CSQLiteError (code 1) when a further row follows.
  void verifyEnd();

 private:
  void checkRow(int column) const;
  basq::P<CSQLiteStatement> m_statement;
  bool m_onRow = false, m_done = false;
};

}  // namespace tbla
