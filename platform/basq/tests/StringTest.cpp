/*
 * Pins down how the string class and its free functions convert, compare, search, parse and escape
 * text, mostly with tables of inputs and expected results. Text is held as UTF-16 code units, so
 * sizes, offsets and ordering count units, not characters. Malformed input has a fixed outcome in
 * each family: decoders put in U+FFFD, strict parsers throw CParseError, lax ones return 0, and
 * unescaping leaves it as it is. The Base64 tests take their expected text from outside tools, so
 * base64 and python3 must be installed where they run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <limits>
#include <vector>

#include "basq/Base64.h"
#include "basq/Error.h"
#include "basq/String.h"
#include "strxtest/RunTool.h"
#include "strxtest/TempDir.h"

using namespace basq;

namespace {

// Takes raw code units, so a test can build text that no UTF-8 literal can give, such as a lone
// surrogate.
String units(std::initializer_list<char16_t> u) { return String(std::u16string(u)); }

}  // namespace

TEST(String, Utf8RoundTrip) {
  String s = "h\xC3\xA9llo \xF0\x9F\x98\x80";
  EXPECT_EQ(s.size(), 8u);  // the emoji takes two units
  EXPECT_EQ(s.toUTF8(), "h\xC3\xA9llo \xF0\x9F\x98\x80");
}

TEST(String, InvalidUTF8DecodesToReplacementCharacters) {
  struct Case {
    const char* name;
    std::string utf8;
    std::u16string want;
  };
  // A malformed sequence gives one U+FFFD as a whole, not one for each byte: the four bytes F4 90
  // 80 80 become a single one. A byte that cannot continue the sequence, like the 'A' after E2 82,
  // is kept as text. The first literal is split in two because 'b' would otherwise be read as a
  // further hex digit of the escape.
  const Case cases[] = {
      {"stray continuation", "a\x80" "b", u"a\uFFFDb"},
      {"truncated three-byte", "\xE2\x82" "A", u"\uFFFDA"},
      {"overlong slash", "\xC0\xAF", u"\uFFFD"},
      {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD"},
      {"past U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD"},
      {"lead byte at the end", "x\xF0", u"x\uFFFD"},
      {"four-byte max", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
      {"embedded nul", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(String::fromUTF8(c.utf8).u16(), c.want) << c.name;
  // A lone surrogate has no UTF-8 form.
  EXPECT_EQ(units({u'a', 0xD800}).toUTF8(), "a\xEF\xBF\xBD");
}

// A text compared with a literal equals it exactly where the literal's
// decoded text would.
TEST(String, EqualsALiteralAsItsDecodedText) {
  struct Case {
    std::u16string text;
    const char* literal;
  };
  // Prefixes are tried both ways round, so a compare that stops at the end of the shorter text
  // fails. In the last case the literal ends at its nul while the text goes on behind it, so the
  // two differ.
  const Case cases[] = {
      {u"md4", "md4"},       {u"md4", "md4-sha1"}, {u"md4-sha1", "md4"}, {u"", ""},
      {u"", "a"},            {u"a", ""},           {u"mD4", "md4"},      {u"h\u00e9", "h\xC3\xA9"},
      {u"h\u00e9", "he"},    {u"a\uFFFD", "a\x80"}, {u"b\uFFFD", "a\x80"}, {std::u16string(u"a\0b", 3), "a"},
  };
  for (const Case& c : cases) {
    const String text = String(c.text);
    // The expected answer comes from decoding the literal first, so the direct comparison has to
    // treat malformed bytes in the same way.
    EXPECT_EQ(text == c.literal, text == String::fromUTF8(c.literal)) << String(c.text).toUTF8() << " / " << c.literal;
  }
  // A null literal counts as empty text.
  EXPECT_TRUE(String() == static_cast<const char*>(nullptr));
  EXPECT_FALSE(String("x") == static_cast<const char*>(nullptr));
}

TEST(String, NarrowCodePages) {
  struct Case {
    std::string bytes;
    int codePage;
    std::u16string want;
  };
  // Code page 0 reads as UTF-8, just as 65001 does, so a lone E4 is malformed there but is a
  // letter in 28591. In 1252 the byte 80 is the euro sign and 81 has no character, while 28591
  // maps 80 to the code point of the same number.
  const Case cases[] = {
      {"K\xC3\xA4se", 0, u"K\u00E4se"},
      {"K\xC3\xA4se", 65001, u"K\u00E4se"},
      {"K\xE4se", 0, u"K\uFFFDse"},
      {"K\xE4se", 28591, u"K\u00E4se"},
      {"\x80\x81\x9F\xA0", 1252, u"\u20AC\uFFFD\u0178\u00A0"},
      {"\x80", 28591, u"\u0080"},
  };
  for (const auto& c : cases) EXPECT_EQ(String::fromCP(c.bytes, c.codePage).u16(), c.want) << c.codePage;
}

TEST(String, OrdinalOrderIsByUTF16CodeUnits) {
  // U+10000 (D800 DC00) against U+E000 and U+FFFF: code-point order puts it
  // last, code-unit order first.
  const String astral = String::fromCodePoint(0x10000);
  for (char16_t bmp : {char16_t(0xE000), char16_t(0xFFFF), char16_t(0xFF21)}) {
    const String b = units({bmp});
    EXPECT_LT(astral.compare(b), 0);
    EXPECT_TRUE(astral < b);
    EXPECT_GT(b.compare(astral), 0);
  }
  // U+D7FF is the last unit below the surrogates, so it still sorts before the pair that starts
  // with D800.
  EXPECT_LT(String(u"\uD7FF"), astral);
  std::vector<String> v = {units({0xFFFD}), String("b"), astral, String("B"), String()};
  std::sort(v.begin(), v.end());
  // The pair's first unit, D800, puts it before U+FFFD, though its code point is the larger one.
  EXPECT_EQ(v, (std::vector<String>{String(), String("B"), String("b"), astral, units({0xFFFD})}));
  EXPECT_EQ(String("abc").compare("abd"), -1);
  EXPECT_EQ(String("ab").compare("abc") < 0, true);
}

TEST(String, CompareFindsTheFirstDifferenceAtAnyOffset) {
  // 0x0100 against 0x00FF: the larger unit has the smaller first byte in
  // memory, so a byte compare would get this wrong.
  for (size_t len = 1; len <= 11; ++len)
    for (size_t at = 0; at < len; ++at) {
      // Lengths up to 11 with the difference at every index also cover a compare that takes
      // several units at a time and then a rest.
      String a(len, u'q'), b(len, u'q');
      a[at] = 0x0100;
      b[at] = 0x00FF;
      EXPECT_GT(a.compare(b), 0) << len << " " << at;
      EXPECT_LT(b.compare(a), 0) << len << " " << at;
      EXPECT_EQ(a.compare(a), 0);
      // A text that is a proper prefix sorts first, the empty one at index 0 included.
      EXPECT_LT(a.substr(0, at).compare(a), 0);
    }
}

TEST(String, CaseMappingIgnoresTheLocale) {
  // In the "C" locale the C library's own case functions cannot be relied on beyond ASCII, so the
  // mappings below must come from elsewhere.
  std::setlocale(LC_ALL, "C");
  struct Case {
    const char16_t* in;
    const char16_t* lower;
    const char16_t* upper;
  };
  // Mapping never changes the length: a character whose other case needs more than one unit stays
  // as it is, as sharp s does in upper case.
  const Case cases[] = {
      {u"Hello", u"hello", u"HELLO"},
      {u"\u00C4\u00D6\u00DC\u00E4", u"\u00E4\u00F6\u00FC\u00E4", u"\u00C4\u00D6\u00DC\u00C4"},
      {u"\u0130i", u"\u0130i", u"\u0130I"},  // dotted capital I lowers to two units: kept
      {u"\u03A3\u03C3", u"\u03C3\u03C3", u"\u03A3\u03A3"},
      {u"\u0416\u0436", u"\u0436\u0436", u"\u0416\u0416"},
      {u"\u00DF", u"\u00DF", u"\u00DF"},  // no one-to-one upper form
      {u"123-_", u"123-_", u"123-_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(String(c.in).toLower(), String(c.lower)) << String(c.in).toUTF8();
    EXPECT_EQ(String(c.in).toUpper(), String(c.upper)) << String(c.in).toUTF8();
  }
  EXPECT_TRUE(String(u"STRA\u00C4E").equalsNoCase(String(u"stra\u00E4e")));
  // The match is "cAB" at index 2, which begins in the lower-case half and ends in the upper-case
  // one.
  EXPECT_EQ(String("abcABC").findNoCase("cab"), 2u);
  EXPECT_TRUE(String("File.TXT").endsWithNoCase(".txt"));
  EXPECT_TRUE(String("File.TXT").startsWithNoCase("fi"));
}

TEST(String, TrimSearchSplitReplace) {
  // The no-break space and the ideographic space count as blanks too; the blank between x and y
  // stays.
  EXPECT_EQ(String(u" \t\u00A0x y\u3000\r\n").trim(), "x y");
  EXPECT_EQ(String("  a ").trimLeft(), "a ");
  EXPECT_EQ(String("  a ").trimRight(), "  a");
  EXPECT_EQ(String(" \t ").trim(), "");
  struct SplitCase {
    const char* text;
    char16_t sep;
    bool skipEmpty;
    std::vector<String> want;
  };
  // Keeping empty fields gives one field more than there are separators, so an empty text gives
  // one empty field. Skipping them can leave no field at all.
  const SplitCase splits[] = {
      {"a,b,,c", u',', false, {"a", "b", "", "c"}},
      {"a,b,,c", u',', true, {"a", "b", "c"}},
      {"", u',', false, {""}},
      {"", u',', true, {}},
      {",", u',', false, {"", ""}},
      {"abc", u',', false, {"abc"}},
  };
  for (const auto& c : splits) EXPECT_EQ(String(c.text).split(c.sep, c.skipEmpty), c.want) << c.text;
  EXPECT_EQ(String("a::b::").split(String("::")), (std::vector<String>{"a", "b", ""}));
  EXPECT_EQ(String::join({"a", "b", "c"}, ", "), "a, b, c");
  String r = "aXbXc";
  EXPECT_EQ(r.replace("X", "--"), 2u);
  EXPECT_EQ(r, "a--b--c");
  // Each of the three letters is replaced once; searching the inserted text again would never end.
  EXPECT_EQ(String("aaa").replaced("a", "aa"), "aaaaaa");
  String once = "xx";
  // With false as the last argument only the first occurrence is replaced.
  EXPECT_EQ(once.replace("x", "y", false), 1u);
  EXPECT_EQ(once, "yx");
  // Left to right, never inside what was put in; a text of many occurrences
  // in time linear in its length.
  EXPECT_EQ(String("aaaaa").replaced("aa", "b"), "bba");
  EXPECT_EQ(String("abcb").replaced("b", ""), "ac");
  String none = "xyz";
  EXPECT_EQ(none.replace("q", "r"), 0u);
  EXPECT_EQ(none, "xyz");
  // The replacement is one unit longer than what it replaces, so 800000 units grow to 1000000.
  // Moving the tail at every match would make this quadratic.
  String many;
  for (int i = 0; i < 200000; ++i) many += u"$N$ ";
  EXPECT_EQ(many.replace("$N$", "name"), 200000u);
  EXPECT_EQ(many.length(), 200000u * 5);
  EXPECT_EQ(many.left(10), "name name ");
  // A start past the end gives an empty text, where std::string's substr would throw.
  EXPECT_EQ(String("abc").substr(5), "");
  EXPECT_EQ(String("abc").substr(1, 99), "bc");
  EXPECT_EQ(String("abc").right(5), "abc");
  EXPECT_EQ(String("a/b/c").beforeLast(u'/'), "a/b");
  EXPECT_EQ(String("a/b/c").afterFirst(u'/'), "b/c");
  // Without the separator both calls return the whole text, so a caller cannot tell from the
  // result whether it was there.
  EXPECT_EQ(String("abc").beforeFirst(u'/'), "abc");
  EXPECT_EQ(String("abc").afterLast(u'/'), "abc");
}

TEST(String, IntegerParsers) {
  struct Case {
    const char* text;
    bool ok;
    int64_t value;
  };
  // The whole text must be digits with at most a leading minus; blanks, a plus and digits of other
  // scripts are refused. The lowest value has a magnitude one above INT64_MAX, so it cannot be
  // parsed as a positive number and then negated.
  const Case cases64[] = {
      {"0", true, 0},
      {"-0", true, 0},
      {"42", true, 42},
      {"-42", true, -42},
      {"007", true, 7},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"", false, 0},
      {"-", false, 0},
      {"+1", false, 0},
      {" 1", false, 0},
      {"1 ", false, 0},
      {"1e3", false, 0},
      {"0x10", false, 0},
      {"\xD9\xA1", false, 0},  // Arabic-Indic digit one
  };
  for (const auto& c : cases64) {
    SCOPED_TRACE(c.text);
    if (c.ok) {
      EXPECT_EQ(parseInt64(c.text), c.value);
    } else {
      EXPECT_THROW(parseInt64(c.text), CParseError);
      // The lax form answers 0 for bad text, the same as for a valid "0".
      EXPECT_EQ(parseInt64(c.text, true), 0);
    }
  }
  EXPECT_EQ(parseInt("2147483647"), INT32_MAX);
  EXPECT_EQ(parseInt("-2147483648"), INT32_MIN);
  EXPECT_THROW(parseInt("2147483648"), CParseError);
  EXPECT_EQ(parseInt("2147483648", true), 0);
}

TEST(String, HexParsersAndText) {
  struct Case {
    const char* text;
    bool ok;
    int64_t value;
  };
  // The digits are taken as a 64-bit pattern, so sixteen f's give -1 and a seventeenth digit that
  // matters is refused. A sign is refused, and the 0x prefix needs a digit after it.
  const Case cases[] = {
      {"0", true, 0},
      {"ff", true, 255},
      {"FF", true, 255},
      {"0xAbC", true, 0xABC},
      {"7fffffffffffffff", true, INT64_MAX},
      {"ffffffffffffffff", true, -1},
      {"10000000000000000", false, 0},
      {"", false, 0},
      {"0x", false, 0},
      {"g", false, 0},
      {"-1", false, 0},
      {" a", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.ok) {
      EXPECT_EQ(parseHexInt64(c.text, false), c.value);
    } else {
      EXPECT_THROW(parseHexInt64(c.text, false), CParseError);
      EXPECT_EQ(parseHexInt64(c.text, true), 0);
    }
  }
  // Here the pattern is 32 bits wide: eight f's give -1, and one digit more does not fit.
  EXPECT_EQ(parseHexInt("ffffffff"), -1);
  EXPECT_THROW(parseHexInt("100000000"), CParseError);

  EXPECT_EQ(toHexString(int64_t(0)), "0");
  EXPECT_EQ(toHexString(int64_t(255)), "ff");
  EXPECT_EQ(toHexString(int32_t(0x1A2B)), "1a2b");
  EXPECT_EQ(toHexString(uint64_t(UINT64_MAX)), "ffffffffffffffff");
  EXPECT_EQ(toHexString(int64_t(INT64_MAX)), "7fffffffffffffff");
  // Identifier texts round-trip through the parser.
  for (int64_t v : {int64_t(1), int64_t(0xDEADBEEF), INT64_MAX})
    EXPECT_EQ(parseHexInt64(toHexString(v), false), v);

  const unsigned char bytes[] = {0x00, 0x7F, 0xAB, 0xFF};
  // Every byte gives two digits, so the leading 00 stays, unlike in toHexString.
  EXPECT_EQ(hexEncode(bytes, 4), "007fabff");
  EXPECT_EQ(hexEncode(bytes, 4, true), "007FABFF");
  EXPECT_EQ(hexDecode("007FabFF"), (std::vector<uint8_t>{0x00, 0x7F, 0xAB, 0xFF}));
  EXPECT_TRUE(hexDecode("").empty());
  // An odd number of digits leaves half a byte and is refused, not padded.
  EXPECT_THROW(hexDecode("abc"), CParseError);
  EXPECT_THROW(hexDecode("zz"), CParseError);
  // The lax single-digit form reports a bad character as -1, which no digit can give.
  EXPECT_EQ(hexDecodeCharLax(u'G'), -1);
}

TEST(String, BoolAndDoubleParsers) {
  for (const char* t : {"true", "TRUE", "1", "yes", "Yes"}) EXPECT_TRUE(parseBool(t)) << t;
  for (const char* f : {"false", "False", "0", "no", "NO"}) EXPECT_FALSE(parseBool(f)) << f;
  // The set of words is closed: "y" and "on" are errors, not false.
  for (const char* bad : {"", "2", "y", "on", " true"}) EXPECT_THROW(parseBool(bad), CParseError) << bad;

  struct Case {
    const char* text;
    double value;
  };
  const Case good[] = {{"0", 0}, {"1.5", 1.5}, {"-2.25", -2.25}, {"+3", 3}, {".5", 0.5}, {"5.", 5}, {"1e3", 1000}, {"2.5E-1", 0.25}};
  for (const auto& c : good) EXPECT_DOUBLE_EQ(parseSimpleDouble(c.text), c.value) << c.text;
  // strtod alone would accept "inf", "nan", the hex form and the leading blank, and would stop
  // quietly at the comma, so the syntax needs a check of its own.
  for (const char* bad : {"", ".", "-", "1,5", "inf", "nan", "0x1p3", " 1", "1 ", "1e", "e3", "1.2.3"})
    EXPECT_THROW(parseSimpleDouble(bad), CParseError) << bad;
  // A locale with a decimal comma does not change the reading.
  if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8")) {
    // A parser that follows the locale would stop at the point and give 1. Where the locale is not
    // installed, this check is left out.
    EXPECT_DOUBLE_EQ(parseSimpleDouble("1.5"), 1.5);
    // The locale belongs to the whole process, so later tests would inherit the comma.
    std::setlocale(LC_NUMERIC, "C");
  }
}

TEST(String, Escapes) {
  struct Case {
    const char* in;
    const char* xml;
    const char* html;
  };
  // Only the apostrophe differs between the two forms. Text that is already escaped is escaped
  // again, so escaping twice changes the result.
  const Case cases[] = {
      {"a<b>&\"c'", "a&lt;b&gt;&amp;&quot;c&apos;", "a&lt;b&gt;&amp;&quot;c&#39;"},
      {"plain", "plain", "plain"},
      {"&amp;", "&amp;amp;", "&amp;amp;"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(xmlEscape(c.in), c.xml) << c.in;
    EXPECT_EQ(htmlEscape(c.in), c.html) << c.in;
  }
  struct UriCase {
    const char* in;
    const char* keep;
    const char* out;
  };
  // Escaping works on the UTF-8 bytes, so the emoji gives four escapes. The second argument names
  // further characters to leave alone, as the slash in the fourth case.
  const UriCase uris[] = {
      {"a b", "", "a%20b"},
      {"A-z_0.9~", "", "A-z_0.9~"},
      {"a/b?c=d", "", "a%2Fb%3Fc%3Dd"},
      {"a/b?c=d", "/", "a/b%3Fc%3Dd"},
      {"K\xC3\xA4se", "", "K%C3%A4se"},
      {"\xF0\x9F\x98\x80", "", "%F0%9F%98%80"},
      {"100%", "", "100%25"},
  };
  for (const auto& c : uris) {
    EXPECT_EQ(uriEscape(c.in, c.keep), c.out) << c.in;
    EXPECT_EQ(uriUnescape(c.out), c.in) << c.out;
  }
  EXPECT_EQ(uriUnescape("%zz%4"), "%zz%4");  // malformed escapes stay as they are
  EXPECT_EQ(uriUnescape("%41"), "A");
}

TEST(String, SubstituteAndHumanReadableSizes) {
  EXPECT_EQ(substitute("%1 of %2", "3", "7"), "3 of 7");
  EXPECT_EQ(substitute("%2%1", "a", "b"), "ba");
  EXPECT_EQ(substitute("100%% %1", "done"), "100% done");
  EXPECT_EQ(substitute("%3|%1", "a"), "|a");  // a missing argument is empty
  EXPECT_EQ(substitute("50%", "x"), "50%");
  // The text is filled in a single pass, so a "%2" that arrives as an argument stays literal.
  EXPECT_EQ(substitute("%1", String("%2")), "%2");  // arguments are not expanded again

  struct Case {
    int64_t size;
    int decimals, unit, base;
    const char* want;
  };
  // A unit of -1 picks the largest that fits, while 0 forces bytes and 1 forces KB. Bytes are
  // shown without decimals whatever was asked for, and PB is the last unit, so larger sizes just
  // get larger numbers.
  const Case cases[] = {
      {0, 1, -1, 1024, "0 bytes"},
      {1023, 1, -1, 1024, "1023 bytes"},
      {1024, 1, -1, 1024, "1.0 KB"},
      {1536, 1, -1, 1024, "1.5 KB"},
      {20 * 1024 * 1024, 1, -1, 1024, "20.0 MB"},
      {1000000, 2, -1, 1000, "1.00 MB"},
      {5 * 1024, 0, 0, 1024, "5120 bytes"},
      {1024 * 1024, 3, 1, 1024, "1024.000 KB"},
      {int64_t(3) << 50, 1, -1, 1024, "3.0 PB"},
      {int64_t(5000) << 50, 0, -1, 1024, "5000 PB"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(getHumanReadableFileSize(c.size, c.decimals, c.unit, c.base), c.want) << c.size;
}

TEST(StandardBase64, AgreesWithTheBase64Tool) {
  // Every padding case, and every byte value.
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // The short texts cover all three remainders of a length divided by 3. The 256 bytes encode to
  // 344 characters, long enough for the tool to wrap them without -w0.
  for (const std::string& bytes : {std::string(), std::string("f"), std::string("fo"), std::string("foo"),
                                   std::string("foob"), all}) {
    strxtest::TempDir dir;
    strxtest::writeFile(dir.file("in"), bytes);
    EXPECT_EQ(basq::standardBase64Encode(bytes.data(), bytes.size()).toUTF8(),
              strxtest::mustRunTool("base64 -w0 " + dir.file("in")));
  }
}

TEST(Base64Codec, UrlSafeFormAgreesWithPythonAndReadsBack) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  const basq::CBase64Codec urlSafe(u'-', u'_', u' ', -1, false, false);
  const basq::CBase64Codec padded(u'-', u'_', u'=');
  // The bytes FB FF encode to "-_8=", which uses both characters that differ from the standard
  // alphabet.
  for (const std::string& bytes : {std::string(), std::string("f"), std::string("fo"), std::string("foo"),
                                   std::string("\xfb\xff"), all}) {
    strxtest::TempDir dir;
    strxtest::writeFile(dir.file("in"), bytes);
    const std::string python = strxtest::mustRunTool(
        "python3 -c 'import base64,sys; print(base64.urlsafe_b64encode(open(sys.argv[1],\"rb\").read()).decode(), "
        "end=\"\")' " +
        dir.file("in"));
    EXPECT_EQ(padded.encode(bytes).toUTF8(), python);
    std::string unpadded = python;
    while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
    EXPECT_EQ(urlSafe.encode(bytes).toUTF8(), unpadded) << "a blank pads nothing";
    EXPECT_EQ(urlSafe.decode(basq::String(unpadded)), bytes);
    EXPECT_EQ(urlSafe.decode(basq::String(python)), bytes) << "padding is accepted";
  }
  // One character left over after the groups of four holds six bits, less than a byte, so "a" and
  // "abcde" are refused. The plus and the slash are not in this alphabet.
  for (const char* bad : {"a", "ab+c", "ab/c", "abcde"}) EXPECT_THROW(urlSafe.decode(bad), basq::CParseError) << bad;
}
