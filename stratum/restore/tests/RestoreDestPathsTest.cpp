/*
 * Checks where the roots of a restore go below the destination and which names may be used there.
 * The generator gets all roots at once, condenses the common ancestor of each group into a single
 * folder name, and afterwards answers for one root at a time. The name functions are checked on
 * their own: they refuse whatever could lead out of the destination.
 */
#include <gtest/gtest.h>

#include "basq/Error.h"
#include "strx/RestoreNames.h"
#include "strx/RestoreRootDestPathGenerator.h"

namespace {

using basq::CURI;
using basq::String;
using basq::TArray;
using strx::CBackupPath;
using strx::CRestoreRootDestPathGenerator;

const CURI kDest(u"file:///C:/restored");

// Empty when the generator has no destination for the root. Escapes stay in the text, so a space
// would show as %20.
std::string destOf(const CRestoreRootDestPathGenerator& g, const char16_t* root) {
  return g.findDestURIForSourceRootPath(CBackupPath(String(root))).toString(true).toUTF8();
}

TEST(RestoreRootDestPaths, RootsGroupByTheirRootBelowOneCondensedAncestor) {
  TArray<CBackupPath> roots;
  for (const char16_t* r : {u"C:\\Users\\ann\\Documents", u"C:\\Users\\ann\\Pictures\\2024", u"D:\\Data",
                            u"|:p|/home/ann/src", u"|:p|/home/ann/notes"})
    roots.add(CBackupPath(String(r)));
  CRestoreRootDestPathGenerator g(kDest, roots);
  EXPECT_EQ(destOf(g, u"C:\\Users\\ann\\Documents"), "file:///C:/restored/C_Users_ann/Documents");
  EXPECT_EQ(destOf(g, u"C:\\Users\\ann\\Pictures\\2024"), "file:///C:/restored/C_Users_ann/Pictures/2024");
  // Alone in its group: the root is its own ancestor.
  EXPECT_EQ(destOf(g, u"D:\\Data"), "file:///C:/restored/D_Data");
  // Only the shared parent matters here: "/src" is cut off and "/notes" put in its place.
  std::string src = destOf(g, u"|:p|/home/ann/src");
  EXPECT_EQ(src.substr(src.size() - 4), "/src");
  EXPECT_EQ(src.substr(0, src.size() - 4) + "/notes", destOf(g, u"|:p|/home/ann/notes"));
  // An ancestor of two roots, but not a root itself.
  EXPECT_EQ(destOf(g, u"C:\\Users"), "");
  EXPECT_EQ(CRestoreRootDestPathGenerator::getSingleRootDestURI(kDest, CBackupPath(u"C:\\a b\\c")).toString(true),
            String(u"file:///C:/restored/C_a%20b_c"));
}

TEST(RestoreRootDestPaths, CondensedNamesAreSafeAndAtMost64Characters) {
  CRestoreRootDestPathGenerator g(kDest, TArray<CBackupPath>());
  String longPath(u"C:\\");
  // Makes a path of 176 characters, well over the limit of 64.
  for (int i = 0; i < 20; ++i) longPath += u"folder" + basq::toString(i) + u"\\";
  longPath += u"end";
  String name = g.getCondensedBaseDestURI(CBackupPath(longPath)).getName();
  EXPECT_EQ(name.length(), 64u);
  // 9 characters of the beginning, three dots and the last 52 characters make up the 64.
  EXPECT_EQ(name.substr(9, 3), String(u"..."));
  EXPECT_TRUE(name.endsWith(u"folder19_end"));
  EXPECT_EQ(g.getCondensedBaseDestURI(CBackupPath(u"C:\\a:b\\\\c")).getName().find(u"__"), String::npos);
  EXPECT_TRUE(strx::isSafeRestoreName(g.getCondensedBaseDestURI(CBackupPath(u"|:p|/..")).getName()));
}

TEST(RestoreRootDestPaths, RootsThatClimbOutOfTheirAncestorGetNoDestination) {
  TArray<CBackupPath> roots;
  roots.add(CBackupPath(u"C:\\data"));
  // Resolves to a place outside C:\data. It gets no destination, and the proper root beside it
  // keeps its own.
  roots.add(CBackupPath(u"C:\\data\\..\\..\\etc"));
  CRestoreRootDestPathGenerator g(kDest, roots);
  EXPECT_EQ(destOf(g, u"C:\\data\\..\\..\\etc"), "");
  EXPECT_EQ(destOf(g, u"C:\\data"), "file:///C:/restored/C_data");
}

TEST(RestoreNames, OnlyPlainNamesPass) {
  // Both kinds of slash, the colon and control characters are refused, as are the two special
  // folder names; three dots are an ordinary name.
  for (const char16_t* bad : {u"", u".", u"..", u"a/b", u"a\\b", u"C:x", u"tab\there", u"nl\n", u"del\x7f"})
    EXPECT_FALSE(strx::isSafeRestoreName(String(bad))) << String(bad).toUTF8();
  for (const char16_t* good : {u"...", u".hidden", u"a b", u"naïve €", u"日本"})
    EXPECT_TRUE(strx::isSafeRestoreName(String(good)));
  EXPECT_THROW(strx::appendRestoreName(kDest, u".."), basq::CBadPathError);
  EXPECT_THROW(strx::appendRestoreRelativePath(kDest, strx::CNativePath(u"a\\..\\..\\b")), basq::CBadPathError);
  EXPECT_EQ(strx::appendRestoreRelativePath(kDest, strx::CNativePath(u"a\\b")).toString(true),
            String(u"file:///C:/restored/a/b"));
  // Begins with C:\r as text but resolves to C:\x, so comparing prefixes would not be enough.
  EXPECT_THROW(strx::checkRestorePathBelow(CBackupPath(u"C:\\r\\a\\..\\..\\x"), CBackupPath(u"C:\\r")),
               basq::CBadPathError);
  EXPECT_NO_THROW(strx::checkRestorePathBelow(CBackupPath(u"C:\\r\\a\\b"), CBackupPath(u"C:\\r")));
}

}  // namespace
