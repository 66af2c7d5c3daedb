#include <gtest/gtest.h>

#include "strx/BackupPathSet.h"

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
