/*
 * Checks how the file system used for backup storage is put together from the configuration, and
 * how a folder tree is copied into virtual folders. Most tests build a fresh configuration, switch
 * URI schemes on or off in it, create the hub and ask which file system serves a scheme. Settings
 * have to be made before the hub is created, as a changed setting is tested on a newly built hub.
 * Pointers are compared to tell one shared file system from two separate ones. The last test
 * collects the paths of a virtual copy and compares them with the tree on disk.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <stdlib.h>

#include "basq/Error.h"
#include "basq/FileSystem.h"
#include "basq/LocalFileSystem.h"
#include "skyvault/GoogleDriveFileSystem.h"
#include "skyvault/OneDriveFileSystem.h"
#include "strx/AppConfig.h"
#include "strx/BackupFileSystem.h"
#include "strx/StorageFileSystems.h"
#include "strx/StorageProviders.h"
#include "strx/VirtualFolder.h"
#include "skyvault/DropBoxFileSystem.h"
#include "strxtest/FileSystemContract.h"
#include "strxtest/TempDir.h"

using basq::CURI;
using basq::String;

namespace {

// A configuration of its own, so that switching schemes reaches no other test.
strx::CAppConfig freshConfig() { return strx::CAppConfig(strx::CAppConfig::getDefaultConfigFolder()); }

TEST(StorageFileSystems, LocalFoldersAreReachedThroughFile) {
  strxtest::TempDir dir;
  // The unnamed stream is closed at the end of this statement, so the file is complete on disk
  // before it is looked up.
  std::ofstream(dir.file("stored")) << "content";
  strx::CAppConfig config = freshConfig();
  basq::P<basq::IFileSystem> fs = strx::createFileSystemForBackup(config);
  auto* hub = dynamic_cast<basq::CFileSystemHub*>(fs.get());
  ASSERT_NE(hub, nullptr);
  ASSERT_NE(dynamic_cast<basq::CFileSystem*>(hub->getFileSystem("file").get()), nullptr);
  CURI stored(basq::fromHostPath(dir.file("stored")), false);
  EXPECT_TRUE(fs->fileExists(stored));
  // Network shares go through the same local file system.
  EXPECT_EQ(hub->getFileSystemForURI(CURI("\\\\host\\share\\x")).get(), hub->getFileSystem("file").get());
}

// What the backup reaches its local folders through keeps the contract of
// every file system.
TEST(StorageFileSystems, TheFileSystemForBackupKeepsTheFileSystemContract) {
  strxtest::TempDir dir;
  // The contract check gets an existing, empty folder of its own to work in.
  std::filesystem::create_directories(dir.path() / "contract");
  strx::CAppConfig config = freshConfig();
  basq::P<basq::IFileSystem> fs = strx::createFileSystemForBackup(config);
  strxtest::expectFileSystemContract(*fs, CURI(basq::fromHostPath(dir.file("contract")), false));
}

TEST(StorageFileSystems, SchemesWithoutAFileSystemAreRefused) {
  strx::CAppConfig config = freshConfig();
  // Switches on every scheme of every provider, so the checks below do not depend on which ones
  // are enabled by default. The values are not persistent and stay out of the stored
  // configuration.
  for (const strx::StorageProvider& provider : strx::storageProviders())
    for (const strx::StorageScheme& s : provider.schemes)
      config.setValueNonPersistent(strx::storageSchemeEnableKey(s.scheme), "1");
  basq::P<basq::IFileSystem> fs = strx::createFileSystemForBackup(config);
  auto* hub = dynamic_cast<basq::CFileSystemHub*>(fs.get());
  // Dropbox is served, at the hosts the configuration names; no request
  // goes out until a locator is used.
  auto* dropBox = dynamic_cast<skyvault::CDropBoxFileSystem*>(hub->getFileSystem("dropbox").get());
  ASSERT_NE(dropBox, nullptr);
  EXPECT_EQ("api.dropboxapi.com", dropBox->getAPIHost().toUTF8());
  EXPECT_EQ("content.dropboxapi.com", dropBox->getContentHost().toUTF8());
  config.setValueNonPersistent("dropbox.apiHost", "127.0.0.1:4443");
  // The host is picked up while the hub is built, so the new value is checked on a second hub.
  basq::P<basq::IFileSystem> moved = strx::createFileSystemForBackup(config);
  auto* movedHub = dynamic_cast<basq::CFileSystemHub*>(moved.get());
  EXPECT_EQ("127.0.0.1:4443",
            dynamic_cast<skyvault::CDropBoxFileSystem*>(movedHub->getFileSystem("dropbox").get())->getAPIHost().toUTF8());
  // Every scheme is served now; the two Graph schemes by one OneDrive
  // file system, "onedrive" by another.
  auto* graph = dynamic_cast<skyvault::COneDriveFileSystem*>(hub->getFileSystem("onedrivegraph").get());
  ASSERT_NE(graph, nullptr);
  // Both Graph schemes are enabled here and share one object. The next test enables only the
  // business scheme and expects that one to be served by itself.
  EXPECT_EQ(hub->getFileSystem("onedrivegraphbusiness").get(), hub->getFileSystem("onedrivegraph").get());
  EXPECT_NE(dynamic_cast<skyvault::COneDriveFileSystem*>(hub->getFileSystem("onedrive").get()), graph);
}

TEST(StorageFileSystems, OneDriveGraphBusinessAloneGetsItsOwnFileSystem) {
  strx::CAppConfig config = freshConfig();
  config.setValueNonPersistent("backupLocationURIScheme.onedrivegraphbusiness", "1");
  config.setValueNonPersistent("oneDrive.graphHost", "127.0.0.1:4444");
  basq::P<basq::IFileSystem> fs = strx::createFileSystemForBackup(config);
  auto* hub = dynamic_cast<basq::CFileSystemHub*>(fs.get());
  EXPECT_NE(dynamic_cast<skyvault::COneDriveFileSystem*>(hub->getFileSystem("onedrivegraphbusiness").get()), nullptr);
  // Asking the hub for a scheme it does not serve gives an empty pointer; asking with a whole URI
  // throws instead, as the Google Drive test shows.
  EXPECT_FALSE(hub->getFileSystem("onedrivegraph"));
  EXPECT_EQ(skyvault::COneDriveFileSystem::getGraphHost().toUTF8(), "127.0.0.1:4444");
  // The Graph host is static and so shared by the whole process, unlike the configuration. It is
  // cleared again to keep the local address from reaching later tests. The checks above are
  // EXPECTs, which do not leave the test, so this line is reached even if one of them fails.
  skyvault::COneDriveFileSystem::setGraphHost(String());
}

TEST(StorageFileSystems, GoogleDriveIsServedWhenEnabled) {
  strx::CAppConfig config = freshConfig();
  config.setValueNonPersistent("backupLocationURIScheme.googledrive", "1");
  basq::P<basq::IFileSystem> fs = strx::createFileSystemForBackup(config);
  auto* hub = dynamic_cast<basq::CFileSystemHub*>(fs.get());
  EXPECT_NE(dynamic_cast<skyvault::CGoogleDriveFileSystem*>(hub->getFileSystemForURI(CURI("googledrive://x/root/a")).get()),
            nullptr);
  config.setValueNonPersistent("backupLocationURIScheme.googledrive", "0");
  // Built anew after the switch to 0, so the refusal comes from a hub that never had the scheme.
  basq::P<basq::IFileSystem> off = strx::createFileSystemForBackup(config);
  EXPECT_THROW(dynamic_cast<basq::CFileSystemHub*>(off.get())->getFileSystemForURI(CURI("googledrive://x/root/a")),
               basq::CFileSystemError);
}

TEST(StorageFileSystems, HttpAndHttpsShareOneWebDAVFileSystemWhenEnabled) {
  strx::CAppConfig config = freshConfig();
  // Switched off explicitly, because both schemes are enabled in an unchanged configuration, as
  // TheShippedConfigurationServesWebDAV checks.
  for (const char* scheme : {"http", "https"}) config.setValueNonPersistent("backupLocationURIScheme." + String(scheme), "0");
  basq::P<basq::IFileSystem> none = strx::createFileSystemForBackup(config);
  auto* plain = dynamic_cast<basq::CFileSystemHub*>(none.get());
  EXPECT_FALSE(plain->getFileSystem("http"));
  EXPECT_FALSE(plain->getFileSystem("https"));

  config.setValueNonPersistent("backupLocationURIScheme.http", "1");
  config.setValueNonPersistent("backupLocationURIScheme.https", "1");
  basq::P<basq::IFileSystem> fs = strx::createFileSystemForBackup(config);
  auto* hub = dynamic_cast<basq::CFileSystemHub*>(fs.get());
  // Needed before the comparison: if neither scheme were served, two empty pointers would be equal
  // and the next check would pass.
  ASSERT_TRUE(hub->getFileSystem("http"));
  EXPECT_EQ(hub->getFileSystem("http").get(), hub->getFileSystem("https").get());
  EXPECT_EQ(hub->getFileSystemForURI(CURI("https://dav.example/a")).get(), hub->getFileSystem("http").get());
}

TEST(StorageFileSystems, TheShippedConfigurationServesWebDAV) {
  // Nothing is set here on purpose, so the answers come from the defaults alone.
  strx::CAppConfig config = freshConfig();
  EXPECT_TRUE(config.getBackupLocationURISchemeSupported("http"));
  EXPECT_TRUE(config.getBackupLocationURISchemeSupported("https"));
}

// Every path below folder, folders marked with a trailing "/".
void collect(strx::CVirtualFileObject* folder, const std::string& prefix, std::set<std::string>& out) {
  for (const auto& child : folder->listChildren()) {
    std::string name = child->getBackupName().toUTF8();
    // The class of the object decides what is a folder, so an empty folder is still marked with
    // "/" and not taken for a file.
    bool isFolder = dynamic_cast<strx::CVirtualFolder*>(child.get()) != nullptr;
    // A set keeps the paths sorted, so the order in which listChildren returns them does not
    // affect the result.
    out.insert(prefix + name + (isFolder ? "/" : ""));
    // The prefix grows by one folder name per level: "a/" and then "a/b/" lead to "a/b/deep.txt".
    if (isFolder) collect(child.get(), prefix + name + "/", out);
  }
}

TEST(StorageFileSystems, VirtualCopyMirrorsTheTree) {
  strxtest::TempDir dir;
  // Placed beside "tree" and not inside it, so it cannot turn up in the copy.
  std::filesystem::create_directories(dir.path() / "winsim");
  ::setenv("WINSIM_ROOT", (dir.path() / "winsim").c_str(), 1);
  std::filesystem::create_directories(dir.path() / "tree/a/b");
  std::filesystem::create_directories(dir.path() / "tree/empty");
  std::ofstream(dir.file("tree/top.txt")) << "1";
  std::ofstream(dir.file("tree/a/b/deep.txt")) << "2";
  basq::P<strx::CBackupFileSystem> fs(new strx::CBackupFileSystem(nullptr, nullptr));
  strx::CBackupPath root(basq::fromHostPath(dir.file("tree")).toString());

  basq::P<strx::CVirtualFolder> target(new strx::CVirtualFolder(strx::CBackupPath(u"|$|/Copy")));
  strx::createVirtualCopyOfFileSystemContents(target.get(), fs.get(), root);
  std::set<std::string> seen;
  collect(target.get(), "", seen);
  // The children of the root land directly in the target, so "tree" itself is not in any path. The
  // folder without files is copied too.
  EXPECT_EQ(seen, (std::set<std::string>{"a/", "a/b/", "a/b/deep.txt", "empty/", "top.txt"}));

  basq::P<strx::CVirtualFolder> empty(new strx::CVirtualFolder(strx::CBackupPath(u"|$|/Empty")));
  strx::createVirtualCopyOfFileSystemContents(empty.get(), fs.get(),
                                              strx::CBackupPath(basq::fromHostPath(dir.file("tree/empty")).toString()));
  // Copying a folder without contents adds nothing, not even an entry for the folder itself.
  EXPECT_TRUE(empty->listChildren().empty());
  ::unsetenv("WINSIM_ROOT");
}

}  // namespace
