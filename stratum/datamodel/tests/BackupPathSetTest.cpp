#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "strx/BackupPathSet.h"
#include "strxtest/TempDir.h"

using strx::CBackupPath;
using strx::CBackupPathSet;

TEST(BackupPathSet, ParsesAndRefusesSelectionStrings) {
  struct Case {
    const char16_t *input, *canonical;
    bool single;
  } ok[] = {
      {u"", u"", true},
      {u"C:\\Users\\ann", u"C:\\Users\\ann", true},
      {u"?:\\", u"|:s|/|windrives|", false},
      {u"?:\\Users\\Public", u"|:s|/|windrives|/Users/Public", false},
      {u"|:s|/|none|", u"|:s|/|none|", false},
      {u"|:s|/|localfixedmediumvolumes|", u"|:s|/|localfixedmediumvolumes|", false},
  };
  for (const Case& c : ok) {
    CBackupPathSet s{basq::String(c.input)};
    EXPECT_EQ(s.getSelectionString(), basq::String(c.canonical));
    EXPECT_EQ(s.isSinglePathForm(), c.single);
  }
  EXPECT_TRUE(CBackupPathSet(basq::String(u"?:\\")) == CBackupPathSet(basq::String(u"|:s|/|windrives|")));
  for (const char16_t* bad : {u"|:s|/|windrives", u"|:s|/|floppies|", u"|:s|/|none|x", u"|:s|", u"|:s|/|windrives|/..\\x"})
    EXPECT_THROW(CBackupPathSet{basq::String(bad)}, basq::CBadPathError) << basq::String(bad).toUTF8();
}

TEST(BackupPathSet, SelectorsAndRoots) {
  basq::TArray<CBackupPath> roots;
  CBackupPathSet all{basq::String()};
  all.getIterationRootFolders(roots);
  EXPECT_TRUE(roots.isEmpty());
  strx::CUniversalPath rel;
  EXPECT_TRUE(all.createSelector()->selectsPath(CBackupPath(u"C:\\x\\y"), false, &rel));
  EXPECT_EQ(rel.getPath(), u"C:\\x\\y");

  CBackupPathSet none{basq::String(u"|:s|/|none|")};
  none.getIterationRootFolders(roots);
  EXPECT_TRUE(roots.isEmpty());
  EXPECT_FALSE(none.createSelector()->selectsPath(CBackupPath(u"C:\\"), true, nullptr));

  CBackupPathSet users{basq::String(u"|:s|/|windrives|/Users")};
  auto sel = users.createSelector();
  EXPECT_TRUE(sel->selectsPath(CBackupPath(u"D:\\Users\\x"), true, &rel));
  EXPECT_EQ(rel.getPath(), u"x");
  EXPECT_FALSE(sel->selectsPath(CBackupPath(u"D:\\Users\\x"), false, nullptr));
  EXPECT_TRUE(sel->selectsPath(CBackupPath(u"D:\\Users"), false, nullptr));
  EXPECT_FALSE(sel->selectsPath(CBackupPath(u"D:\\Other"), true, nullptr));
  EXPECT_FALSE(sel->selectsPath(CBackupPath(u"|:p|/Users"), true, nullptr));
  users.getIterationRootFolders(roots);
  for (const CBackupPath& r : roots) EXPECT_TRUE(r.getPath().endsWith(u"\\Users")) << r.getPath().toUTF8();

  CBackupPathSet one{basq::String(u"C:\\Data")};
  auto single = one.createSelector();
  EXPECT_TRUE(single->selectsPath(CBackupPath(u"C:\\Data\\a\\b"), true, &rel));
  EXPECT_EQ(rel.getPath(), u"a\\b");
  EXPECT_FALSE(single->selectsPath(CBackupPath(u"C:\\Database"), true, nullptr));
  EXPECT_FALSE(single->selectsPath(CBackupPath(u"C:\\Data\\a"), false, nullptr));

  basq::TArray<strx::CNativePath> mounts{strx::CNativePath(u"E:\\data\\"), strx::CNativePath(u"F:\\")};
  EXPECT_EQ(CBackupPathSet::getPreferredMountPoint(mounts).toString(), u"F:\\");
  basq::TArray<strx::CNativePath> same{strx::CNativePath(u"E:\\"), strx::CNativePath(u"F:\\")};
  EXPECT_EQ(CBackupPathSet::getPreferredMountPoint(same).toString(), u"E:\\");
}

