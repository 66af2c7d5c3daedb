/*
 * Checks the backup location that lives in a folder and the volume-relative address it relies on.
 * A location keeps its parent folder twice: as a static URI and as a dynamic one, a volume ID with
 * a path on that volume. Updating resolves the dynamic form and overwrites the static one, from
 * which the backup folder is then built with the subfolder name. The tests cover names that would
 * leave the parent, a volume that is found again, and the rule for which paths may go with a
 * volume.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "basq/Error.h"
#include "strx/FileSystemBackupLocation.h"
#include "strxtest/TempDir.h"

using basq::CURI;
using basq::String;
using namespace strx;

TEST(FileSystemBackupLocation, FolderNameCopiesAndEquality) {
  CFileSystemBackupLocation empty;
  EXPECT_TRUE(empty.getSubFolderName().isEmpty());

  CFileSystemBackupLocation loc(u"PlanA", CVolumeBasedURI(basq::CVolumeID(), CURI(u"D:\\Backups")),
                                CURI(u"D:\\Backups"));
  EXPECT_EQ(loc.getBackupFolderURI().getName(), String(u"PlanA"));
  EXPECT_EQ(loc.getBackupFolderURI(), CURI(u"D:\\Backups\\PlanA"));
  EXPECT_FALSE(loc.getDescription().isEmpty());

  basq::P<IBackupLocation> clone = loc.cloneLocation();
  EXPECT_TRUE(loc.isEqual(clone));
  CFileSystemBackupLocation copy(loc);
  // Assigning over the copy must leave loc as it was, and a different subfolder name alone makes
  // the two unequal and gives them different ID strings.
  copy = CFileSystemBackupLocation(u"PlanB", loc.getDynamicParentFolderURI(), loc.getStaticParentFolderURI());
  EXPECT_FALSE(loc.isEqual(&copy));
  EXPECT_EQ(loc.getSubFolderName(), String(u"PlanA"));
  EXPECT_NE(loc.getLocationIDString(), copy.getLocationIDString());

  // The subfolder must be a single plain name. Parent and current folder references and names with
  // separators are refused in the constructor, so the backup folder cannot end up outside its
  // parent.
  for (const char16_t* bad : {u"..", u".", u"a\\..\\..", u"x/y"}) {
    SCOPED_TRACE(String(bad).toUTF8());
    EXPECT_THROW(CFileSystemBackupLocation(bad, CVolumeBasedURI(), CURI(u"D:\\B")), basq::CBadPathError);
  }
}

TEST(FileSystemBackupLocation, ParentFolderIsFoundAgainThroughItsVolume) {
  strxtest::TempDir dir;
  // The root folder has to exist and WINSIM_ROOT has to point to it before the volume of C: is
  // asked for its ID below.
  std::filesystem::create_directories(dir.path() / "root");
  ::setenv("WINSIM_ROOT", (dir.path() / "root").c_str(), 1);
  basq::CVolumeID c = basq::COnDemandVolumeInfo::fromRoot(basq::CWindowsPath(u"C:\\"))->getID();
  ASSERT_TRUE(c.isValid());

  // The static parent is deliberately outdated. Only the volume ID and the relative path lead to
  // the right folder.
  CFileSystemBackupLocation loc(u"Plan", CVolumeBasedURI(c, CURI(basq::CUnixPath(u"Backups/Store"), true)),
                                CURI(u"Z:\\stale"));
  EXPECT_TRUE(loc.tryUpdateParentFolder());
  EXPECT_EQ(loc.getStaticParentFolderURI().toFilePath().toString(), String(u"C:\\Backups\\Store"));
  EXPECT_EQ(loc.getBackupFolderURI().toFilePath().toString(), String(u"C:\\Backups\\Store\\Plan"));
  loc.updateParentFolder(nullptr);

  // A folder on the volume that would climb above its root is not taken.
  CFileSystemBackupLocation climbing(u"Plan", CVolumeBasedURI(c, CURI(basq::CUnixPath(u"../etc"), true)),
                                     CURI(u"D:\\kept"));
  // Refusing the climbing path does not count as a failure: the call still returns true, and the
  // static parent stays D:\kept.
  EXPECT_TRUE(climbing.tryUpdateParentFolder());
  EXPECT_EQ(climbing.getStaticParentFolderURI(), CURI(u"D:\\kept"));

  // Without a volume the locator is absolute and taken as it is.
  CFileSystemBackupLocation plain(u"Plan", CVolumeBasedURI(basq::CVolumeID(), CURI(u"E:\\B")), CURI(u"D:\\old"));
  plain.tryUpdateParentFolder();
  EXPECT_EQ(plain.getStaticParentFolderURI(), CURI(u"E:\\B"));
}

TEST(VolumeBasedURI, AValidVolumeTakesOnlyARelativeLocator) {
  const basq::CVolumeID c = basq::CVolumeID::fromWindowsVolumeName(u"\\\\?\\Volume{12345678-0000-0000-0000-000000000000}\\");
  EXPECT_TRUE(strx::CVolumeBasedURI().isEmpty());
  // A valid volume with an empty path stands for the volume's root, so the address is not empty.
  EXPECT_FALSE(strx::CVolumeBasedURI(c, CURI()).isEmpty());
  // The path is normalized on the way in, which removes the "." component.
  EXPECT_EQ(strx::CVolumeBasedURI(c, CURI(basq::CUnixPath(u"a/./b"), true)).getRelativeURIOnVolumeOrAbsoluteURI().getPath(),
            u"a/b");
  // A drive path, a web address, a network share and a path with a leading slash all carry a root
  // of their own, which would contradict the given volume.
  for (const char16_t* bad : {u"E:\\Backups", u"https://dav.example.net/x", u"\\\\srv\\share\\x", u"/abs"}) {
    try {
      strx::CVolumeBasedURI(c, CURI(basq::String(bad)));
      ADD_FAILURE() << basq::String(bad).toUTF8();
    } catch (const basq::CInvalidArgError& e) {
      // Only the beginning is compared, since the message goes on with the volume ID.
      EXPECT_TRUE(e.getMessage().startsWith(u"relURIOnVolume must be relative if the volume ID is valid (volumeID: '"))
          << e.getMessage().toUTF8();
    }
  }
  // Without a volume any locator is taken.
  EXPECT_EQ(strx::CVolumeBasedURI(basq::CVolumeID(), CURI(u"E:\\B")).getRelativeURIOnVolumeOrAbsoluteURI(),
            CURI(u"E:\\B"));
}
