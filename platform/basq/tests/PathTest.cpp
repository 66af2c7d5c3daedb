/*
 * Checks path handling for Windows, Unix and Mac rules, and the parsing of Windows device paths.
 * Windows normalising and joining are compared with Python's ntpath: the tables of cases are sent
 * to a script in one batch, and its answers are matched to the cases by position. Where the
 * library differs from ntpath on purpose, as in climbing above a root or in the empty path,
 * separate tests state the expected result. The remaining tests carry their expectations in tables
 * or single lines.
 */
#include <stdio.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "basq/DevicePath.h"
#include "basq/Path.h"
#include "basq/URI.h"

using namespace basq;
using WPath = TPathImpl<CWindowsPathTraits>;

namespace {

// Asks ntpath_oracle.py; one answer per question.
std::vector<std::string> askNtpath(const std::vector<std::string>& questions) {
  // One question per line: N, a tab and a path, or J, a tab and two paths. A case must therefore
  // hold neither a tab nor a newline.
  std::string input;
  for (const auto& q : questions) input += q + "\n";
  // An array and not a pointer to a literal, because mkstemp writes the final name over the X
  // characters.
  char tmpl[] = "/tmp/basq-ntpath-XXXXXX";
  int fd = mkstemp(tmpl);
  EXPECT_GE(fd, 0);
  FILE* f = fdopen(fd, "w");
  fputs(input.c_str(), f);
  // Closing flushes the questions to disk before the script starts, and also closes fd, which
  // fdopen took over.
  fclose(f);
  // The script is named without a folder, so the tests have to run in the folder that holds it.
  std::string cmd = std::string("python3 ntpath_oracle.py < ") + tmpl;
  FILE* p = popen(cmd.c_str(), "r");
  std::vector<std::string> out;
  char buf[4096];
  // An answer longer than the buffer would come back in pieces and be counted as several, which
  // the size checks of the callers would catch.
  while (fgets(buf, sizeof buf, p)) {
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    out.push_back(s);
  }
  // The status is not 0 if Python is missing or the script fails, so such trouble shows up here as
  // well as in the answers.
  EXPECT_EQ(pclose(p), 0);
  unlink(tmpl);
  return out;
}

// Cases on which the library and ntpath must agree. A drive without a root may be climbed out of:
// C:a\..\..\b becomes C:..\b, because the drive's current folder is not known to be its top.
const std::vector<std::string> kNormalizeCases = {
    // drives
    "C:\\", "C:", "c:\\Users\\Ann", "C:/Users/Ann", "C:\\a\\\\b\\", "C:\\a\\.\\b\\.", "C:\\a\\b\\..\\c",
    "C:a\\b", "C:a\\..\\..\\b", "D:\\x\\..",
    // root-relative and relative
    "\\a\\b", "/a/./b/", "a\\b\\..\\..", "..\\a", "a\\..\\..\\b", ".", ".\\", "a\\.\\.\\b",
    // UNC
    "\\\\srv\\share", "\\\\srv\\share\\", "\\\\srv\\share\\dir\\..\\f.txt", "//srv/share/a//b", "\\\\srv",
    // long prefixes and devices
    "\\\\?\\C:\\a\\..\\b", "\\\\?\\C:\\", "\\\\?\\UNC\\srv\\share\\a\\.", "\\\\?\\UNC\\srv\\share\\a\\b\\..",
    "\\\\.\\PhysicalDrive0", "\\\\?\\Volume{0b1c2d3e-0000-0000-0000-000000000000}\\dir\\..\\f",
    // names Windows would refuse are kept as they are
    "C:\\a<b\\c?d*", "C:\\x|y\\\"q\"", "C:\\file.txt:stream",
    // trailing separators and dots in names
    "C:\\a\\b\\\\\\", "C:\\a.\\b..\\...",
};

// ".." above the root of an absolute path: ntpath drops it, we refuse it.
const std::vector<std::string> kClimbingCases = {
    "C:\\..", "C:\\a\\..\\..", "\\..\\a", "\\\\srv\\share\\..\\x", "\\\\?\\C:\\..\\x", "/../x",
};

// The second part may replace the first wholly or in part: C:\a with D:\b gives D:\b, while C:\a
// with \b keeps the drive and gives C:\b.
const std::vector<std::pair<std::string, std::string>> kJoinCases = {
    {"C:\\a", "b"},          {"C:\\a\\", "b\\c"},     {"C:\\a", "\\b"},      {"C:\\a", "D:\\b"},
    {"C:\\a", "D:b"},        {"C:\\a", "c:b"},        {"C:\\a", ""},         {"", "b"},
    {"\\\\srv\\share", "x"}, {"\\\\srv\\share\\d", "..\\x"}, {"a", "b\\..\\c"}, {"C:", "x"},
    {"C:\\a\\b", "..\\..\\c"}, {"\\\\?\\C:\\a", "b/c"}, {"C:\\a", "\\\\srv\\share\\y"}, {"C:\\a\\", "."},
};

}  // namespace