namespace {

void writeText(const std::filesystem::path& p, const std::string& text) { std::ofstream(p) << text; }

// A machine of its own: X: a fixed volume also mounted at W:\mnt\x, with a
// removable volume mounted at X:\sub\y.
class LocalFixedVolumes : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(m_work.path() / "vx");
    std::filesystem::create_directories(m_work.path() / "vy");
    std::filesystem::create_directories(m_work.path() / "vx" / "sub" / "y");
    std::filesystem::create_directories(m_work.path() / "w" / "mnt" / "x");
    ::setenv("WINSIM_ROOT", m_root.path().c_str(), 1);
    writeText(m_root.path() / "drives.ini", "[drives]\nC=/\nW=" + (m_work.path() / "w").string() + "\n");
    writeText(m_root.path() / "devices.ini",
              "[volume.x]\nid=\\\\?\\Volume{11111111-2222-3333-4444-555555555555}\\\nfolder=" +
                  (m_work.path() / "vx").string() + "\nmount=X:\\\nmount=W:\\mnt\\x\n\n" +
                  "[volume.y]\nid=\\\\?\\Volume{aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee}\\\nfolder=" +
                  (m_work.path() / "vy").string() + "\nmount=X:\\sub\\y\nremovable=true\n");
  }
  void TearDown() override { ::unsetenv("WINSIM_ROOT"); }

  strxtest::TempDir m_root, m_work;
};

}  // namespace

TEST_F(LocalFixedVolumes, RootsAndSelectorSkipOtherVolumes) {
  CBackupPathSet fixed{basq::String(u"|:s|/|localfixedmediumvolumes|")};
  basq::TArray<CBackupPath> roots;
  fixed.getIterationRootFolders(roots);
  std::vector<std::string> texts;
  for (const CBackupPath& r : roots) texts.push_back(r.getPath().toUTF8());
  // The drives of the drive map are volumes of their own.
  EXPECT_NE(std::find(texts.begin(), texts.end(), "X:\\"), texts.end()) << "preferred over W:\\mnt\\x";
  EXPECT_EQ(std::find(texts.begin(), texts.end(), "W:\\mnt\\x"), texts.end());
  EXPECT_EQ(std::find(texts.begin(), texts.end(), "X:\\sub\\y"), texts.end()) << "removable";

  auto sel = fixed.createSelector();
  strx::CUniversalPath rel;
  EXPECT_TRUE(sel->selectsPath(CBackupPath(u"X:\\a\\b"), true, &rel));
  EXPECT_EQ(rel.getPath(), u"a\\b");
  EXPECT_TRUE(sel->selectsPath(CBackupPath(u"W:\\mnt\\x\\q"), true, &rel));
  EXPECT_EQ(rel.getPath(), u"q");
  EXPECT_FALSE(sel->selectsPath(CBackupPath(u"X:\\sub\\y\\z"), true, nullptr)) << "inside the removable volume";
  EXPECT_TRUE(sel->selectsPath(CBackupPath(u"X:\\sub"), true, nullptr));
  EXPECT_TRUE(sel->selectsPath(CBackupPath(u"W:\\mnt\\x"), false, nullptr));
  EXPECT_TRUE(sel->selectsPath(CBackupPath(u"W:\\mnt\\x"), true, &rel));
  EXPECT_EQ(rel.getPath(), u"") << "the mount point is a root of its own";
  EXPECT_FALSE(sel->selectsPath(CBackupPath(u"Q:\\x"), true, nullptr)) << "no volume there";
}

TEST_F(LocalFixedVolumes, DriveRootsJoinTheRelativePartAndAssignmentParsesAnew) {
  CBackupPathSet users{basq::String(u"|:s|/|windrives|/Users")};
  basq::TArray<CBackupPath> roots;
  users.getIterationRootFolders(roots);
  std::vector<std::string> texts;
  for (const CBackupPath& r : roots) texts.push_back(r.getPath().toUTF8());
  EXPECT_EQ(texts, (std::vector<std::string>{"C:\\Users", "W:\\Users"})) << "one root per drive letter";

  users = CBackupPathSet(basq::String(u"|:s|/|localfixedmediumvolumes|"));
  users.getIterationRootFolders(roots);
  ASSERT_FALSE(roots.isEmpty());
  for (const CBackupPath& r : roots) EXPECT_FALSE(r.getPath().endsWith(u"Users")) << r.getPath().toUTF8();
  EXPECT_EQ(users.getSelectionString(), u"|:s|/|localfixedmediumvolumes|");
}
