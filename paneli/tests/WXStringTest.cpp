/*
 * Checks the conversion between basq::String and wxString: valid text survives the round trip, and
 * anything that is no valid code point becomes U+FFFD.
 */
#include <gtest/gtest.h>

#include "paneli/WXString.h"

using basq::String;
using paneli::fromWX;
using paneli::toWX;

TEST(WXString, TextCrossesBothWaysUnchanged) {
  const String cases[] = {
      String(), String("plain"), String("\xC3\xA9t\xC3\xA9"),
      String::fromCodePoint(0x1F600) + "x" + String::fromCodePoint(0x10FFFF),
      String(u"\uFFFD\uE000"),
  };
  for (const String& s : cases) {
    SCOPED_TRACE(s.toUTF8());
    wxString w = toWX(s);
    EXPECT_EQ(w.utf8_string(), s.toUTF8());
    EXPECT_EQ(fromWX(w), s);
  }
  EXPECT_EQ(toWX(String::fromCodePoint(0x1F600)).length(), 1u);  // one character, not two units
}

TEST(WXString, LoneSurrogatesBecomeReplacementCharacters) {
  const char16_t high[] = {u'a', 0xD83D, u'b', 0};
  const char16_t low[] = {0xDE00, u'c', 0};
  const char16_t highAtEnd[] = {u'd', 0xD83D, 0};
  EXPECT_EQ(fromWX(toWX(String(high))), String(u"a\uFFFDb"));
  EXPECT_EQ(fromWX(toWX(String(low))), String(u"\uFFFDc"));
  EXPECT_EQ(fromWX(toWX(String(highAtEnd))), String(u"d\uFFFD"));
  wxString wide;
  // One past the last code point, 0x10FFFF; this needs a 32-bit wchar_t.
  wide += static_cast<wchar_t>(0x110000);
  EXPECT_EQ(fromWX(wide), String(u"\uFFFD"));
}
