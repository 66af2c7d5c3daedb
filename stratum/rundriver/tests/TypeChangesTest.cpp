// An item that becomes another type between runs (folder, file, link: the
// six pairs), in each storage format, through the programs:
// type_changes.py says what each case runs and compares.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "strxtest/RunTool.h"
#include "strxtest/TempDir.h"

namespace {

std::string typeChangeTools() {
  const char* bin = std::getenv("STRX_TEST_BINARY_DIR");
  return std::string(bin ? bin : ".") + "/../tools";
}

class TypeChanges : public testing::TestWithParam<const char*> {};

// Every run exits 0, the newest restore equals the source and each earlier
// run restores as it was: a folder that a file or a link replaced came
// back in place of the file (data-based: "the storage is damaged"), or
// stood in its way (file-copy: every later run failed, the restore gave an
// empty folder).
TEST_P(TypeChanges, EachRunRestoresAsItSawTheItem) {
  strxtest::TempDir dir;
  const strxtest::ToolResult r = strxtest::runTool(
      "python3 rundriver/tests/type_changes.py --tools " + strxtest::shellQuote(typeChangeTools()) + " --work " +
      strxtest::shellQuote(dir.str()) + " --format " + GetParam() + " 2>&1");
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_NE(r.out.find("all equal"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Formats, TypeChanges, testing::Values("standard", "fileCopy", "fileZIP"));

class SwapsDuringBackup : public testing::TestWithParam<const char*> {};

// A folder, and files of another, swapped for links to outside files while
// the run is held: no byte of them is stored or restored (they were, through
// the folder in every format and through the files in the file-copy ones).
TEST_P(SwapsDuringBackup, NothingFromOutsideTheSourceIsStored) {
  strxtest::TempDir dir;
  const strxtest::ToolResult r = strxtest::runTool(
      "python3 rundriver/tests/swaps_during_backup.py --tools " + strxtest::shellQuote(typeChangeTools()) +
      " --work " + strxtest::shellQuote(dir.str()) + " --format " + GetParam() + " 2>&1");
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_NE(r.out.find("nothing from outside"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Formats, SwapsDuringBackup, testing::Values("standard", "fileCopy", "fileZIP"));

}  // namespace