TEST(WindowsPath, NormalisationMatchesNtpath) {
  std::vector<std::string> q;
  for (const auto& c : kNormalizeCases) q.push_back("N\t" + c);
  std::vector<std::string> expected = askNtpath(q);
  // Has to stop the test on a mismatch, since the loop uses the index of a case to find its
  // answer.
  ASSERT_EQ(expected.size(), kNormalizeCases.size());
  for (size_t i = 0; i < kNormalizeCases.size(); ++i) {
    // The second argument asks for normalising; without it the path is taken as given.
    WPath p(String(kNormalizeCases[i]), true);
    EXPECT_EQ(p.toString().toUTF8(), expected[i]) << "normalising " << kNormalizeCases[i];
    EXPECT_TRUE(p.isNormalized());
  }
}

TEST(WindowsPath, JoiningMatchesNtpath) {
  std::vector<std::string> q;
  for (const auto& [a, b] : kJoinCases) q.push_back("J\t" + a + "\t" + b);
  std::vector<std::string> expected = askNtpath(q);
  ASSERT_EQ(expected.size(), kJoinCases.size());
  for (size_t i = 0; i < kJoinCases.size(); ++i) {
    WPath joined = WPath(String(kJoinCases[i].first)) << String(kJoinCases[i].second);
    if (kJoinCases[i].first.empty() && kJoinCases[i].second.empty()) continue;
    EXPECT_EQ(joined.toString().toUTF8(), expected[i]) << kJoinCases[i].first << " << " << kJoinCases[i].second;
  }
}

TEST(WindowsPath, ClimbingAboveTheRootIsRefused) {
  for (const auto& c : kClimbingCases) {
    EXPECT_THROW(WPath(String(c), true), CBadPathError) << c;
    EXPECT_TRUE(CWindowsPathTraits::pathNeedsToBeNormalizedToBeValid(String(c))) << c;
  }
  EXPECT_THROW(WPath("C:\\a") << "..\\..\\x", CBadPathError);
  // Relative paths keep what they cannot resolve.
  EXPECT_EQ(WPath("..\\..\\a", true).toString(), "..\\..\\a");
}

// The empty path is not turned into ".", as ntpath would do, and so is tested apart from the
// table.
TEST(WindowsPath, EmptyStaysEmpty) {
  EXPECT_EQ(WPath("", true).toString(), "");
  EXPECT_EQ((WPath() << "").toString(), "");
  EXPECT_FALSE(CWindowsPathTraits::pathNeedsToBeNormalizedToBeValid(""));
}

TEST(WindowsPath, RootsAndParts) {
  struct Case {
    const char* path;
    size_t rootLength;
    bool absolute;
    const char* parent;
    const char* name;
  } cases[] = {
      {"C:\\a\\b.txt", 3, true, "C:\\a", "b.txt"},
      {"C:\\", 3, true, "", ""},
      {"C:", 2, false, "", ""},
      {"\\\\srv\\share\\d\\f", 12, true, "\\\\srv\\share\\d", "f"},
      {"\\\\srv\\share", 11, true, "", ""},
      {"\\\\?\\C:\\x", 7, true, "\\\\?\\C:\\", "x"},
      {"\\\\?\\UNC\\srv\\sh\\x", 15, true, "\\\\?\\UNC\\srv\\sh\\", "x"},
      {"a\\b", 0, false, "a", "b"},
      {"a", 0, false, "", "a"},
      {"\\x", 1, false, "\\", "x"},
  };
  for (const auto& c : cases) {
    WPath p(c.path);
    EXPECT_EQ(p.getRootLength(), c.rootLength) << c.path;
    EXPECT_EQ(p.isAbsolute(), c.absolute) << c.path;
    EXPECT_EQ(p.getParent().toString(), c.parent) << c.path;
    EXPECT_EQ(p.getName(), c.name) << c.path;
  }
  // Forward slashes count as separators, in a root too.
  struct Root {
    // The drive length leaves out the separator after the drive or share, the root length includes
    // it: //srv/share/d gives 11 and 12. In \\?\UNC\s\h\x the prefix, server and share together
    // form the drive, 8 + 3 = 11 characters. A colon with no letter before it, as in :a, makes no
    // drive.
    const char16_t* path;
    size_t driveLength;
    size_t rootLength;
  } roots[] = {{u"C:/a", 2, 3},          {u"c:", 2, 2},        {u"//srv/share/d", 11, 12},
               {u"\\/srv\\share", 11, 11}, {u"/\\x", 3, 3},        {u"/a", 0, 1},
               {u"a:b", 2, 2},          {u":a", 0, 0},        {u"\\\\?\\UNC\\s\\h\\x", 11, 12}};
  for (const Root& r : roots) {
    EXPECT_EQ(CWindowsPathTraits::getDriveLength(r.path), r.driveLength) << String(r.path).toUTF8();
    EXPECT_EQ(CWindowsPathTraits::getRootLength(r.path), r.rootLength) << String(r.path).toUTF8();
  }
  WPath f("C:\\d\\archive.tar.gz");
  // Only the last dot parts title from extension, and a dot at the very start of a name does not
  // count, as .profile shows below.
  EXPECT_EQ(f.getTitle(), "archive.tar");
  EXPECT_EQ(f.getExtension(), "gz");
  EXPECT_EQ(WPath("C:\\.profile").getExtension(), "");
  EXPECT_EQ(WPath("C:\\.profile").getTitle(), ".profile");
  EXPECT_EQ((WPath("C:\\a\\b\\c").getComponents()), (std::vector<String>{"a", "b", "c"}));
}

