#include <gtest/gtest.h>

#include "basq/String.h"

using basq::String;

TEST(String, Utf8RoundTrip) {
  String s = "h\xC3\xA9llo \xF0\x9F\x98\x80";
  EXPECT_EQ(s.size(), 8u);  // the emoji takes two units
  EXPECT_EQ(s.toUTF8(), "h\xC3\xA9llo \xF0\x9F\x98\x80");
}
