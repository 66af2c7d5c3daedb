/*
 * Checks the functions that turn arbitrary paths, names and labels into forms that are valid on
 * Windows, mostly by comparing inputs with exact expected outputs. One test instead asks Python's
 * ntpath for a second opinion, so python3 has to be on the path. A rule shared by several tests is
 * that no result may be a component of one or two dots, since that would lead to the folder itself
 * or its parent.
 */
#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "basq/Enum.h"
#include "strx/PathConversions.h"
#include "strxtest/RunTool.h"

using basq::String;
using namespace strx;

// A leading slash puts the path below c:\__posixpath__, while drive and UNC paths pass through
// unchanged, even with forward slashes as in C:/x. Components made only of dots become as many
// underscores, so .. turns into __, but .b keeps its dot.
TEST(PathConversions, AnyPathToNative) {
  struct Case {
    const char16_t* in;
    const char16_t* out;
  } cases[] = {
      {u"/", u"c:\\__posixpath__"},
      {u"/home/a", u"c:\\__posixpath__\\home\\a"},
      {u"a/b", u"a\\b"},
      {u"\\\\host\\share", u"\\\\host\\share"},
      {u"C:/x", u"C:/x"},
      {u"z:", u"z:"},
      {u"", u""},
      // Stored paths are not trusted: dots do not climb out of the stand-in root.
      {u"/home/../../etc", u"c:\\__posixpath__\\home\\__\\__\\etc"},
      {u"/./a/...", u"c:\\__posixpath__\\_\\a\\___"},
      {u"/a/.b", u"c:\\__posixpath__\\a\\.b"},
  };
  for (const auto& c : cases) EXPECT_EQ(convertAnyPathToNativePath(c.in), String(c.out)) << String(c.in).toUTF8();
}

// The native form of a POSIX path is what Windows path rules make of it.
TEST(PathConversions, PosixFormIsAlreadyNormalForNtpath) {
  // The last path becomes c:\__posixpath__\a\__\__\__\x. Had the dots survived, normpath would
  // collapse them and the output would differ from the input.
  const char* paths[] = {"/home/ann/x.txt", "/a/b c/d", "/a/../../../x"};
  for (const char* p : paths) {
    std::string native = convertAnyPathToNativePath(String(p)).toUTF8();
    auto r = strxtest::runTool("python3 -c 'import ntpath,sys; print(ntpath.normpath(sys.argv[1]))' " +
                               strxtest::shellQuote(native));
    ASSERT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, native + "\n");
  }
}

TEST(PathConversions, CondenseToOneComponent) {
  String safe150;
  // Cycling through the alphabet makes neighbouring characters differ, so a cut that is off by one
  // shows up in the comparison.
  for (int i = 0; i < 150; ++i) safe150 += static_cast<char16_t>(u'a' + i % 26);
  String c = condensePathToSingleComponent(safe150, 100);
  EXPECT_EQ(c.length(), 100u);
  // A fifth of the length, 100 / 5 = 20, goes to the head including the three dots, which leaves
  // 17 characters in front and 80 at the end.
  EXPECT_EQ(c, safe150.left(17) + u"..." + safe150.right(80));
  // A run of separators yields a single underscore, so the colon and backslash after C become one.
  EXPECT_EQ(condensePathToSingleComponent(u"C:\\Users\\ann", 100), String(u"C_Users_ann"));
  EXPECT_EQ(condensePathToSingleComponent(u"a//b", 100), String(u"a_b"));
  for (int m : {0, 1, 3, 4, 10, 14, 15, 16}) {
    String r = condensePathToSingleComponent(safe150, m);
    EXPECT_EQ(r.length(), static_cast<size_t>(m)) << m;
    // From 15 on the tail gets four fifths: 15 - 3 = 12, plus the dots, is exactly 15. At 14 the
    // same rule would need 12 + 3 = 15 characters, so shorter limits give the tail whatever the
    // dots leave, here 11. Up to 3 no tail remains.
    const size_t tail = m >= 15 ? m - m / 5 : (m > 3 ? m - 3 : 0);
    EXPECT_TRUE(r.endsWith(safe150.right(tail))) << m;
  }
  EXPECT_EQ(condensePathToSingleComponent(u"short", 3), String(u"..."));
  // Never the folder itself or its parent, whatever the text and the length.
  for (const auto& [in, max, out] : std::vector<std::tuple<String, int, String>>{
           {u".", 100, u"_"}, {u"..", 100, u"_"}, {u"short", 1, u"_"}, {u"short", 2, u"__"},
           {u"a..", 2, u"__"}, {u"abc", 2, u"__"}, {u"..", 2, u"_"}, {u".x", 2, u".x"}})
    EXPECT_EQ(condensePathToSingleComponent(in, max), out) << in.toUTF8() << " " << max;
  // A text exactly as long as the limit is not shortened.
  EXPECT_EQ(condensePathToSingleComponent(u"abc", 3), String(u"abc"));
}

TEST(PathConversions, NativeComponentAndLabels) {
  // Here every reserved character gets its own underscore, so >: becomes two, unlike in the
  // condensed form.
  EXPECT_EQ(anyStringToNativePathComponent(u"a<b>:c\"d/e\\f|g?h*i"), String(u"a_b__c_d_e_f_g_h_i"));
  EXPECT_EQ(anyStringToNativePathComponent(u"plain name.txt"), String(u"plain name.txt"));
  // A name of dots alone would name the folder or its parent below another root.
  EXPECT_EQ(anyStringToNativePathComponent(u".."), String(u"__"));
  EXPECT_EQ(anyStringToNativePathComponent(u"."), String(u"_"));
  EXPECT_EQ(anyStringToNativePathComponent(u"..."), String(u"___"));
  EXPECT_EQ(anyStringToNativePathComponent(u"..a"), String(u"..a"));
  String label = u"a\tb\nc\rd";
  label += char16_t(0x01);
  label += char16_t(0x85);
  label += char16_t(0xFFFD);
  label += char16_t(0xFFFE);
  label += char16_t(0xD83D);
  label += char16_t(0xDE00);  // a valid pair
  label += char16_t(0xDC00);  // a lone low surrogate
  label += u'x';
  label += char16_t(0xD800);  // a lone high surrogate at the end
  // Tab, newline and carriage return stay. The two question marks stand for 0x01 and 0x85, and
  // 0xFFFE gets one as well, while 0xFFFD is kept. The low surrogate after the valid pair counts
  // as lone because the pair has already used up its high half.
  String want = u"a\tb\nc\rd??";
  want += char16_t(0xFFFD);
  want += u'?';
  want += char16_t(0xD83D);
  want += char16_t(0xDE00);
  want += u"?x?";
  EXPECT_EQ(fixBadLabelString(label), want);
}

TEST(PathConversions, FilterOutNetworkPaths) {
  basq::TEnum<String> in(std::vector<String>{u"C:\\a", u"\\\\srv\\share\\x", u"C:\\a", u"//srv/share", u"d:/x",
                                             u"\\\\?\\UNC\\srv\\s", u"\\\\?\\C:\\y"});
  auto out = basq::enumToVector(*filterOutWindowsUNCNetPathsFromNativePaths(&in));
  EXPECT_EQ(out, (std::vector<String>{u"C:\\a", u"C:\\a", u"d:/x", u"\\\\?\\C:\\y"}));
}
