/*
 * Exercises paths kept as a single text that carries its own type: a Windows path stands as it is,
 * "|:p|" marks a Unix path and "|$|" a virtual one. The tests build paths from text or from typed
 * paths, derive ancestors, remainders and joined paths from them, and mostly compare the resulting
 * text. They share no state.
 */
#include <gtest/gtest.h>

#include "basq/Error.h"
#include "strx/BackupPath.h"
#include "strx/UniversalPath.h"

using basq::String;
using namespace strx;

TEST(UniversalPath, DefaultIsEmptyAndEqualityIsByText) {
  CUniversalPath e;
  EXPECT_TRUE(e.isEmpty());
  EXPECT_TRUE(e.getPath().isEmpty());
  EXPECT_FALSE(e.isAbsolute());
  // Building from a native path normalizes it first, "C:/x/../a" becoming "C:\a", which is why
  // comparing the text is enough here.
  EXPECT_EQ(CUniversalPath(u"C:\\a"), CUniversalPath(CNativePath(u"C:/x/../a")));
  EXPECT_EQ(CUniversalPath(u"C:\\a"), CUniversalPath(u"C:\\a", *IBackupPathType::get(1)));
  EXPECT_EQ(CUniversalPath(CNativePath(u"C:/a//b/./c")).getPath(), String(u"C:\\a\\b\\c"));
  EXPECT_EQ(CUniversalPath(basq::TPathImpl<basq::CUnixPathTraits>(u"/a//b/")).getPath(), String(u"|:p|/a/b"));
  // Single bars delimit the type prefix, so a bar inside a Unix path is stored doubled.
  EXPECT_EQ(CUniversalPath(u"/srv/x|y", *IBackupPathType::get(2)).getPath(), String(u"|:p|/srv/x||y"));
  // Empty text overrides the requested type: type 1 is passed in, type 0 comes back.
  EXPECT_EQ(CUniversalPath(u"", *IBackupPathType::get(1)).getPathType().getTypeID(), 0);
  // Climbing above the root is an error and is not cut back to the root.
  EXPECT_THROW(CUniversalPath(CNativePath(u"C:\\..\\x")), basq::CBadPathError);
}

