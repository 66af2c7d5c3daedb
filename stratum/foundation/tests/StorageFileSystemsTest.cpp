/*
 * Checks which locations the file system made for backups serves. createFileSystemForBackup turns
 * a configuration into a hub that picks a file system by URI scheme. Local paths and network
 * shares end at the same local file system object, while the cloud and http schemes tried here
 * raise CFileSystemError.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "basq/Error.h"
#include "basq/FileSystem.h"
#include "basq/LocalFileSystem.h"
#include "strx/AppConfig.h"
#include "strx/StorageFileSystems.h"
#include "strxtest/TempDir.h"

using basq::CURI;
using basq::String;

namespace {

// A configuration of its own, so that switching schemes reaches no other test.
strx::CAppConfig freshConfig() { return strx::CAppConfig(strx::CAppConfig::getDefaultConfigFolder()); }

TEST(StorageFileSystems, LocalFoldersAreReachedThroughFile) {
  strxtest::TempDir dir;
  std::ofstream(dir.file("stored")) << "content";
  strx::CAppConfig config = freshConfig();
  basq::P<basq::IFileSystem> fs = strx::createFileSystemForBackup(config);
  auto* hub = dynamic_cast<basq::CFileSystemHub*>(fs.get());
  // ASSERT rather than EXPECT, because hub is dereferenced next and a failed cast would leave it
  // null.
  ASSERT_NE(hub, nullptr);
  ASSERT_NE(dynamic_cast<basq::CFileSystem*>(hub->getFileSystem("file").get()), nullptr);
  CURI stored(basq::fromHostPath(dir.file("stored")), false);
  EXPECT_TRUE(fs->fileExists(stored));
  // Network shares go through the same local file system.
  EXPECT_EQ(hub->getFileSystemForURI(CURI("\\\\host\\share\\x")).get(), hub->getFileSystem("file").get());
}

TEST(StorageFileSystems, SchemesWithoutAFileSystemAreRefused) {
  strx::CAppConfig config = freshConfig();
  // The scheme list ends with a null pointer, and the loop skips its first entry. The others are
  // switched on, so the refusal of a listed scheme below cannot come from its setting being off.
  for (const char* const* scheme = strx::getBackupFileSystemSchemes() + 1; *scheme; ++scheme)
    config.setValueNonPersistent("backupLocationURIScheme." + String(*scheme), "1");
  basq::P<basq::IFileSystem> fs = strx::createFileSystemForBackup(config);
  auto* hub = dynamic_cast<basq::CFileSystemHub*>(fs.get());
  for (const char* uri : {"dropbox://x/a", "googledrive://x/a", "onedrive://x/a", "https://dav.example/a",
                          "http://dav.example/a"}) {
    try {
      hub->getFileSystemForURI(CURI(uri));
      ADD_FAILURE() << uri << " was served";
    } catch (const basq::CFileSystemError& e) {
      EXPECT_NE(e.getMessage().toUTF8().find("No file system serves the URI scheme"), std::string::npos);
    }
  }
}

}  // namespace
