/*
 * Pins down the text that log entries are written as and read back from, first the small pieces
 * and then what is built from them. An error is a domain, a code and a map; the map's values are
 * quoted strings; a cause is another error's text inside such a value. A change to the escaping
 * therefore shows in the map, error and line tests too. Parsers move the tokenizer they are given,
 * so several tests also check what is left in it.
 */
#include <gtest/gtest.h>

#include "ReportTestSupport.h"

#include <typeinfo>

#include "basq/Error.h"
#include "strx/StructuredErrorLogEntry.h"
#include "strx/StructuredLogEntry.h"
#include "strx/StructuredLogEntryTokenizer.h"

using basq::CError;
using basq::CProps;
using basq::CTime;
using basq::CTimeSpan;
using basq::String;
using strx::CStructuredErrorLogEntry;
using strx::CStructuredLogEntry;
using strx::CStructuredLogEntryTokenizer;
using Map = std::map<String, String>;

namespace {

using reportstest::kMorning;

// The copy handed back is a plain CError even if a derived one was thrown. When nothing is thrown
// the test is marked failed but goes on with a default error.
CError thrown(const std::function<void()>& f) {
  try {
    f();
  } catch (const CError& e) {
    return e;
  }
  ADD_FAILURE() << "no error thrown";
  return CError();
}

TEST(StructuredLogValues, PreciseTimeStamps) {
  EXPECT_EQ(CStructuredLogEntry::getPreciseTimeStampString(kMorning + CTimeSpan::fromMicros(250007)),
            "2024-03-07T09:05:00.250007");
  EXPECT_EQ(CStructuredLogEntry::getPreciseTimeStampString(kMorning), "2024-03-07T09:05:00.000000");
  // An invalid time has a placeholder as wide as a real stamp, 26 characters, and reading it back
  // gives an invalid time instead of an error.
  EXPECT_EQ(CStructuredLogEntry::getPreciseTimeStampString(CTime()), "xxxx-xx-xxTxx:xx:xx.xxxxxx");
  EXPECT_FALSE(CStructuredLogEntry::getPreciseTimeStampFromString("xxxx-xx-xxTxx:xx:xx.xxxxxx").isValid());
  EXPECT_EQ(CStructuredLogEntry::getPreciseTimeStampFromString("2024-03-07T09:05:00.250007"),
            kMorning + CTimeSpan::fromMicros(250007));
  // Fewer digits count microseconds, not a fraction of the second.
  EXPECT_EQ(CStructuredLogEntry::getPreciseTimeStampFromString("2024-03-07T09:05:00.5"),
            kMorning + CTimeSpan::fromMicros(5));
  // The dot and at least one digit are required, even after the placeholder.
  for (const char* bad : {"2024-03-07T09:05:00", "xxxx-xx-xxTxx:xx:xx", "2024-03-07T09:05:00.", ""}) {
    CError e = thrown([&] { CStructuredLogEntry::getPreciseTimeStampFromString(bad); });
    EXPECT_EQ(e.getMessage(), "Invalid precise time stamp format.") << bad;
    EXPECT_EQ(e.getCode(), -1);
  }
}

TEST(StructuredLogValues, EveryEscape) {
  // The quoted form escapes the quote and leaves the comma; the plain form does the reverse and
  // writes the comma as \;, so the first comma met ends the field.
  const String text(u"a\\b\"c\nd\re,f\\x");
  EXPECT_EQ(CStructuredLogEntry::quoteString(text), String(uR"("a\\b\"c\nd\re,f\\x")"));
  EXPECT_EQ(CStructuredLogEntry::escapeNonQuotedString(text), String(uR"(a\\b"c\nd\re\;f\\x)"));
  EXPECT_EQ(CStructuredLogEntry::quoteString(u""), "\"\"");

  // The tail shows where each parser stops: after the closing quote, with the comma still unread,
  // or past the comma, which the second parser consumes.
  CStructuredLogEntryTokenizer quoted(CStructuredLogEntry::quoteString(text) + u",next");
  EXPECT_EQ(CStructuredLogEntry::parseQuotedString(quoted), text);
  EXPECT_EQ(quoted.getStringUntilEOS_NoUnescaping(), ",next");
  CStructuredLogEntryTokenizer plain(CStructuredLogEntry::escapeNonQuotedString(text) + u",next");
  EXPECT_EQ(CStructuredLogEntry::parseCommaSeparatedString(plain, true), text);
  EXPECT_EQ(plain.getStringUntilEOS_NoUnescaping(), "next");

  // A backslash before any other character keeps both.
  CStructuredLogEntryTokenizer unknown(uR"("\x")");
  EXPECT_EQ(CStructuredLogEntry::parseQuotedString(unknown), String(uR"(\x)"));
}

TEST(StructuredLogValues, UnterminatedQuotedString) {
  CStructuredLogEntryTokenizer t(u"\"abc");
  CError e = thrown([&] { CStructuredLogEntry::parseQuotedString(t); });
  EXPECT_EQ(e.getMessage(), "Unexpected end of string.");
  EXPECT_EQ(e.getProp("action"), "CStructuredLogEntryTokenizer::getStringUntilOneOf_WithUnescaping");
  EXPECT_EQ(e.getProp("entry"), "\"abc");
  // The opening quote and three letters were consumed, so position 4 is the end of the entry.
  EXPECT_EQ(e.getProp("pos"), "4");
  EXPECT_EQ(e.getProp("endChars"), "\"");
  CStructuredLogEntryTokenizer noQuote(u"abc");
  EXPECT_EQ(thrown([&] { CStructuredLogEntry::parseQuotedString(noQuote); }).getMessage(), "Unexpected character.");
}

TEST(StructuredLogValues, Maps) {
  EXPECT_EQ(CStructuredLogEntry::mapToString(Map()), "{}");
  // std::map hands out its keys in order, so the text doesn't depend on how the map was filled:
  // the hyphen sorts before the letters.
  EXPECT_EQ(CStructuredLogEntry::mapToString(Map{{u"b", u"2"}, {u"a", u"x\"y"}, {u"-z-", u""}}),
            String(uR"({"-z-":"","a":"x\"y","b":"2"})"));

  struct Case {
    const char16_t* text;
    Map map;
    const char16_t* rest;
  };
  // Of two equal keys the later wins, so k ends as 2. Commas and colons inside quotes are data,
  // and an empty key is allowed.
  const Case cases[] = {
      {u"{}", {}, u""},
      {u"{},x", {}, u",x"},
      {uR"({"k":"1","k":"2"})", {{u"k", u"2"}}, u""},
      {uR"({"a,b":"c:d","":""}tail)", {{u"a,b", u"c:d"}, {u"", u""}}, u"tail"},
  };
  for (const auto& c : cases) {
    CStructuredLogEntryTokenizer t(c.text);
    EXPECT_EQ(CStructuredLogEntry::parseMap(t), c.map) << String(c.text).toUTF8();
    EXPECT_EQ(t.getStringUntilEOS_NoUnescaping(), String(c.rest));
  }
  // Input that ends after the brace, a key or a value, a wrong separator, and a missing opening
  // brace. The check after the loop fixes which message a lone brace gives.
  for (const char16_t* bad : {u"{", u"{\"a\"", u"{\"a\":\"b\"", u"{\"a\":\"b\";}", u"x"}) {
    CStructuredLogEntryTokenizer t(bad);
    String message = thrown([&] { CStructuredLogEntry::parseMap(t); }).getMessage();
    EXPECT_TRUE(message == "Unexpected end of string." || message == "Unexpected character.")
        << String(bad).toUTF8() << ": " << message.toUTF8();
  }
  CStructuredLogEntryTokenizer open(u"{");
  EXPECT_EQ(thrown([&] { CStructuredLogEntry::parseMap(open); }).getMessage(), "Unexpected end of string.");
}

TEST(StructuredLogErrorString, NoErrorAndTheParserError) {
  // No error has a text of its own, and reading it gives null, not an empty error.
  EXPECT_EQ(CStructuredErrorLogEntry::getErrorString(nullptr), "_,_,{}");
  EXPECT_FALSE(CStructuredErrorLogEntry::parseError(String(u"_,_,{}")));
  CError unexpectedType("Unexpected type");
  EXPECT_EQ(CStructuredErrorLogEntry::getErrorString(&unexpectedType), String(uR"(,-1,{"-msg-":"Unexpected type"})"));
  CError commaDomain("m", "do,main", 7);
  EXPECT_EQ(CStructuredErrorLogEntry::getErrorString(&commaDomain), String(uR"(do\;main,7,{"-msg-":"m"})"));
  EXPECT_EQ(CStructuredErrorLogEntry::parseError(String(uR"(do\;main,7,{"-msg-":"m"})"))->getDomain(), "do,main");
}

TEST(StructuredLogErrorString, ThreeLevelCauseChain) {
  CError disk("disk gone", "io", 3);
  CError open(u"can't \"open\"", "filesystem", 1, CProps{{"path", u"C:\\x"}}, &disk);
  CError top("backup failed", "basqbck", 20, CProps{{"severity", "error"}}, &open);
  // Each level quotes the whole text of its cause, so escapes pile up: a quote around the
  // innermost message key is bare in its own text, has one backslash a level up and three at the
  // top. The path's single backslash becomes two, then four.
  const String expected(
      uR"(basqbck,20,{"-cause-":"filesystem,1,{\"-cause-\":\"io,3,{\\\"-msg-\\\":\\\"disk gone\\\"}\",)"
      uR"(\"-msg-\":\"can't \\\"open\\\"\",\"path\":\"C:\\\\x\"}","-msg-":"backup failed","severity":"error"})");
  EXPECT_EQ(CStructuredErrorLogEntry::getErrorString(&top), expected);

  basq::PC<CError> back = CStructuredErrorLogEntry::parseError(expected);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->getMessage(), "backup failed");
  EXPECT_EQ(back->getDomain(), "basqbck");
  EXPECT_EQ(back->getCode(), 20);
  // The cause and message travel in the map under -cause- and -msg- but are taken out again, so
  // they aren't properties here.
  EXPECT_EQ(back->getProps(), (CProps{{"severity", "error"}}));
  basq::PC<CError> second = back->getCause();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->getMessage(), u"can't \"open\"");
  EXPECT_EQ(second->getProps(), (CProps{{"path", u"C:\\x"}}));
  basq::PC<CError> third = second->getCause();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->getDomain(), "io");
  EXPECT_EQ(third->getCode(), 3);
  EXPECT_EQ(third->getMessage(), "disk gone");
  EXPECT_FALSE(third->getCause());
}

