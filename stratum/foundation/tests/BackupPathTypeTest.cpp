/*
 * Checks the text format of backup paths, in which a piped prefix such as |:p| or |$| selects the
 * path type. Tables of literal paths drive the checks of type detection, of splitting into parent,
 * name and root, and of the mapping to relative native paths. Further tests add components, where
 * names that would climb, split or end early must be refused. The last test compares the splitting
 * of Windows paths with Python's ntpath, so it needs python3 on the machine.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "basq/Error.h"
#include "strx/BackupPath.h"
#include "strxtest/RunTool.h"
#include "strxtest/TempDir.h"

using basq::String;
using namespace strx;

namespace {

std::string u8(const String& s) { return s.toUTF8(); }

// pipedPrefix counts the characters up to and including the second pipe, and is 0 if there is no
// second pipe or nothing stands between the two.
struct TypeIDCase {
  const char16_t* text;
  int id;
  size_t pipedPrefix;
};

// One row per path: parent, name, root, absolute, original form.
struct PathCase {
  const char16_t* path;
  int typeID;
  const char16_t* parent;
  const char16_t* name;
  const char16_t* root;
  bool absolute;
  const char16_t* original;
};

// A bare share is its own name and root, without a trailing separator; once something lies below
// it, the root ends in one. A relative path has an empty root. In |:p| paths a pipe inside a name
// is doubled, so a||b reads a|b in the original form. The original form drops the prefixes |:p|
// and |:v| but keeps |$|.
const PathCase kPathCases[] = {
    {u"", 0, u"", u"", u"", false, u""},
    {u"C:\\", 1, u"", u"C:\\", u"C:\\", true, u"C:\\"},
    {u"C:\\Users", 1, u"C:\\", u"Users", u"C:\\", true, u"C:\\Users"},
    {u"C:\\Users\\ann\\a.txt", 1, u"C:\\Users\\ann", u"a.txt", u"C:\\", true, u"C:\\Users\\ann\\a.txt"},
    {u"\\\\srv\\share", 1, u"", u"\\\\srv\\share", u"\\\\srv\\share", true, u"\\\\srv\\share"},
    {u"\\\\srv\\share\\docs", 1, u"\\\\srv\\share\\", u"docs", u"\\\\srv\\share\\", true, u"\\\\srv\\share\\docs"},
    {u"\\\\?\\C:\\long", 1, u"\\\\?\\C:\\", u"long", u"\\\\?\\C:\\", true, u"\\\\?\\C:\\long"},
    {u"docs\\a", 1, u"docs", u"a", u"", false, u"docs\\a"},
    {u"docs", 1, u"", u"docs", u"", false, u"docs"},
    {u"|:p|/", 2, u"", u"/", u"|:p|/", true, u"/"},
    {u"|:p|/home/ann", 2, u"|:p|/home", u"ann", u"|:p|/", true, u"/home/ann"},
    {u"|:p|/a||b/c", 2, u"|:p|/a||b", u"c", u"|:p|/", true, u"/a|b/c"},
    {u"|$|/", 3, u"", u"/", u"|$|/", true, u"|$|/"},
    {u"|$|/Outlook/Inbox", 3, u"|$|/Outlook", u"Inbox", u"|$|/", true, u"|$|/Outlook/Inbox"},
    {u"|$|Inbox/x", 3, u"|$|Inbox", u"x", u"", false, u"|$|Inbox/x"},
    {u"|:v|%APPDATA%\\Moz", 4, u"|:v|%APPDATA%\\", u"Moz", u"|:v|%APPDATA%\\", true, u"%APPDATA%\\Moz"},
};

}  // namespace

TEST(BackupPathType, TypeIsReadFromTheText) {
  // Type and prefix length are independent answers: |:q|x has a prefix of 4 yet falls back to type
  // 1, while |$x is type 3 with prefix length 0. The bare text |$ is still type 1, so type 3 needs
  // at least one more character.
  const TypeIDCase cases[] = {
      {u"", 0, 0},          {u"C", 1, 0},         {u"C:", 1, 0},           {u"|$", 1, 0},
      {u"C:\\x", 1, 0},     {u"|:p|/a", 2, 4},    {u"|:v|%X%", 4, 4},      {u"|:q|x", 1, 4},
      {u"|$|/a", 3, 3},     {u"|$x", 3, 0},       {u"\\\\srv\\s", 1, 0},   {u"|a", 1, 0},
      {u"||x", 1, 0},       {u"|x|", 1, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(u8(c.text));
    EXPECT_EQ(IBackupPathType::getTypeIDFromBackupPath(c.text), c.id);
    EXPECT_EQ(IBackupPathType::getTypeFromBackupPath(c.text)->getTypeID(), c.id);
    EXPECT_EQ(IBackupPathType::getPipedPrefixLength(c.text), c.pipedPrefix);
  }
  // One shared object stands for a type ID, so types can be compared by pointer.
  EXPECT_EQ(IBackupPathType::get(2).get(), IBackupPathType::get(2).get());
  // 5 and -1 lie just outside the IDs 0 to 4 used in the tables.
  EXPECT_THROW(IBackupPathType::get(5), basq::CError);
  EXPECT_THROW(IBackupPathType::get(-1), basq::CError);
}

TEST(BackupPathType, PartsOfEveryKindOfPath) {
  for (const auto& c : kPathCases) {
    SCOPED_TRACE(u8(c.path));
    CBackupPath p(c.path);
    EXPECT_EQ(p.getPathType().getTypeID(), c.typeID);
    EXPECT_EQ(p.getParentPath(), String(c.parent));
    EXPECT_EQ(p.getName(), String(c.name));
    EXPECT_EQ(p.getRootPath(), String(c.root));
    EXPECT_EQ(p.isAbsolute(), c.absolute);
    EXPECT_EQ(p.getOriginalPathString(), String(c.original));
    EXPECT_EQ(p.isEmpty(), c.typeID == 0);
    // Walking up always ends at the empty path.
    CBackupPath up = p;
    // The limit stops the loop should a root ever return itself as its parent. The longest walk
    // here takes four steps: C:\Users\ann\a.txt, C:\Users\ann, C:\Users, C:\, empty.
    for (int i = 0; i < 10 && !up.isEmpty(); ++i) up = up.getParent();
    EXPECT_TRUE(up.isEmpty());
  }
}

TEST(BackupPathType, ComponentsRoundTripAndNeverClimb) {
  CBackupPath root(u"C:\\");
  // The root already ends in a separator, so only the second addition has to insert one.
  EXPECT_EQ(root.cloneAddBackupPathComponent(u"Users").cloneAddBackupPathComponent(u"ann").getPath(),
            String(u"C:\\Users\\ann"));
  // Added to an empty path, a component becomes the whole path.
  EXPECT_EQ(CBackupPath().cloneAddBackupPathComponent(u"C:\\").getPath(), String(u"C:\\"));
  // An original component is escaped on the way in and getOriginalName undoes it. The escape
  // depends on the type: |:p| doubles pipes, while |$| turns % into %25 and / into %2F, so that a
  // slash inside a name does not split it.
  EXPECT_EQ(CBackupPath(u"|:p|/").cloneAddOriginalPathComponent(u"a|b").getPath(), String(u"|:p|/a||b"));
  EXPECT_EQ(CBackupPath(u"|:p|/a||b").getOriginalName(), String(u"a|b"));
  EXPECT_EQ(CBackupPath(u"|$|/").cloneAddOriginalPathComponent(u"50% a/b").getPath(), String(u"|$|/50%25 a%2Fb"));
  EXPECT_EQ(CBackupPath(u"|$|/50%25 a%2Fb").getOriginalName(), String(u"50% a/b"));
  EXPECT_EQ(root.cloneAddBackupPathComponent(u"").getPath(), String(u"C:\\"));

  // One component must stay one name below its parent. Dots would point elsewhere, and Windows
  // takes both slashes as separators.
  const char16_t* bad[] = {u"..", u".", u"a\\b", u"a/b", u"..\\x"};
  for (const char16_t* c : bad) {
    SCOPED_TRACE(u8(c));
    EXPECT_THROW(CBackupPath(u"C:\\data").cloneAddOriginalPathComponent(c), basq::CBadPathError);
  }
  EXPECT_THROW(CBackupPath(u"|:p|/srv").cloneAddOriginalPathComponent(u".."), basq::CBadPathError);
  EXPECT_THROW(CBackupPath(u"|:p|/srv").cloneAddOriginalPathComponent(u"x/../.."), basq::CBadPathError);
  EXPECT_THROW(CBackupPath(u"|$|/v").cloneAddBackupPathComponent(u".."), basq::CBadPathError);
  // With no parent to climb from, the dots would become the path itself; they are refused there
  // too.
  EXPECT_THROW(CBackupPath().cloneAddBackupPathComponent(u".."), basq::CBadPathError);
  // A NUL would end the name early at the file system: never in a path.
  using namespace std::string_literals;
  for (const CBackupPath& parent : {CBackupPath(u"C:\\data"), CBackupPath(u"|:p|/srv"), CBackupPath(u"|$|/v")}) {
    SCOPED_TRACE(u8(parent.getPath()));
    // The s suffix makes a string of three characters with the NUL inside; a bare literal passed
    // by pointer would end at the a.
    EXPECT_THROW(parent.cloneAddOriginalPathComponent(String(u"a\0b"s)), basq::CBadPathError);
    EXPECT_THROW(parent.cloneAddBackupPathComponent(String(u"a\0b"s)), basq::CBadPathError);
  }
  EXPECT_THROW(
      CUniversalPath(CBackupPath(u"|$|/v")).cloneAddRelativeVirtualUniversalPath(CUniversalPath(String(u"|$|a\0b"s))),
      basq::CBadPathError);
}

TEST(BackupPathType, NativeFormsAndRootComponents) {
  EXPECT_EQ(CBackupPath(u"C:\\a").getNativeFilePath().toString(), String(u"C:\\a"));
  EXPECT_TRUE(CBackupPath(u"C:\\a").isNative());
  EXPECT_FALSE(CBackupPath(u"|:p|/a").isNative());
  // A |:p| path is not native, yet it still maps to a file path under a fixed folder. A |$| path
  // has no file at all and gives an empty one.
  EXPECT_EQ(CBackupPath(u"|:p|/home/a").getNativeFilePath().toString(), String(u"c:\\__posixpath__\\home\\a"));
  EXPECT_TRUE(CBackupPath(u"|$|/a").getNativeFilePath().isEmpty());

  const IBackupPathType& win = *IBackupPathType::get(1);
  EXPECT_EQ(win.rootToRelativeNativePathComponent(u"c:\\"), String(u"C"));
  EXPECT_EQ(win.rootToRelativeNativePathComponent(u"\\\\?\\d:\\"), String(u"D"));
  EXPECT_EQ(win.rootToRelativeNativePathComponent(u"\\\\srv\\share\\"), String(u"__srv_share_"));

  struct Case {
    const char16_t* path;
    const char16_t* relative;
  } cases[] = {
      {u"C:\\Users\\ann", u"C\\Users\\ann"},
      {u"\\\\?\\C:\\x", u"C\\x"},
      {u"\\\\srv\\share\\d", u"__srv_share_\\d"},
      {u"|:p|/home/a:b", u"__posixpath__\\home\\a_b"},
      {u"|$|/Outlook/In?box", u"__virtual__\\Outlook\\In_box"},
      {u"docs\\a", u"docs\\a"},
      {u"", u""},
      // Paths from a storage: dots must not climb out once moved under another root.
      {u"C:\\a\\..\\..\\..\\x", u"C\\a\\__\\__\\__\\x"},
      {u"|:p|/home/../../etc", u"__posixpath__\\home\\__\\__\\etc"},
      {u"C:\\a\\.\\...\\b", u"C\\a\\_\\___\\b"},
  };
  for (const auto& c : cases) {
    // Characters that Windows forbids in names become underscores. A component made only of dots
    // gets one underscore per dot, so .. turns into __ and ... into ___.
    SCOPED_TRACE(u8(c.path));
    const CNativePath relative = CBackupPath(c.path).toRelativeNativePath();
    EXPECT_EQ(relative.toString(), String(c.relative));
    // An empty relative path would leave D:\restore itself, which lacks the trailing separator
    // tested below.
    if (relative.isEmpty()) continue;
    // Normalizing comes first because dots climb only when resolved. Left as they were,
    // C\a\..\..\..\x under D:\restore would come out as D:\x.
    const String moved = (CNativePath(u"D:\\restore") << relative.toString()).toNormalized().toString();
    EXPECT_TRUE(moved.startsWith(u"D:\\restore\\")) << u8(moved);
  }
}

TEST(BackupPath, CopiesReadTheTypeAgainAndConstructFromNativePaths) {
  CBackupPath a(u"|:p|/x");
  CBackupPath b(a);
  EXPECT_EQ(b.getPathType().getTypeID(), 2);
  EXPECT_EQ(CBackupPath::fromBackupPathString(u"|$|/v").getPathType().getTypeID(), 3);
  // A relative native path is resolved against the base and normalized; an absolute one ignores
  // the base and loses its trailing separator. An empty path stays empty and does not turn into
  // the base.
  EXPECT_EQ(CBackupPath(CNativePath(u"b\\..\\c"), CNativePath(u"C:\\base")).getPath(), String(u"C:\\base\\c"));
  EXPECT_EQ(CBackupPath(CNativePath(u"D:\\x\\"), CNativePath(u"C:\\base")).getPath(), String(u"D:\\x"));
  EXPECT_TRUE(CBackupPath(CNativePath(), CNativePath(u"C:\\base")).isEmpty());
  EXPECT_EQ(CBackupPath::fromLegacyBackupPath(u"C:\\a").getPath(), String(u"C:\\a"));
  EXPECT_TRUE(CBackupPath::fromLegacyBackupPath(u"").isEmpty());
}

// Parents and names of Windows paths agree with Python's ntpath.
TEST(BackupPathType, WindowsPartsAgreeWithNtpath) {
  const char16_t* paths[] = {u"C:\\Users",         u"C:\\Users\\ann\\a.txt", u"\\\\srv\\share\\docs",
                             u"\\\\srv\\share\\a\\b", u"D:\\x y\\z",            u"docs\\a",
                             u"\\\\?\\C:\\long\\p"};
  strxtest::TempDir dir;
  std::ostringstream in;
  // One path per line in, one "parent|name" line out in the same order, which lets the loop below
  // pair them up. A pipe cannot occur in a Windows name, so it is free as the divider.
  for (const char16_t* p : paths) in << String(p).toUTF8() << "\n";
  strxtest::writeFile(dir.file("in.txt"), in.str());
  std::string script =
      "import ntpath,sys\n"
      "for l in open(sys.argv[1],encoding='utf-8').read().splitlines():\n"
      "  print(ntpath.dirname(l)+'|'+ntpath.basename(l))\n";
  strxtest::writeFile(dir.file("s.py"), script);
  auto r = strxtest::runTool("python3 " + dir.file("s.py") + " " + dir.file("in.txt"));
  ASSERT_EQ(r.exitCode, 0);
  std::istringstream out(r.out);
  std::string line;
  for (const char16_t* p : paths) {
    ASSERT_TRUE(std::getline(out, line));
    SCOPED_TRACE(String(p).toUTF8());
    CBackupPath bp(p);
    EXPECT_EQ(bp.getParentPath().toUTF8() + "|" + bp.getName().toUTF8(), line);
  }
}