TEST(WindowsPath, ContainmentIgnoresCase) {
  WPath root("C:\\Reports");
  EXPECT_TRUE(root.contains(WPath("c:\\reports\\x\\y")));
  EXPECT_TRUE(root.contains(WPath("C:\\Reports")));
  // Containment goes by whole components, so a name that merely begins with the same letters is
  // outside.
  EXPECT_FALSE(root.contains(WPath("C:\\ReportsOther\\x")));
  // The .. is resolved before comparing; by its text alone this path would seem to lie inside.
  EXPECT_FALSE(root.contains(WPath("C:\\Reports\\..\\Other")));
  EXPECT_EQ(WPath("C:\\Reports\\a\\b").toRelative(root).toString(), "a\\b");
  EXPECT_TRUE(WPath("C:\\").contains(WPath("C:\\x")));
}

TEST(WindowsPath, ValidityAndUnsafeCharacters) {
  EXPECT_TRUE(CWindowsPathTraits::isValidPath("C:\\a\\b.txt"));
  EXPECT_TRUE(CWindowsPathTraits::isValidPath("C:\\a\\b.txt:stream"));
  // A colon may introduce a stream only in the last component, not in a folder name.
  EXPECT_FALSE(CWindowsPathTraits::isValidPath("C:\\a:b\\c"));
  EXPECT_FALSE(CWindowsPathTraits::isValidPath("C:\\a<b"));
  // Windows drops a dot at the end of a name, so such a component could not be addressed as
  // written.
  EXPECT_FALSE(CWindowsPathTraits::isValidPath("C:\\trailing.\\x"));
  EXPECT_FALSE(CWindowsPathTraits::isValidPath(String(u"C:\\a\u0001b")));
  EXPECT_EQ(CPathTraitsBase::makeSafeComponent("a/b\\c:d*e?"), "a_b_c_d_e_");
  // A safe component never names the folder itself or its parent.
  for (const auto& [in, out] : std::vector<std::pair<String, String>>{
           {".", "_"}, {"..", "__"}, {"...", "..."}, {".a", ".a"}, {"../", ".._"}, {"", ""}})
    EXPECT_EQ(CPathTraitsBase::makeSafeComponent(in), out) << in.toUTF8();
  EXPECT_TRUE(CWindowsPathTraits::pathNeedsToBeNormalizedToBeValid("C:/x"));
  EXPECT_TRUE(CWindowsPathTraits::pathNeedsToBeNormalizedToBeValid("C:\\x\\"));
  EXPECT_TRUE(CWindowsPathTraits::pathNeedsToBeNormalizedToBeValid("C:\\x\\.\\y"));
  EXPECT_FALSE(CWindowsPathTraits::pathNeedsToBeNormalizedToBeValid("C:\\x\\y"));
  EXPECT_FALSE(CWindowsPathTraits::pathNeedsToBeNormalizedToBeValid("C:\\"));
}

