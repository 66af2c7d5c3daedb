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

}  // namespace
