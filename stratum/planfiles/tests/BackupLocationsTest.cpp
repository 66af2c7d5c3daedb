// Storage folders before and after a plan uses them, on real folders.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "basq/AccessControl.h"
#include "basq/Error.h"
#include "basq/Files.h"
#include "basq/LocalFileSystem.h"
#include "strx/BackupChestFactory.h"
#include "strx/BackupLocations.h"
#include "strx/BackupPlan.h"
#include "strx/ImageBackupPlan.h"
#include "strx/LocalStorage.h"
#include "strx/PlanFiles.h"
#include "strx/StorageLocations.h"
#include "strxtest/TempDir.h"

namespace strx {
namespace {

using basq::CURI;
using basq::P;
using basq::String;
using basq::TCryptBuffer;
namespace fs = std::filesystem;

// The path itself is examined with lstat, so a symbolic link would report its own owner and not
// its target's. The mode is cut to the nine permission bits and compares directly with octal
// values such as 0700. For a path that cannot be read the zeroed struct gives owner 0 and mode 0.
std::pair<uid_t, int> ownerAndMode(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return {st.st_uid, static_cast<int>(st.st_mode & 0777)};
}

class BackupLocationsTest : public ::testing::Test {
 protected:
  // The last argument 1 replaces an inherited value, so every test works below its own temporary
  // folder.
  void SetUp() override { ::setenv("WINSIM_ROOT", (m_dir / "root").c_str(), 1); }
  void TearDown() override { ::unsetenv("WINSIM_ROOT"); }

  CURI uri(const fs::path& p) const { return CURI(basq::fromHostPath(p.string()), false); }
  fs::path folder(const char* name) const { return m_dir.path() / "backups" / name; }
  // Only names the place and creates nothing. The name is the folder below the parent, so
  // location("copy") and folder("copy") both mean backups/copy.
  P<CFileSystemBackupLocation> location(const char* name) const {
    const CURI parent = uri(m_dir.path() / "backups");
    return basq::makeP<CFileSystemBackupLocation>(String(name), CVolumeBasedURI(basq::CVolumeID(), parent), parent);
  }
  // Lies beside "backups", so deleting a storage there does not touch the control data.
  CNativePath control() const { return basq::fromHostPath((m_dir / "control")); }

  // A storage as a new plan's set-up leaves it; no password: none stored.
  template <class Plan>
  void createStorage(const char* name, BackupFormat format, const char* password) {
    P<Plan> plan = basq::makeP<Plan>(String(name));
    plan->getOptions()->setFormat(format);
    plan->setLocation(location(name).get());
    // Each plan gets a control folder of its own name below control(), while the checks in the
    // tests are handed the parent control().
    plan->setControlFolder((control() << name).toString());
    // A null password and an empty one are different cases: null passes no buffer at all, ""
    // passes a pointer to an empty buffer. The buffer is a named local because the call takes its
    // address.
    const TCryptBuffer<char> pw = TCryptBuffer<char>::fromString(password ? password : "");
    createBackupPlan(plan.get(), nullptr, password ? &pw : nullptr, nullptr, m_factory.get());
  }
  // The other way to a storage: the folder is made first and then turned into a storage in place,
  // without createBackupPlan. Here the password must not be null.
  template <class Plan>
  void initStorage(const char* name, BackupFormat format, const char* password) {
    fs::create_directories(folder(name));
    P<Plan> plan = basq::makeP<Plan>(String(name));
    plan->getOptions()->setFormat(format);
    initEmptyFolderAsStorageLocation(m_files.get(), location(name).get(), control(), plan.get(),
                                     TCryptBuffer<char>::fromString(password));
  }

