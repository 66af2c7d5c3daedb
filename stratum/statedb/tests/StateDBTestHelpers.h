#pragma once
// A state database in a temporary folder, and sqlite3 run on its file.

#include <gtest/gtest.h>

#include <string>

#include "strx/BackupStateDB.h"
#include "strxtest/RunTool.h"
#include "strxtest/TempDir.h"

namespace strxtest {

struct StateDBFixture {
  TempDir dir;
  std::string path = dir.file("stateDB");

  basq::P<strx::CBackupStateDB> open(int64_t maxCache = 209715200) {
    return new strx::CBackupStateDB(basq::String(path), maxCache, 10000);
  }
  // What sqlite3 prints for the SQL, one row a line.
  std::string sqlite(const std::string& sql) const {
    ToolResult r = runTool("sqlite3 " + shellQuote(path) + " " + shellQuote(sql));
    EXPECT_EQ(r.exitCode, 0) << sql;
    return r.out;
  }
  int64_t sqliteNumber(const std::string& sql) const { return std::stoll(sqlite(sql)); }
};

}  // namespace strxtest
