/*
 * Checks how margins are read from text, written back and scaled, and how an HRESULT error is
 * worded. Reading takes one number for all sides or exactly four, parted by commas or spaces; two
 * or three are refused rather than filled up.
 */
#include <gtest/gtest.h>

#include "basq/Error.h"
#include "basq/Margins.h"

namespace {

using basq::CMargins;

TEST(MarginsTest, ParsesOneOrFourSides) {
  const struct {
    const char* text;
    CMargins expected;
  } cases[] = {
      {"3", {3, 3, 3, 3}},
      {"10,5,10,5", {10, 5, 10, 5}},
      {" 1 2 3 4 ", {1, 2, 3, 4}},
      {"1, 2, 3, 4", {1, 2, 3, 4}},
      {"-1,0,0,7", {-1, 0, 0, 7}},
  };
  for (const auto& c : cases) EXPECT_EQ(CMargins::parseString(c.text), c.expected) << c.text;
  EXPECT_EQ(CMargins::parseString(CMargins(4, 3, 2, 1).toString()), CMargins(4, 3, 2, 1));
}

TEST(MarginsTest, RefusesOtherText) {
  for (const char* text : {"", "1,2", "1,2,3", "1,2,3,4,5", "1.5", "a", "1,2,3,x", "99999999999"}) {
    try {
      CMargins::parseString(text);
      ADD_FAILURE() << text;
    } catch (const basq::CParseError& e) {
      EXPECT_EQ(e.getMessage(), basq::String("Invalid margins: '") + text + "'");
    }
  }
}

// Scaling rounds towards plus infinity: 5 * 1.5 = 7.5 gives 8, and -4.5 gives -4. 10 at 1.1 must
// stay 11, not slip to 12.
TEST(MarginsTest, ScalesUpToWholePixels) {
  EXPECT_EQ(CMargins(10, 5, 3, 0).toScaled(1.5), CMargins(15, 8, 5, 0));
  EXPECT_EQ(CMargins(10, 10, 10, 10).toScaled(1.1), CMargins(11, 11, 11, 11));
  EXPECT_EQ(CMargins(1, 2, 3, 4).toScaled(1.0), CMargins(1, 2, 3, 4));
  EXPECT_EQ(CMargins(-3, 0, 0, 0).toScaled(1.5), CMargins(-4, 0, 0, 0));
}

TEST(MarginsTest, HRESULTErrorNamesTheCode) {
  const basq::CError e = basq::createHRESULTError(static_cast<int32_t>(0x80004005u), "Shell_NotifyIcon failed");
  // As a signed number this code is negative, yet the message shows it as unsigned hex.
  EXPECT_EQ(e.getDomain(), "hresult");
  EXPECT_EQ(e.getCode(), static_cast<int32_t>(0x80004005u));
  EXPECT_EQ(e.getMessage(), "HRESULT 0x80004005: Shell_NotifyIcon failed");
}

}  // namespace
