/*
 * Pins down the text form of structured log lines and how it reads back. The tests go from the
 * parts to the whole: time stamps, the tokenizer, the common time and type fields through a small
 * raw subclass, then info entries. Parsing failures are mostly checked through one helper that
 * runs a lambda and hands back the error's message. Info entries go both ways, so a written line
 * is fed to the line constructor and compared with its source.
 */
#include <gtest/gtest.h>

#include "ReportTestSupport.h"
#include "basq/Error.h"
#include "basq/Log.h"
#include "strx/StructuredInfoLogEntry.h"
#include "strx/StructuredLogEntry.h"
#include "strx/StructuredLogEntryTokenizer.h"

using basq::CError;
using basq::CTime;
using basq::String;
using strx::CStructuredInfoLogEntry;
using strx::CStructuredLogEntry;
using strx::CStructuredLogEntryTokenizer;

namespace {

// 2024-03-07T09:05:00 UTC.
using reportstest::kMorning;

// Besides returning the message, this checks that the error has an empty domain and code -1, so
// each refusal tested through it checks those as well. When f throws nothing, the failure is
// recorded but the test goes on with an empty string.
String errorMessage(const std::function<void()>& f) {
  try {
    f();
  } catch (const CError& e) {
    EXPECT_TRUE(e.getDomain().empty());
    EXPECT_EQ(e.getCode(), -1);
    return e.getMessage();
  }
  ADD_FAILURE() << "no error thrown";
  return String();
}

TEST(StructuredLogTimeStamp, WrittenInUtcAndReadBackToTheSecond) {
  EXPECT_EQ(CStructuredLogEntry::getTimeStampString(kMorning), "2024-03-07T09:05:00");
  // The fraction is cut off, not rounded: 999999 microseconds past 09:05:00 still give second 00.
  EXPECT_EQ(CStructuredLogEntry::getTimeStampString(kMorning + basq::CTimeSpan::fromMicros(999999)),
            "2024-03-07T09:05:00");
  EXPECT_EQ(CStructuredLogEntry::getTimeStampFromString("2024-03-07T09:05:00"), kMorning);
  // An unset time has a placeholder of the same 19 characters, and reading it gives an invalid
  // time instead of an error.
  EXPECT_EQ(CStructuredLogEntry::getTimeStampString(CTime()), "xxxx-xx-xxTxx:xx:xx");
  EXPECT_FALSE(CStructuredLogEntry::getTimeStampFromString("xxxx-xx-xxTxx:xx:xx").isValid());
}

// Each stamp's digits, at the edges of its fields and of the 4-digit year
// (a year beyond it keeps its own width), in both precisions.
TEST(StructuredLogTimeStamp, EveryFieldIsWrittenAtItsWidth) {
  // The time under test is seconds * 1000000 + micros. The row {-1, 999999} is therefore one
  // microsecond before 1970 and must come out as 23:59:59.999999 of the day before, which division
  // rounding toward zero would miss.
  const struct {
    int64_t seconds;
    int micros;
    const char* stamp;
    const char* precise;
  } cases[] = {
      {0, 0, "1970-01-01T00:00:00", "1970-01-01T00:00:00.000000"},
      {-1, 999999, "1969-12-31T23:59:59", "1969-12-31T23:59:59.999999"},
      {951868799, 7, "2000-02-29T23:59:59", "2000-02-29T23:59:59.000007"},
      {1709802300, 250007, "2024-03-07T09:05:00", "2024-03-07T09:05:00.250007"},
      {1262304000 + 10 * 3600 + 11 * 60 + 12, 120000, "2010-01-01T10:11:12", "2010-01-01T10:11:12.120000"},
      {253402300799, 999999, "9999-12-31T23:59:59", "9999-12-31T23:59:59.999999"},
      {253402300800, 1, "10000-01-01T00:00:00", "10000-01-01T00:00:00.000001"},
      {-62135596800, 0, "0001-01-01T00:00:00", "0001-01-01T00:00:00.000000"},
  };
  for (const auto& c : cases) {
    const CTime t = CTime::fromMicros(c.seconds * 1000000 + c.micros);
    EXPECT_EQ(CStructuredLogEntry::getTimeStampString(t), c.stamp) << c.seconds;
    EXPECT_EQ(CStructuredLogEntry::getPreciseTimeStampString(t), c.precise) << c.seconds;
    // Reading back is checked only from 1970 up to the last second of year 9999; the three rows
    // outside that range test writing alone.
    if (c.seconds >= 0 && c.seconds < 253402300800) {
      // The plain stamp has lost the microseconds, so it is compared with the whole second; the
      // precise one must give back t itself.
      EXPECT_EQ(CStructuredLogEntry::getTimeStampFromString(c.stamp), CTime::fromMicros(c.seconds * 1000000));
      EXPECT_EQ(CStructuredLogEntry::getPreciseTimeStampFromString(c.precise), t);
    }
  }
}

TEST(StructuredLogTimeStamp, TextThatDoesNotScanIsRefused) {
  for (const char* bad : {"", "2024-03-07", "yesterday", "2024-03-07T09:05"})
    EXPECT_EQ(errorMessage([&] { CStructuredLogEntry::getTimeStampFromString(bad); }), "Invalid time stamp format.")
        << bad;
}

TEST(StructuredLogTokenizer, ReadsForwardAndReportsWhereItStopped) {
  CStructuredLogEntryTokenizer t(u"ab,c");
  // A failed try returns 0 and consumes nothing, so the next read still starts at "a". That read
  // stops in front of the comma, which expectOneOfOrEOS then takes.
  EXPECT_EQ(t.tryOneOf(u"x"), 0);
  EXPECT_EQ(t.getStringUntilCharOrEOS_NoUnescaping(u','), "ab");
  EXPECT_EQ(t.expectOneOfOrEOS(u","), u',');
  EXPECT_EQ(t.getStringUntilEOS_NoUnescaping(), "c");
  EXPECT_TRUE(t.isEOS());
  // At the end of the text the OrEOS calls return 0 and can be repeated. tryOneOf, without OrEOS,
  // throws there, with pos 4, the length of "ab,c".
  EXPECT_EQ(t.expectOneOfOrEOS(u","), 0);
  EXPECT_EQ(t.tryOneOfOrEOS(u","), 0);
  EXPECT_EQ(t.getStringUntilCharOrEOS_NoUnescaping(u','), "");
  try {
    t.tryOneOf(u"{");
    FAIL();
  } catch (const CError& e) {
    EXPECT_EQ(e.getMessage(), "Unexpected end of string.");
    EXPECT_EQ(e.getProp("action"), "CStructuredLogEntryTokenizer::tryOneOf");
    EXPECT_EQ(e.getProp("entry"), "ab,c");
    EXPECT_EQ(e.getProp("pos"), "4");
    EXPECT_EQ(e.getProp("tryChars"), "{");
  }
  CStructuredLogEntryTokenizer u(u"q");
  try {
    u.expectOneOf(u",}");
    FAIL();
  } catch (const CError& e) {
    EXPECT_EQ(e.getMessage(), "Unexpected character.");
    EXPECT_EQ(e.getProp("pos"), "0");
    EXPECT_EQ(e.getProp("expectedChars"), ",}");
  }
}

TEST(StructuredLogTokenizer, UnescapesKnownPairsAndKeepsOthers) {
  // An escaped semicolon stands for a comma, which leaves a bare comma free to end the field. The
  // unknown pair \x keeps its backslash, and the ending comma is left for the next call.
  CStructuredLogEntryTokenizer t(uR"(a\;b\\c\nd\re\"f\xg,rest)");
  EXPECT_EQ(t.getStringUntilOneOfOrEOS_WithUnescaping(u","), String(u"a,b\\c\nd\re\"f\\xg"));
  EXPECT_EQ(t.tryOneOf(u","), u',');
  // A backslash as the last character has no partner and is an error; its message has no full
  // stop, unlike the one from tryOneOf.
  CStructuredLogEntryTokenizer trailing(u"abc\\");
  EXPECT_EQ(errorMessage([&] { trailing.getStringUntilOneOfOrEOS_WithUnescaping(u","); }),
            "Unexpected end of string");
}

TEST(StructuredLogEntryParts, TypeFieldAndSubclassPart) {
  EXPECT_EQ(CStructuredLogEntry::parseTypeChar(u"2024-03-07T09:05:00,I,x"), u'I');
  // No type field, two characters and an empty field are all refused: the type must be exactly one
  // character.
  for (const char16_t* bad : {u"2024-03-07T09:05:00", u"2024-03-07T09:05:00,IE,x", u"2024-03-07T09:05:00,,x"})
    EXPECT_EQ(errorMessage([&] { CStructuredLogEntry::parseTypeChar(bad); }), "Unexpected type");
}

// Any entry read through the common part only.
class CRawEntry : public CStructuredLogEntry {
 public:
  // The base class reads time and type from the line; the text after the second comma is kept
  // unparsed.
  explicit CRawEntry(const String& line) : CStructuredLogEntry(line, false), m_rest(getSubclassPart(line)) {}
  String toStringSubclass() const override { return m_rest; }

