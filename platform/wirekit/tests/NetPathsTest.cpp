/*
 * Tests share roots taken from the path text alone, then through a drive map written to a
 * temporary folder. The second test points WINSIM_ROOT at that folder, so the variable has to be
 * set before the first lookup.
 */
#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "strxtest/TempDir.h"
#include "wirekit/NetPaths.h"

using namespace wirekit;

TEST(NetPaths, RootsOfShares) {
  struct Case {
    const char* path;
    const char* root;
  } cases[] = {
      {"\\\\srv\\share\\dir\\f.txt", "\\\\srv\\share"},
      {"\\\\srv\\share", "\\\\srv\\share"},
      {"//srv/share/x", "\\\\srv\\share"},
      {"\\\\?\\UNC\\srv\\share\\x", "\\\\srv\\share"},
      {"\\\\srv", ""},
      {"\\\\?\\C:\\x", ""},
      {"\\\\.\\PhysicalDrive0", ""},
      {"C:\\x", ""},
      {"relative\\x", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(getWindowsUNCNetRoot(WindowsPath(c.path)).toString(), c.root) << c.path;
    // An empty expected root also means the path must not count as a network path.
    EXPECT_EQ(isWindowsUNCNetPath(WindowsPath(c.path)), *c.root != 0) << c.path;
  }
}

TEST(NetPaths, DrivesMappedToShares) {
  strxtest::TempDir dir;
  const std::string root = dir.str();
  // The unnamed stream closes at the end of the statement, so the file is complete before any
  // lookup reads it.
  std::ofstream(root + "/drives.ini") << "[drives]\nC=/\nN=//nas/backups\n";
  setenv("WINSIM_ROOT", root.c_str(), 1);
  EXPECT_EQ(getWindowsUNCNetRoot(WindowsPath("N:\\plans\\x")).toString(), "\\\\nas\\backups");
  EXPECT_FALSE(isWindowsUNCNetPath(WindowsPath("C:\\x")));
  EXPECT_EQ(convertWindowsNetPathToUNCRoot(WindowsPath("N:\\plans\\x")).toString(), "\\\\nas\\backups\\plans\\x");
  EXPECT_EQ(convertWindowsNetPathToUNCRoot(WindowsPath("C:\\x")).toString(), "C:\\x");
  unsetenv("WINSIM_ROOT");
  std::filesystem::remove_all(root);
}
