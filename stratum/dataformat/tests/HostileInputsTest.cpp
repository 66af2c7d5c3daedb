// The tests of hostile stored bytes again, in a child process whose
// allocator refuses any single allocation above 64 MiB: a count or length
// taken from the bytes before it was checked would end the child.

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "strxtest/RunTool.h"

namespace {

TEST(HostileInputs, FailWithoutLargeAllocations) {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  const char* inherited = std::getenv("ASAN_OPTIONS");
  std::string options = std::string(inherited ? inherited : "") + ":max_allocation_size_mb=64:allocator_may_return_null=0";
  const std::string filter =
      "WriterBase.RefusesAForeignOrHostileState:RunFiles.HostilePathCountsFailBeforeAllocating:"
      "RunList.RefusesOtherVersionsAndHostileCounts:DataItemBlockHashes.RefusesOtherVersionsDigestTypesAndHostileLengths:"
      "FolderIndexFile.ReaderRefusesDamagedEntries";
  strxtest::ToolResult r = strxtest::runTool("ASAN_OPTIONS=" + strxtest::shellQuote(options) + " " +
                                             strxtest::shellQuote(self) + " --gtest_filter=" + filter + " 2>&1");
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_NE(r.out.find("[  PASSED  ] 5 tests."), std::string::npos) << r.out;
}

}  // namespace
