#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "strxtest/TempDir.h"
#include "win/MachineRoot.h"

namespace {

void write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A table follows its file at once, however the file changes: rewritten in
// place with the same size (within one time stamp), replaced by a rename,
// removed, and in another machine root.
TEST(MachineRoot, TablesFollowTheirFilesAtOnce) {
  strxtest::TempDir one, two;
  ::setenv("WINSIM_ROOT", one.str().c_str(), 1);
  const std::string drives = one.str() + "/drives.ini";
  write(drives, "[drives]\nD=/d1\n");
  EXPECT_EQ(win::CDriveMap::current()->hostFolder('D'), "/d1");
  EXPECT_EQ(win::CDriveMap::current()->hostFolder('D'), "/d1");
  for (int i = 0; i < 20; ++i) {
    const std::string folder = "/x" + std::to_string(i % 10);
    write(drives, "[drives]\nD=" + folder + "\n");
    ASSERT_EQ(win::CDriveMap::current()->hostFolder('D'), folder) << i;
  }
  write(one.str() + "/drives.new", "[drives]\nE=/e\n");
  std::filesystem::rename(one.str() + "/drives.new", drives);
  EXPECT_EQ(win::CDriveMap::current()->hostFolder('E'), "/e");
  std::filesystem::remove(drives);
  EXPECT_EQ(win::CDriveMap::current()->hostFolder('E'), "");
  EXPECT_EQ(win::CDriveMap::current()->hostFolder('C'), "/");

  write(two.str() + "/drives.ini", "[drives]\nF=/f\n");
  ::setenv("WINSIM_ROOT", two.str().c_str(), 1);
  EXPECT_EQ(win::CDriveMap::current()->hostFolder('F'), "/f");
  ::setenv("WINSIM_ROOT", (one.str() + "/missing").c_str(), 1);
  EXPECT_EQ(win::CDriveMap::current()->hostFolder('F'), "");
  std::filesystem::create_directory(one.str() + "/missing");
  write(one.str() + "/missing/drives.ini", "[drives]\nG=/g\n");
  EXPECT_EQ(win::CDriveMap::current()->hostFolder('G'), "/g");
  ::unsetenv("WINSIM_ROOT");
}

}  // namespace