// A path counts as its own ancestor. The match has to end at a component boundary: "C:\a" is no
// ancestor of "C:\ab", but "C:\" is, as it already ends in a separator. A "\\?\" prefix on either
// side makes no difference.
TEST(UniversalPath, AncestorsCompareWholeComponents) {
  struct Case {
    const char16_t* a;
    const char16_t* b;
    bool ancestor;
  } cases[] = {
      {u"C:\\a", u"C:\\a", true},
      {u"C:\\a", u"C:\\a\\b", true},
      {u"C:\\a", u"C:\\ab", false},
      {u"C:\\", u"C:\\ab", true},
      {u"C:\\a\\b", u"C:\\a", false},
      {u"\\\\?\\C:\\a", u"C:\\a\\b", true},
      {u"C:\\a", u"\\\\?\\C:\\a\\b", true},
      {u"C:\\a", u"\\\\?\\C:\\ab", false},
      {u"|:p|/home", u"|:p|/home/ann", true},
      {u"|:p|/home", u"|:p|/homer", false},
      {u"", u"C:\\a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(String(c.a).toUTF8() + " / " + String(c.b).toUTF8());
    EXPECT_EQ(CUniversalPath(c.a).isAncestorOf(CUniversalPath(c.b)), c.ancestor);
  }
}

// The shared text is cut back to whole components: "C:\ab" and "C:\ac" share "C:\a" as text, but
// the result is "C:\". A root keeps its separator, and different drives give the empty path.
TEST(UniversalPath, CommonAncestorIsAValidPath) {
  struct Case {
    const char16_t* a;
    const char16_t* b;
    const char16_t* common;
  } cases[] = {
      {u"C:\\a\\b", u"C:\\a\\c", u"C:\\a"},
      {u"C:\\x", u"C:\\y", u"C:\\"},
      {u"C:\\a", u"D:\\a", u""},
      {u"C:\\ab", u"C:\\ac", u"C:\\"},
      {u"C:\\a\\b", u"C:\\a\\b", u"C:\\a\\b"},
      {u"C:\\a", u"C:\\a\\b", u"C:\\a"},
      {u"|:p|/a/b", u"|:p|/a/c", u"|:p|/a"},
      {u"|:p|/a", u"|:p|/b", u"|:p|/"},
      {u"", u"C:\\a", u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(String(c.a).toUTF8() + " / " + String(c.b).toUTF8());
    EXPECT_EQ(CUniversalPath(c.a).getCommonAncestor(CUniversalPath(c.b)).getPath(), String(c.common));
  }
}

TEST(UniversalPath, CutOffAncestor) {
  CUniversalPath p(u"|:p|/home/ann/x");
  // An empty ancestor is accepted here and cuts nothing, although isAncestorOf answers false for
  // an empty path.
  EXPECT_EQ(p.cloneCutOffAncestor(CUniversalPath()), p);
  // The separator after the ancestor goes as well, while the type prefix stays, so the remainder
  // is a relative Unix path.
  EXPECT_EQ(p.cloneCutOffAncestor(CUniversalPath(u"|:p|/home")).getPath(), String(u"|:p|ann/x"));
  EXPECT_FALSE(p.cloneCutOffAncestor(CUniversalPath(u"|:p|/home")).isAbsolute());
  EXPECT_EQ(CUniversalPath(u"C:\\a\\b").cloneCutOffAncestor(CUniversalPath(u"C:\\a")).getPath(), String(u"b"));
  EXPECT_EQ(CUniversalPath(u"C:\\a\\b").cloneCutOffAncestor(CUniversalPath(u"C:\\")).getPath(), String(u"a\\b"));
  EXPECT_TRUE(p.cloneCutOffAncestor(p).isEmpty());
  try {
    CUniversalPath(u"C:\\a").cloneCutOffAncestor(CUniversalPath(u"C:\\a\\b"));
    FAIL();
  } catch (const basq::CInvalidArgError& e) {
    EXPECT_EQ(e.getProp(u"path"), String(u"C:\\a"));
    EXPECT_EQ(e.getProp(u"ancestor"), String(u"C:\\a\\b"));
    EXPECT_NE(e.getMessage().find(u"ancestor is not actually an ancestor"), String::npos);
  }
}

TEST(UniversalPath, AddRelativeVirtualPath) {
  CUniversalPath base(u"C:\\data");
  // Virtual names are percent-decoded and joined with the base's separator: "a/50%25" becomes
  // "a\50%".
  EXPECT_EQ(base.cloneAddRelativeVirtualUniversalPath(CUniversalPath(u"|$|a/50%25")).getPath(),
            String(u"C:\\data\\a\\50%"));
  // Both bars belong to the virtual name, and each is doubled in the Unix text, which makes four.
  EXPECT_EQ(CUniversalPath(u"|:p|/srv").cloneAddRelativeVirtualUniversalPath(CUniversalPath(u"|$|x||y")).getPath(),
            String(u"|:p|/srv/x||||y"));
  EXPECT_EQ(CUniversalPath(u"|$|/Mail").cloneAddRelativeVirtualUniversalPath(CUniversalPath(u"|$|In/x")).getPath(),
            String(u"|$|/Mail/In/x"));
  // The argument has to be both virtual and relative: "|$|/abs" is absolute, and "rel" is not
  // virtual.
  EXPECT_THROW(base.cloneAddRelativeVirtualUniversalPath(CUniversalPath(u"|$|/abs")), basq::CInvalidArgError);
  EXPECT_THROW(base.cloneAddRelativeVirtualUniversalPath(CUniversalPath(u"rel")), basq::CInvalidArgError);
  // A virtual name that decodes to ".." or to a separator never climbs.
  EXPECT_THROW(base.cloneAddRelativeVirtualUniversalPath(CUniversalPath(u"|$|a/..")), basq::CBadPathError);
  // "%2F" decodes to a slash, so this single name would turn into "a/..". Checking the names only
  // before decoding would let it through.
  EXPECT_THROW(base.cloneAddRelativeVirtualUniversalPath(CUniversalPath(u"|$|a%2F..")), basq::CBadPathError);
}

TEST(UniversalPath, ToBackupPathOnlyForAbsoluteOrEmpty) {
  EXPECT_TRUE(CUniversalPath().toBackupPath(CBackupPath()).isEmpty());
  EXPECT_EQ(CUniversalPath(u"C:\\a").toBackupPath(CBackupPath()).getPath(), String(u"C:\\a"));
  // A relative path is refused whatever its type, while the empty path converts to an empty backup
  // path.
  EXPECT_THROW(CUniversalPath(u"a\\b").toBackupPath(CBackupPath()), basq::CNotImplementedError);
  EXPECT_THROW(CUniversalPath(u"|$|rel").toBackupPath(CBackupPath()), basq::CNotImplementedError);
}