TEST(UnixPath, NormalisationAndJoining) {
  using UPath = TPathImpl<CUnixPathTraits>;
  EXPECT_EQ(UPath("/a//b/./c/../d/", true).toString(), "/a/b/d");
  // A relative path keeps the .. it cannot resolve: a/.. cancels out and one .. remains. If
  // nothing remains, the result is a single dot.
  EXPECT_EQ(UPath("a/../..", true).toString(), "..");
  EXPECT_EQ(UPath("a/..", true).toString(), ".");
  EXPECT_THROW(UPath("/a/../..", true), CBadPathError);
  EXPECT_EQ((UPath("/data") << "x/y").toString(), "/data/x/y");
  EXPECT_EQ((UPath("/data") << "/abs").toString(), "/abs");
  EXPECT_EQ(UPath("/data/x").getParent().toString(), "/data");
  EXPECT_EQ(UPath("/data").getParent().toString(), "/");
  EXPECT_EQ(UPath("/").getParent().toString(), "");
  EXPECT_TRUE(UPath("/Data").isSamePath(UPath("/Data/")));
  EXPECT_FALSE(UPath("/Data").isSamePath(UPath("/data")));
  // Unix paths differ when only the case differs; Mac paths count as the same.
  EXPECT_TRUE(TPathImpl<CMacPathTraits>("/Data").isSamePath(TPathImpl<CMacPathTraits>("/data")));
  EXPECT_EQ((UPath("/a/b").toAbsolute()).toString(), "/a/b");
  EXPECT_EQ((UPath("b").toAbsolute(UPath("/a"))).toString(), "/a/b");
}

namespace {

TEST(DevicePath, TheTextTellsTheKindOfDeviceAndWhetherItsFilesAreMeant) {
  using Kind = CDevicePathParts::Kind;
  // comps counts the device itself, so Volume{1234}\dir\f has 3. wantsFolder is set once a
  // separator or a further component follows the device. shadowFiles needs more: something after
  // the copy's own name, be it a component or the separator that givenWithSeparator reports.
  struct Case {
    const char* path;
    bool givenWithSeparator;
    Kind kind;
    const char* device;
    size_t comps;
    bool wantsFolder;
    const char* shadowCopyID;
    bool shadowFiles;
    int disk;
  } cases[] = {
      {"\\\\.\\PhysicalDrive3", false, CDevicePathParts::physicalDrive, "PhysicalDrive3", 1, false, "", false, 3},
      {"\\\\.\\physicaldrive12", false, CDevicePathParts::physicalDrive, "physicaldrive12", 1, false, "", false, 12},
      // A disk number that does not read is 0.
      {"\\\\.\\PhysicalDriveX\\a", false, CDevicePathParts::physicalDrive, "PhysicalDriveX", 2, true, "", false, 0},
      {"\\\\.\\C:", false, CDevicePathParts::driveDevice, "C:", 1, false, "", false, 0},
      {"\\\\.\\C:\\", false, CDevicePathParts::driveDevice, "C:", 1, true, "", false, 0},
      {"\\\\?\\Volume{1234}\\dir\\f", false, CDevicePathParts::volumeDevice, "Volume{1234}", 3, true, "", false, 0},
      {"\\\\?\\Volume{1234}", false, CDevicePathParts::volumeDevice, "Volume{1234}", 1, false, "", false, 0},
      {"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1", false, CDevicePathParts::shadowCopy, "GLOBALROOT", 3,
       true, "HarddiskVolumeShadowCopy1", false, 0},
      // The copy's root asked with a separator that normalizing took off.
      {"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1", true, CDevicePathParts::shadowCopy, "GLOBALROOT", 3,
       true, "HarddiskVolumeShadowCopy1", true, 0},
      {"\\\\?\\globalroot\\device\\HarddiskVolumeShadowCopy2\\a\\b", false, CDevicePathParts::shadowCopy,
       "globalroot", 5, true, "HarddiskVolumeShadowCopy2", true, 0},
      // Without a copy's name it is no shadow copy.
      {"\\\\?\\GLOBALROOT\\Device", false, CDevicePathParts::volumeDevice, "GLOBALROOT", 2, true, "", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const CDevicePathParts p = parseDevicePath(String(c.path), c.givenWithSeparator);
    EXPECT_EQ(p.kind, c.kind);
    EXPECT_EQ(p.device, String(c.device));
    EXPECT_EQ(p.comps.size(), c.comps);
    EXPECT_EQ(p.wantsFolder, c.wantsFolder);
    EXPECT_EQ(p.shadowCopyID, String(c.shadowCopyID));
    EXPECT_EQ(p.shadowFiles, c.shadowFiles);
    // The disk number is compared for physical drives only; the 0 in the other rows is a filler.
    if (c.kind == CDevicePathParts::physicalDrive) {
      EXPECT_EQ(p.diskNumber, c.disk);
    }
  }
}

}  // namespace
