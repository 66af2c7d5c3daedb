#include "strxtest/RunTool.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using Programs = std::vector<std::string>;

TEST(RunTool, FindsTheProgramsACommandRuns) {
  const struct {
    const char* command;
    Programs programs;
  } cases[] = {
      {"sqlite3 'a b' 'SELECT 1'", {"sqlite3"}},
      {"tail -c 16 '/x' | xxd -p", {"tail", "xxd"}},
      {"cd '/t' && STRX_PASSWORD=pw /build/strx_backup a b c 2>&1", {}},
      {"ASAN_OPTIONS=x=1 python3 -c 'import os; print(1) | 2'", {"python3"}},
      {"mkfs.fat -C x 100 >/dev/null 2>&1; fsck.fat -n x", {"mkfs.fat", "fsck.fat"}},
      {"printf 'a\\n' | iconv -f utf-8 -t utf-16le > out", {"iconv"}},
      {"if true; then diff -r a b; else exec cmp a b; fi", {"diff", "cmp"}},
      {"for f in a b; do md5sum \"$f\"; done", {"md5sum"}},
      {"(xz -d < a) || \"lz4\" -d b", {"xz", "lz4"}},
      {"command -v getfattr >/dev/null", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(strxtest::programsOf(c.command), c.programs) << c.command;
}

TEST(RunTool, AProgramOutsideTheListOrMissingFailsNamingIt) {
  try {
    strxtest::runTool("strx-no-such-program --help");
    FAIL() << "ran an unlisted program";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("'strx-no-such-program'"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("test-programs.txt"), std::string::npos) << e.what();
  }
  EXPECT_NO_THROW(strxtest::requireTool("sqlite3"));
  EXPECT_EQ(strxtest::mustRunTool("printf ok"), "ok");
}

}  // namespace
