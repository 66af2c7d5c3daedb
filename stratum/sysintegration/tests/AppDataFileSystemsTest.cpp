// The application-data file systems over fixture profiles.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "basq/Log.h"
#include "strx/AppDataFileSystems.h"
#include "strx/BackupFileSystem.h"
#include "strxtest/TestMachine.h"

namespace {

namespace fs = std::filesystem;
using basq::P;
using basq::String;

// Every path below the root, relative to it, folders ending in "/".
std::set<std::string> listTree(strx::CVirtualFileSystem& vfs, const String& root) {
  std::set<std::string> out;
  P<strx::IBackupFileSystemIterator> it = vfs.createIterator();
  it->enqueueFolder(strx::CBackupPath(root));
  while (it->next()) {
    std::string path = it->getItemBackupPath().getPath().toUTF8().substr(root.toUTF8().size());
    if (it->getItemType(false) == basq::IFileInfoBase::typeFolder) {
      it->enqueueCurrentFolder();
      path += "/";
    }
    out.insert(path);
  }
  return out;
}

void touch(const fs::path& p, const std::string& text = "x") {
  fs::create_directories(p.parent_path());
  strxtest::writeFile(p.string(), text);
}

class AppDataFileSystems : public ::testing::Test {
 protected:
  void SetUp() override {
    local = machine.hostFolder("local");
    roaming = machine.hostFolder("roaming");
    machine.write("folders.ini", "[csidl]\n28=" + local.string() + "\n26=" + roaming.string() + "\n");
    real = new strx::CBackupFileSystem(nullptr, nullptr);
  }
  strxtest::CTestMachine machine;
  fs::path local, roaming;
  P<strx::IBackupFileSystem> real;
};

TEST_F(AppDataFileSystems, ChromeLeavesOutItsVolatileFilesAndTheDefaultCache) {
  {
    basq::CLogCapture log;
    P<strx::CChromeFileSystem> none(new strx::CChromeFileSystem(real));
    EXPECT_TRUE(listTree(*none, u"|$googlechrome|/").empty());
    EXPECT_FALSE(log.contains(u"Error constructing"));
  }
  const fs::path data = local / "Google" / "Chrome" / "User Data";
  for (const char* f : {"Default/History", "Default/History-journal", "Default/LOG", "Default/Cache/data_1",
                        "Profile 1/Cache/data_2", "Current Session", "a.log", "b.sqlite-wal", "Local State"})
    touch(data / f);
  P<strx::CChromeFileSystem> chrome(new strx::CChromeFileSystem(real));
  EXPECT_EQ(listTree(*chrome, u"|$googlechrome|/"),
            (std::set<std::string>{"Default/", "Default/History", "Profile 1/", "Profile 1/Cache/",
                                   "Profile 1/Cache/data_2", "Local State"}));
}

TEST_F(AppDataFileSystems, EdgeFallsBackToItsNewestPackageAndTwoMailPackagesGiveAnEmptyRoot) {
  const fs::path packages = local / "Packages";
  touch(packages / "Microsoft.MicrosoftEdge_8wekyb3d8bbwe" / "old.txt");
  touch(packages / "Microsoft.MicrosoftEdge.Stable_8wekyb3d8bbwe" / "new.txt");
  touch(packages / "Microsoft.MicrosoftEdge.Stable_8wekyb3d8bbwe" / "x.log");
  fs::last_write_time(packages / "Microsoft.MicrosoftEdge_8wekyb3d8bbwe",
                      fs::file_time_type::clock::now() - std::chrono::hours(5));
  fs::last_write_time(packages / "Microsoft.MicrosoftEdge.Stable_8wekyb3d8bbwe", fs::file_time_type::clock::now());
  P<strx::CMicrosoftEdgeFileSystem> edge(new strx::CMicrosoftEdgeFileSystem(real));
  EXPECT_EQ(listTree(*edge, u"|$msedge|/"), (std::set<std::string>{"new.txt"}));

  touch(packages / "microsoft.windowscommunicationsapps_1" / "mail.db");
  {
    P<strx::CWindowsCommunicationsAppsFileSystem> one(new strx::CWindowsCommunicationsAppsFileSystem(real));
    EXPECT_EQ(listTree(*one, u"|$windows-commapps|/"), (std::set<std::string>{"mail.db"}));
  }
  touch(packages / "Microsoft.WindowsCommunicationsApps_2" / "mail.db");
  basq::CLogCapture log;
  P<strx::CWindowsCommunicationsAppsFileSystem> two(new strx::CWindowsCommunicationsAppsFileSystem(real));
  EXPECT_TRUE(listTree(*two, u"|$windows-commapps|/").empty());
  EXPECT_TRUE(log.contains(u"Error constructing Windows Communications Apps filesystem. Using empty placeholder."));
  EXPECT_TRUE(log.contains(u"Microsoft.WindowsCommunicationsApps_2"));
  EXPECT_TRUE(log.contains(u"microsoft.windowscommunicationsapps_1"));

  // The rebuild constructor keeps the folder it is given.
  P<strx::CThunderbirdFileSystem> again(new strx::CThunderbirdFileSystem(real, two->getRoot()));
  EXPECT_EQ(again->getRoot().get(), two->getRoot().get());
}

}  // namespace
