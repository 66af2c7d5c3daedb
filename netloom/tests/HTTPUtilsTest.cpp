/*
 * Checks the HTTP text helpers: URL and form encoding, status lines, raw headers,
 * Content-Disposition, email addresses and HTTP dates. Tables of inputs pin down the edge cases,
 * while Python's standard library serves as a second opinion on encoding and dates. Those tests
 * pass their texts to a script as arguments and compare the list of strings it puts out, checking
 * the list's size before indexing into it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PythonCheck.h"
#include "basq/Error.h"
#include "netloom/HTTPUtils.h"

using basq::String;
using namespace netloom;
using netloomtest::pythonOut;
using netloomtest::runPython;

namespace {

// Shared by the tests that compare with Python. Covers characters of one to four UTF-8 bytes,
// control characters, characters with a meaning in URLs, and the empty text.
const std::vector<std::string> kTexts = {"a b/c~",     "\xC3\xA9",         "Az09-._~",      "\xE2\x82\xAC & = + % ?",
                                         "\xF0\x9F\x98\x80", "line\nfeed\r\t", "100%",          "a+b",
                                         "",           "#[]@!$'()*,;:"};

}  // namespace

TEST(URLEncoding, Examples) {
  // The flag decides how a space is written: '+' when true, "%20" when false. Hex digits come out
  // in lower case, and '/' is escaped in both forms.
  EXPECT_EQ(urlEscape("a b/c~", true), "a+b%2fc~");
  EXPECT_EQ(urlEscape("a b/c~", false), "a%20b%2fc~");
  EXPECT_EQ(urlEscape(String(u"\u00E9"), false), "%c3%a9");
  EXPECT_EQ(urlEscape("Az09-._~", false), "Az09-._~");
  EXPECT_EQ(urlUnescape("a+b%2Fc%2fd", true), "a b/c/d");
  EXPECT_EQ(urlUnescape("a+b%2Fc%2fd", false), "a+b/c/d");
  // A '%' without two hex digits after it is no escape and stays as it is, instead of causing an
  // error.
  for (const char* kept : {"100%", "%4", "%zz1", "%", "a%2"}) EXPECT_EQ(urlUnescape(kept, true), kept);
  EXPECT_EQ(urlUnescape("%C3%A9", false), String(u"\u00E9"));

  basq::TMap<String, String> m;
  EXPECT_EQ(encodeURLParams(m), "");
  // Set in the order b, a, but expected as a, b: the output follows the order of the map's keys,
  // not that of insertion.
  m.set("b", "2");
  m.set("a", "x y");
  EXPECT_EQ(encodeURLParams(m), "a=x+y&b=2");
}

TEST(URLEncoding, RoundTripsThroughPythonsUrllib) {
  std::vector<std::string> escaped;
  for (const auto& t : kTexts) {
    // Each text gives two entries, the '+' form at an even index and the "%20" form at the odd one
    // after it. The script picks its decoder by that parity, and the loop below reads 2 * i and 2
    // * i + 1.
    escaped.push_back(urlEscape(String(t), true).toUTF8());
    escaped.push_back(urlEscape(String(t), false).toUTF8());
  }
  // Python decodes what we wrote...
  std::vector<std::string> decoded =
      runPython(std::string(pythonOut()) + "from urllib.parse import unquote, unquote_plus\n"
                                           "for i, a in enumerate(sys.argv[1:]):\n"
                                           "    out(unquote_plus(a) if i % 2 == 0 else unquote(a))\n",
                escaped);
  ASSERT_EQ(decoded.size(), escaped.size());
  for (size_t i = 0; i < kTexts.size(); ++i) {
    EXPECT_EQ(decoded[2 * i], kTexts[i]);
    EXPECT_EQ(decoded[2 * i + 1], kTexts[i]);
  }
  // ... and we decode what Python wrote, with both kinds of hex digits.
  std::vector<std::string> quoted =
      runPython(std::string(pythonOut()) + "import re\nfrom urllib.parse import quote, quote_plus\n"
                                           "for a in sys.argv[1:]:\n"
                                           "    out(quote_plus(a, safe=''))\n"
                                           "    out(re.sub('%..', lambda m: m.group(0).lower(), quote(a, safe='')))\n",
                kTexts);
  ASSERT_EQ(quoted.size(), 2 * kTexts.size());
  for (size_t i = 0; i < kTexts.size(); ++i) {
    EXPECT_EQ(urlUnescape(String(quoted[2 * i]), true).toUTF8(), kTexts[i]);
    EXPECT_EQ(urlUnescape(String(quoted[2 * i + 1]), false).toUTF8(), kTexts[i]);
  }
}

TEST(URLEncoding, QueryStringsAgreeWithPython) {
  basq::TMap<String, String> params;
  for (size_t i = 0; i < kTexts.size(); ++i) {
    // The index in front keeps the keys distinct and never empty. The empty text at index 8
    // becomes key "8" with an empty value, which parse_qsl would drop without keep_blank_values.
    std::string key = std::to_string(i);
    key += kTexts[i];
    params.set(String(key), String(kTexts[i]));
  }
  String query = encodeURLParams(params);
  std::vector<std::string> parsed = runPython(std::string(pythonOut()) +
                                                  "from urllib.parse import parse_qsl\n"
                                                  "for k, v in parse_qsl(sys.argv[1], keep_blank_values=True):\n"
                                                  "    out(k)\n    out(v)\n",
                                              {query.toUTF8()});
  ASSERT_EQ(parsed.size(), 2 * params.size());
  size_t i = 0;
  // Compared by position, so the pairs must also have been written in the map's own order.
  for (const auto& [k, v] : params) {
    EXPECT_EQ(parsed[i++], k.toUTF8());
    EXPECT_EQ(parsed[i++], v.toUTF8());
  }

  // The other direction: the script pairs the six arguments into three entries, among them a value
  // that is itself "=" and one that is empty.
  std::vector<std::string> pyQuery = runPython(std::string(pythonOut()) +
                                                   "from urllib.parse import urlencode\n"
                                                   "a = sys.argv[1:]\n"
                                                   "out(urlencode(list(zip(a[0::2], a[1::2]))))\n",
                                               {"x y", "1&2", "\xC3\xA9", "=", "e", ""});
  ASSERT_EQ(pyQuery.size(), 1u);
  basq::TMap<String, String> back;
  decodeURLParams(String(pyQuery[0]), back);
  EXPECT_EQ(back.getOr("x y", "?"), "1&2");
  EXPECT_EQ(back.getOr(String(u"\u00E9"), "?"), "=");
  EXPECT_EQ(back.getOr("e", "?"), "");
}

TEST(URLEncoding, DecodeParamsEdgeCases) {
  // A name without '=' gets an empty value, the last of several equal names wins, and the first
  // '=' splits, so "a=b=c" gives "b=c". An empty piece before an '&' counts as an entry with an
  // empty name, but nothing after the last '&' adds none.
  struct Case {
    const char* text;
    std::vector<std::pair<const char*, const char*>> entries;
  } cases[] = {
      {"a=1&b=x%20y&c", {{"a", "1"}, {"b", "x y"}, {"c", ""}}},
      {"a=1&a=2", {{"a", "2"}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"&a=1", {{"", ""}, {"a", "1"}}},
      {"a=1&", {{"a", "1"}}},
      {"a=1&&b", {{"", ""}, {"a", "1"}, {"b", ""}}},
      {"", {}},
  };
  for (const auto& c : cases) {
    basq::TMap<String, String> m;
    decodeURLParams(c.text, m);
    ASSERT_EQ(m.size(), c.entries.size()) << c.text;
    for (const auto& [k, v] : c.entries) EXPECT_EQ(m.getOr(k, "?"), v) << c.text << " key " << k;
  }
  // Decoding adds to the map and does not clear it, so the old entry is still there beside the new
  // one.
  basq::TMap<String, String> kept;
  kept.set("z", "old");
  decodeURLParams("a=1", kept);
  EXPECT_EQ(kept.size(), 2u);
}

TEST(FormEncoding, SpacesArePlusAndPythonReadsTheBody) {
  EXPECT_EQ(formURLEncode("a b", false), "a+b");
  std::map<String, String> form{{"grant_type", "refresh_token"}, {"refresh token", "x/y+z=&"}, {"n", String(u"\u00FC")}};
  String body = formURLEncode(form, false);
  // The same fields given as CProps must produce the same body as the std::map, byte for byte.
  basq::CProps props;
  for (const auto& [k, v] : form) props.set(k, v);
  EXPECT_EQ(formURLEncode(props, false), body);
  std::vector<std::string> parsed = runPython(std::string(pythonOut()) +
                                                  "from urllib.parse import parse_qsl\n"
                                                  "for k, v in parse_qsl(sys.argv[1], strict_parsing=True):\n"
                                                  "    out(k)\n    out(v)\n",
                                              {body.toUTF8()});
  // Three fields, each printed as a key and a value. With strict_parsing Python raises an error on
  // a malformed pair instead of skipping it.
  ASSERT_EQ(parsed.size(), 6u);
  size_t i = 0;
  for (const auto& [k, v] : form) {
    EXPECT_EQ(parsed[i++], k.toUTF8());
    EXPECT_EQ(parsed[i++], v.toUTF8());
  }
}

TEST(StatusLine, ParsesCodeAndInfo) {
  // The protocol name may be in any case, and the text after the code may be missing. Spaces
  // around that text are cut off, but those inside it stay, as in "Internal  Error".
  struct Case {
    const char* line;
    int32_t code;
    const char* info;
  } cases[] = {
      {"HTTP/1.1 200 OK", 200, "OK"},
      {"http/1.0 404 Not Found", 404, "Not Found"},
      {"HTTP/1.1 204", 204, ""},
      {"HTTP/2 200", 200, ""},
      {"HTTP/2 200 ", 200, ""},
      {"HTTP/1.1 500  Internal  Error ", 500, "Internal  Error"},
  };
  for (const auto& c : cases) {
    int32_t code = 0;
    String info;
    parseHTTPStatusLine(c.line, code, info);
    EXPECT_EQ(code, c.code) << c.line;
    EXPECT_EQ(info, c.info) << c.line;
    EXPECT_EQ(getStatusCodeFromHTTPStatusLine(c.line), c.code);
    EXPECT_EQ(getInfoFromHTTPStatusLine(c.line), c.info);
  }
  // A second space before the code is refused as well. The values 7 and "kept" show that a refused
  // line leaves both outputs untouched.
  for (const char* bad : {"ICY 200 OK", "HTTP/1.1", "HTTP/1.1 2x0 OK", "HTTP/1.1  200 OK", ""}) {
    int32_t code = 7;
    String info = "kept";
    try {
      parseHTTPStatusLine(bad, code, info);
      ADD_FAILURE() << "accepted " << bad;
    } catch (const basq::CError& e) {
      EXPECT_EQ(e.getMessage(), "Invalid HTTP status line: '" + String(bad) + "'");
      EXPECT_EQ(e.getCode(), -1);
    }
    EXPECT_EQ(code, 7);
    EXPECT_EQ(info, "kept");
  }
}

TEST(RawHeaders, SplitsLinesFoldsAndSkips) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // A line that starts with a space or tab continues the one before and is joined to it with one
  // space, so "a", "b" and "c" become "a b c". A line holding one space therefore adds a space to
  // the value "1". A bare "\n" does not end a line, and a line with an empty name is skipped.
  struct Case {
    const char* raw;
    Pairs headers;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nX-A:  b \r\n\r\n", {{"Content-Type", "text/html"}, {"X-A", "b"}}},
      {"X: a\r\n  b\r\n\tc", {{"X", "a b c"}}},
      {": empty\r\nName:\r\nLast: v", {{"Name", ""}, {"Last", "v"}}},
      {"A: 1\nB: 2\r\n", {{"A", "1\nB: 2"}}},
      {"A: 1\r\n \r\nB: 2", {{"A", "1 "}, {"B", "2"}}},
      {"", {}},
  };
  for (const auto& c : cases) {
    std::list<std::pair<String, String>> got;
    // An entry put in beforehand shows that the parser appends to the list and does not replace
    // it.
    got.emplace_back("Before", "x");
    parseRawHeaderData(c.raw, got);
    Pairs p;
    for (const auto& [n, v] : got) p.emplace_back(n.toUTF8(), v.toUTF8());
    Pairs expected{{"Before", "x"}};
    expected.insert(expected.end(), c.headers.begin(), c.headers.end());
    EXPECT_EQ(p, expected) << c.raw;
  }
}

TEST(ContentDisposition, TypeAndQuotedParameters) {
  // Type and parameter names come back in lower case, and unquoted values are left out. Without a
  // ';' after a value the rest is ignored, so `b` is missing in the fifth case. A backslash does
  // not escape a quote: the value in the sixth case ends right after it. Of two equal names the
  // last wins.
  struct Case {
    const char* value;
    const char* type;
    std::vector<std::pair<const char*, const char*>> params;
  } cases[] = {
      {"Attachment ; FileName = \"a b.txt\" ; size=\"5\"", "attachment", {{"filename", "a b.txt"}, {"size", "5"}}},
      {"inline", "inline", {}},
      {"attachment; filename=a.txt", "attachment", {}},
      {"attachment; filename*=UTF-8''a%20b.txt", "attachment", {}},
      {"attachment; a=\"1\" b=\"2\"", "attachment", {{"a", "1"}}},
      {"attachment; a=\"x\\\"", "attachment", {{"a", "x\\"}}},
      {"attachment; a=\"unterminated", "attachment", {}},
      {"attachment; a=\"1\"; a=\"2\"", "attachment", {{"a", "2"}}},
  };
  for (const auto& c : cases) {
    basq::TMap<String, String> m;
    EXPECT_EQ(parseContentDispositionHeader(c.value, m), c.type) << c.value;
    ASSERT_EQ(m.size(), c.params.size()) << c.value;
    for (const auto& [k, v] : c.params) EXPECT_EQ(m.getOr(k, "?"), v) << c.value;
  }
}

TEST(EmailAddress, PlainCheck) {
  // The check is loose: one '@' with something before it and a dot somewhere after it, so "a@.c"
  // passes. A dot before the '@' does not count, which is why "a.b@c" fails. Spaces, tabs, double
  // quotes and angle brackets are refused.
  for (const char* ok : {"a@b.c", "a@.c", "a@b.", "\xC3\xA9@x.y"}) EXPECT_TRUE(isValidEmailAddress(ok)) << ok;
  for (const char* bad : {"", "@b.c", "a.b@c", "a@b@c.d", "a b@c.d", "a@b.c ", "a\"@b.c", "<a@b.c>", "a@bc", "a\t@b.c"})
    EXPECT_FALSE(isValidEmailAddress(bad)) << bad;
}

TEST(HttpDate, TheThreeFormsAgreeWithPython) {
  // Covers the three date forms of HTTP: the usual one, the one with a full day name and two-digit
  // year, where 94 means 1994, and that of C's asctime, which pads the day with a space. The list
  // includes a leap day and, at its end, second 2147483648, one more than a signed 32-bit number
  // can hold.
  const std::vector<std::string> dates = {
      "Sun, 06 Nov 1994 08:49:37 GMT",  "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994",
      "Thu, 01 Jan 1970 00:00:01 GMT",  "Tue, 29 Feb 2028 23:59:59 GMT",  "Friday, 31-Dec-99 12:00:00 GMT",
      "Wed Jan 19 03:14:08 2038",
  };
  std::vector<std::string> epochs = runPython(std::string(pythonOut()) +
                                                  "from email.utils import parsedate_to_datetime\n"
                                                  "for a in sys.argv[1:]:\n"
                                                  "    out(str(int(parsedate_to_datetime(a).timestamp())))\n",
                                              dates);
  ASSERT_EQ(epochs.size(), dates.size());
  for (size_t i = 0; i < dates.size(); ++i) {
    basq::CTimeFields f;
    ASSERT_TRUE(tryParseHttpDateTime(String(dates[i]), f)) << dates[i];
    EXPECT_EQ(std::to_string(f.toTimeUTC().toCTime()), epochs[i]) << dates[i];
    EXPECT_EQ(f.kind, basq::CTimeFields::kindUTC);
  }
}

TEST(HttpDate, RefusedTextsResetTheFields) {
  for (const char* bad : {"", "not a date", "Sun, 99 Foo 1994 08:49:37 GMT"}) {
    basq::CTimeFields f;
    // A date is set first, so the checks below can tell fields that were reset from fields that
    // were merely left alone: the month must go from 2 back to 1.
    f.setDate(2001, 2, 3);
    EXPECT_FALSE(tryParseHttpDateTime(bad, f)) << bad;
    EXPECT_EQ(f.year, basq::CTimeFields().year) << bad;
    EXPECT_EQ(f.month, 1) << bad;
  }
}