  // Declared first and so destroyed last, after the file system and the factory below.
  strxtest::TempDir m_dir;
  P<basq::IFileSystem> m_files = new basq::CFileSystem();
  P<IBackupChestFactory> m_factory = basq::makeP<CBackupChestFactory>(nullptr, false);
};

TEST_F(BackupLocationsTest, PasswordsByFormat) {
  // File-copy and image storages get no password; the two standard ones differ only in an empty
  // and a real password.
  createStorage<CBackupPlan>("copy", backupFormatFileCopy, nullptr);
  createStorage<CImageBackupPlan>("image", backupFormatImage, nullptr);
  createStorage<CBackupPlan>("open", backupFormatStandard, "");
  createStorage<CBackupPlan>("sealed", backupFormatStandard, "secret");
  initStorage<CBackupPlan>("zip", backupFormatFileZIP, "zip pw");
  EXPECT_TRUE(fs::exists(folder("zip") / "__storageProperties__"));
  EXPECT_TRUE(fs::exists(folder("zip") / "params"));
  EXPECT_TRUE(fs::exists(folder("zip") / "dataz"));
  EXPECT_TRUE(fs::exists(folder("zip") / "passCheck"));
  initStorage<CBackupPlan>("std", backupFormatStandard, "");
  // A standard storage has no properties file, unlike the ZIP one above, yet it gets a passCheck
  // file even for an empty password.
  EXPECT_FALSE(fs::exists(folder("std") / "__storageProperties__"));
  EXPECT_TRUE(fs::exists(folder("std") / "passCheck"));

  // Where no password was stored, the empty one counts as correct and any text as wrong: "copy"
  // accepts "" and refuses "x". For "sealed" the empty password is wrong.
  const struct {
    const char* name;
    const char* password;
    bool correct;
  } checks[] = {{"copy", "", true},       {"copy", "x", false},    {"image", "", true},
                {"image", "x", false},    {"zip", "zip pw", true}, {"sealed", "", false}};
  for (const auto& c : checks)
    EXPECT_EQ(isPasswordCorrect(m_files.get(), location(c.name).get(), control(), String(c.password)), c.correct)
        << c.name << " " << c.password;

  EXPECT_EQ(getLocationsPasswordRequirements(m_files.get(), location("image").get(), control()), passwordNotSupported);
  EXPECT_EQ(getLocationsPasswordRequirements(m_files.get(), location("copy").get(), control()), passwordNotSupported);
  // An empty password in a format that can take one gives "not required", which is distinct from
  // the "not supported" of the two formats above.
  EXPECT_EQ(getLocationsPasswordRequirements(m_files.get(), location("open").get(), control()), passwordNotRequired);
  EXPECT_EQ(getLocationsPasswordRequirements(m_files.get(), location("sealed").get(), control()), passwordRequired);

  // The folder stays empty, so there is no check file to compare with. That has to be an error,
  // not a plain "wrong password".
  fs::create_directories(folder("vdke"));
  const String uriText = uri(folder("vdke")).toString(true);
  // Caught by hand because the message matters too; ADD_FAILURE covers the case that nothing is
  // thrown.
  try {
    isPasswordCorrect(m_files.get(), uri(folder("vdke")), backupFormatImageVDKE, u"pw");
    ADD_FAILURE() << "no password check file";
  } catch (const basq::CError& e) {
    EXPECT_EQ(e.getMessage(), "passCheck file missing in imageVDKE backup folder: '" + uriText + "'");
  }
}

TEST_F(BackupLocationsTest, OnlyAStorageThatIsNoRootIsDeleted) {
  // A share's root.
  P<CFileSystemBackupLocation> share = basq::makeP<CFileSystemBackupLocation>(
      u"share", CVolumeBasedURI(basq::CVolumeID(), CURI(u"\\\\srv")), CURI(u"\\\\srv"));
  try {
    deleteFileSystemBackupLocation(m_files.get(), share.get());
    ADD_FAILURE() << "a root must be refused";
  } catch (const basq::CInvalidArgError& e) {
    // Only the start of the message is compared, so the spelling of the path after it is left
    // open.
    EXPECT_NE(e.getMessage().toUTF8().find("Folder of backup location is a root path: '"), std::string::npos);
  }

  // A user's own folder that holds no storage stays.
  fs::create_directories(folder("Documents"));
  std::ofstream(folder("Documents") / "thesis.doc") << "years of work";
  // The throw alone would not show that nothing was deleted first, so the file is looked for as
  // well.
  EXPECT_THROW(deleteFileSystemBackupLocation(m_files.get(), location("Documents").get()), basq::CInvalidArgError);
  EXPECT_TRUE(fs::exists(folder("Documents") / "thesis.doc"));

  // A storage goes, with everything in it; a missing one is nothing to do.
  createStorage<CBackupPlan>("copy", backupFormatFileCopy, "");
  // Puts a file into the storage's data folder, so the deletion has to remove a tree that is not
  // empty.
  std::ofstream(folder("copy") / "data" / "file") << "x";
  P<IBackupLocation> copy = location("copy");
  deleteBackupLocation(copy.get(), m_files.get(), nullptr);
  EXPECT_FALSE(fs::exists(folder("copy")));
  // The folder is already gone here, and a second deletion must pass without an error.
  EXPECT_NO_THROW(deleteFileSystemBackupLocation(m_files.get(), location("copy").get()));
  // Deletion stops at the storage; the parent that holds other storages stays.
  EXPECT_TRUE(fs::exists(m_dir.path() / "backups"));
}

// Repairing access rights: only a storage is taken over, never a user's
// folder a plan names; links are not followed.
TEST_F(BackupLocationsTest, AccessRepairsStayInsideStorages) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own files of another user";
  // lchown changes a link itself, but chmod would follow it to the target, so links skip the mode.
  // An ASSERT in here ends only the lambda, not the test.
  auto own = [](const fs::path& p, uid_t uid, mode_t mode) {
    ASSERT_EQ(::lchown(p.c_str(), uid, uid), 0);
    if (!fs::is_symlink(p)) {
      ASSERT_EQ(::chmod(p.c_str(), mode), 0);
    }
  };
  fs::create_directories(folder("Documents"));
  std::ofstream(folder("Documents") / "thesis.doc") << "years of work";
  own(folder("Documents"), 1234, 0700);
  own(folder("Documents") / "thesis.doc", 1234, 0600);
  // The call is expected to return without an error even though it changes nothing.
  forceGrantAccessToBackupLocation_Storage(location("Documents").get());
  EXPECT_EQ(ownerAndMode(folder("Documents")), (std::pair<uid_t, int>(1234, 0700)));
  EXPECT_EQ(ownerAndMode(folder("Documents") / "thesis.doc"), (std::pair<uid_t, int>(1234, 0600)));

