#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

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

// A forked child that looks at the tables takes no change from its parent.
TEST(MachineRoot, AForkedChildLeavesItsParentsChangesToIt) {
  strxtest::TempDir root;
  ::setenv("WINSIM_ROOT", root.str().c_str(), 1);
  const std::string drives = root.str() + "/drives.ini";
  write(drives, "[drives]\nD=/before\n");
  ASSERT_EQ(win::CDriveMap::current()->hostFolder('D'), "/before");
  int go[2], done[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char c;
    if (::read(go[0], &c, 1) != 1) ::_exit(2);
    const bool seen = win::CDriveMap::current()->hostFolder('D') == "/after";
    if (::write(done[1], "x", 1) != 1) ::_exit(2);
    ::_exit(seen ? 0 : 1);
  }
  write(drives, "[drives]\nD=/after\n");
  ASSERT_EQ(::write(go[1], "x", 1), 1);
  char c;
  ASSERT_EQ(::read(done[0], &c, 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child saw the old table";
  EXPECT_EQ(win::CDriveMap::current()->hostFolder('D'), "/after");
  for (int fd : {go[0], go[1], done[0], done[1]}) ::close(fd);
  ::unsetenv("WINSIM_ROOT");
}

// Threads that look at the table all the time, whichever of them takes the
// watch's events, each see every change made before they looked.
TEST(MachineRoot, EveryThreadSeesEachChangeMadeBeforeItLooked) {
  strxtest::TempDir root;
  ::setenv("WINSIM_ROOT", root.str().c_str(), 1);
  const std::string drives = root.str() + "/drives.ini";
  auto publish = [&](int version) {
    write(root.str() + "/drives.new", "[drives]\nD=/v" + std::to_string(version) + "\n");
    std::filesystem::rename(root.str() + "/drives.new", drives);
  };
  publish(0);
  std::atomic<int> published{0};
  std::atomic<bool> done{false};
  std::atomic<int> stale{0};
  std::vector<std::thread> lookers;
  for (int t = 0; t < 4; ++t)
    lookers.emplace_back([&] {
      while (!done.load()) {
        const int before = published.load();
        const std::string folder = win::CDriveMap::current()->hostFolder('D');
        if (folder.size() < 3 || std::stoi(folder.substr(2)) < before) ++stale;
      }
    });
  for (int version = 1; version <= 300; ++version) {
    publish(version);
    published.store(version);
  }
  done.store(true);
  for (std::thread& t : lookers) t.join();
  EXPECT_EQ(stale.load(), 0);
  EXPECT_EQ(win::CDriveMap::current()->hostFolder('D'), "/v300");
  ::unsetenv("WINSIM_ROOT");
}

}  // namespace