 private:
  String m_rest;
};

TEST(StructuredLogEntryParts, LineConstructorTakesTheFirstTypeCharacterOrZero) {
  // The line constructor is more lenient than parseTypeChar: a missing type becomes 0 and "IE"
  // becomes I. Since toString writes the stored character, the E is gone from the new line.
  EXPECT_EQ(CRawEntry(u"2024-03-07T09:05:00").getTypeChar(), 0);
  CRawEntry two(u"2024-03-07T09:05:00,IE,x,y");
  EXPECT_EQ(two.getTypeChar(), u'I');
  EXPECT_EQ(two.toStringSubclass(), "x,y");
  EXPECT_EQ(two.toString(), "2024-03-07T09:05:00,I,x,y");
}

struct InfoLineCase {
  const char16_t* line;
  const char16_t* infoCode;
};

TEST(StructuredInfoLogEntry, LinesReadBack) {
  // The info code is all text after the second comma, neither split at commas nor unescaped. A
  // line that ends right after the type gives an empty code.
  const InfoLineCase cases[] = {
      {u"2024-03-07T09:05:00,I,STARTED", u"STARTED"},
      {u"2024-03-07T09:05:00,I,", u""},
      {u"2024-03-07T09:05:00,I", u""},
      {u"2024-03-07T09:05:00,I,a,b,,c", u"a,b,,c"},
      {u"2024-03-07T09:05:00,I,\\;kept as is\\", u"\\;kept as is\\"},
  };
  for (const auto& c : cases) {
    CStructuredInfoLogEntry e(String(c.line), false);
    EXPECT_EQ(e.getInfoCode(), String(c.infoCode)) << String(c.line).toUTF8();
    EXPECT_EQ(e.getTime(), kMorning);
    EXPECT_EQ(e.CStructuredLogEntry::getTypeChar(), u'I');
  }
}

TEST(StructuredInfoLogEntry, WrittenLineMakesAnEqualEntry) {
  CStructuredInfoLogEntry e(u"code,with,commas", kMorning + basq::CTimeSpan::fromMicros(250000), true);
  EXPECT_EQ(e.toString(), "2024-03-07T09:05:00,I,code,with,commas");
  EXPECT_TRUE(e.mustFlushAfterWritingEntry());
  // The flush flag is not part of the line; it comes from the constructor argument, so the copy
  // has false although the source had true.
  CStructuredInfoLogEntry back(e.toString(), false);
  EXPECT_EQ(back.getInfoCode(), e.getInfoCode());
  EXPECT_EQ(back.getTime(), kMorning);
  EXPECT_FALSE(back.mustFlushAfterWritingEntry());

  CStructuredInfoLogEntry unset(u"X", CTime(), false);
  EXPECT_EQ(unset.toString(), "xxxx-xx-xxTxx:xx:xx,I,X");
  EXPECT_FALSE(CStructuredInfoLogEntry(unset.toString(), false).getTime().isValid());
}

TEST(StructuredInfoLogEntry, LineBreaksAreDroppedAndLogged) {
  // The capture has to exist before the entry is built and written, or the message would be
  // missed. Three break characters give a single record.
  basq::P<basq::CLogCapture> log(new basq::CLogCapture());
  CStructuredInfoLogEntry e(u"one\r\ntwo\n", kMorning, false);
  EXPECT_EQ(e.toString(), "2024-03-07T09:05:00,I,onetwo");
  ASSERT_EQ(log->records().size(), 1u);
  EXPECT_TRUE(log->contains("INTERNAL ERROR: found line break in structured log entry string generation. "
                            "Removing line breaks and continuing. (entryString: '",
                            basq::LogError));
}

TEST(StructuredInfoLogEntry, RefusesOtherLines) {
  EXPECT_EQ(errorMessage([] { CStructuredInfoLogEntry(u"2024-03-07T09:05:00,E,_,_,{}", false); }),
            "Unexpected structured log entry type (expected I)");
  EXPECT_EQ(errorMessage([] { CStructuredInfoLogEntry(u"2024-03-07T09:05:00", false); }),
            "Unexpected structured log entry type (expected I)");
  // The type is right here, so only the time can be the reason for the refusal.
  EXPECT_EQ(errorMessage([] { CStructuredInfoLogEntry(u"not a time,I,STARTED", false); }),
            "Invalid time stamp format.");
}

}  // namespace