  createStorage<CBackupPlan>("copy", backupFormatFileCopy, "");
  own(folder("copy"), 1234, 0700);
  own(folder("copy") / "data", 1234, 0700);
  forceGrantAccessToBackupLocation_Storage(location("copy").get());
  // With the storage's own structure in place the same call does take the folder over, from user
  // 1234 to user 0.
  EXPECT_EQ(ownerAndMode(folder("copy")).first, 0u);

  // The recursive setter: folders and files get their controls, links and
  // what they point at are left alone.
  const fs::path tree = m_dir.path() / "tree";
  fs::create_directories(tree / "sub");
  std::ofstream(tree / "sub" / "f") << "x";
  std::ofstream(m_dir.path() / "outside") << "x";
  fs::create_symlink(m_dir.path() / "outside", tree / "link");
  // The file outside the tree gets the same foreign owner as the rest, so a change made through
  // the link would show on it.
  for (const fs::path& p : {tree, tree / "sub", tree / "sub" / "f", m_dir.path() / "outside"}) own(p, 1234, 0600);
  basq::CAccessControl folders, files;
  folders.grantFullAccess(basq::CAccessControl::userSID(0));
  // Folders are granted to user and group, which gives 0770; files get the user entry alone. The
  // file was 0600 and stays so, without execute bits, though its owner changes.
  folders.grantFullAccess(basq::CAccessControl::groupSID(0));
  files.grantFullAccess(basq::CAccessControl::userSID(0));
  forceSetFolderAccessRecursive(basq::fromHostPath(tree.string()), folders, files);
  EXPECT_EQ(ownerAndMode(tree), (std::pair<uid_t, int>(0, 0770)));
  EXPECT_EQ(ownerAndMode(tree / "sub"), (std::pair<uid_t, int>(0, 0770)));
  EXPECT_EQ(ownerAndMode(tree / "sub" / "f"), (std::pair<uid_t, int>(0, 0600)));
  // Still owned by 1234: the walk met the link but did not go through it.
  EXPECT_EQ(ownerAndMode(m_dir.path() / "outside"), (std::pair<uid_t, int>(1234, 0600)));
}

}  // namespace
}  // namespace strx
