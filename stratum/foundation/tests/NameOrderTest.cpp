#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "basq/String.h"
#include "strx/NameOrder.h"

namespace strx {
namespace {

using basq::String;

int sign(int v) { return (v > 0) - (v < 0); }

TEST(NameOrder, AgreesWithTheByteOrderOfUTF8) {
  // ASCII, Latin, the CJK and private-use planes, full-width forms and
  // characters beyond U+FFFF, in every pairing.
  const std::vector<std::string> names = {"",        "a",        "ab",      "b",       "B",      "\xc3\xa9",
                                          "\xe4\xb8\xad", "\xee\x80\x80", "\xef\xbc\x81y", "\xef\xbf\xbd",
                                          "\xf0\x9f\x98\x80x", "\xf0\x9f\x98\x80", "\xf4\x8f\xbf\xbf", "a\xf0\x9f\x98\x80"};
  for (const std::string& x : names)
    for (const std::string& y : names) {
      SCOPED_TRACE(x + " / " + y);
      EXPECT_EQ(sign(compareNamesInCodePointOrder(String::fromUTF8(x), String::fromUTF8(y))), sign(x.compare(y)));
    }
  // The pair on which UTF-16 unit order disagrees.
  String emoji = String::fromUTF8("\xf0\x9f\x98\x80x");
  String fullWidth = String::fromUTF8("\xef\xbc\x81y");
  EXPECT_LT(emoji.compare(fullWidth), 0);
  EXPECT_GT(compareNamesInCodePointOrder(emoji, fullWidth), 0);
  std::vector<String> sorted = {emoji, fullWidth, String("z")};
  std::sort(sorted.begin(), sorted.end(), CNameCodePointLess());
  EXPECT_EQ(sorted, (std::vector<String>{String("z"), fullWidth, emoji}));
}

}  // namespace
}  // namespace strx