TEST(StructuredLogErrorString, DerivedErrorReadsBackAsPlainError) {
  basq::CInvalidArgError derived("Here::there", "bad value", CProps{{"z", "1"}});
  basq::PC<CError> back = CStructuredErrorLogEntry::parseError(CStructuredErrorLogEntry::getErrorString(&derived));
  ASSERT_TRUE(back);
  // The text carries domain, code and map but no class, so the derived type is lost.
  EXPECT_EQ(typeid(*back), typeid(CError));
  EXPECT_EQ(back->getMessage(), derived.getMessage());
  EXPECT_EQ(back->getDomain(), derived.getDomain());
  EXPECT_EQ(back->getCode(), derived.getCode());
  for (const auto& [key, value] : derived.getProps()) EXPECT_EQ(back->getProp(key), value) << key.toUTF8();
  EXPECT_EQ(back->getProps().size(), derived.getProps().size());
}

TEST(StructuredErrorLogEntry, LineRoundTripAndSeverity) {
  CError error("Could not read", "io", 2, CProps{{"uri", "file:///c:/a,b"}});
  CStructuredErrorLogEntry entry(error, kMorning, false);
  entry.setSeverity("warning");
  EXPECT_EQ(entry.getSeverity(), "warning");
  const String line = entry.toString();
  // The severity set on the entry becomes a property in the error's map. The comma in the uri
  // needs no escape inside quotes.
  EXPECT_EQ(line, String(uR"(2024-03-07T09:05:00,E,io,2,{"-msg-":"Could not read","severity":"warning","uri":"file:///c:/a,b"})"));
  CStructuredErrorLogEntry back(line, true);
  EXPECT_EQ(back.getTime(), kMorning);
  EXPECT_EQ(back.CStructuredLogEntry::getTypeChar(), u'E');
  // The flush wish isn't part of the line: it was false for the first entry and is true here
  // because the constructor was told so.
  EXPECT_TRUE(back.mustFlushAfterWritingEntry());
  EXPECT_EQ(back.getError().getMessage(), "Could not read");
  EXPECT_EQ(back.getSeverity(), "warning");
  EXPECT_EQ(back.getError().getProp("uri"), "file:///c:/a,b");
}

TEST(StructuredErrorLogEntry, NoErrorFormIsRefused) {
  try {
    CStructuredErrorLogEntry(u"2024-03-07T09:05:00,E,_,_,{}", false);
    // Reached if the constructor accepts the line, which parseError would read as null.
    FAIL();
  } catch (const basq::CParseError& e) {
    EXPECT_EQ(e.getMessage(), "Invalid string for structured error log entry (error must not be NULL): "
                              "'2024-03-07T09:05:00,E,_,_,{}'.");
  }
  // The line constructor does not check the type.
  EXPECT_EQ(CStructuredErrorLogEntry(String(uR"(2024-03-07T09:05:00,Q,d,1,{})"), false).getError().getDomain(), "d");
}

}  // namespace
