// JSON functions: parse failures, string members, and literals that
// python's json module reads back to the very text.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "strxtest/RunTool.h"
#include "strxtest/TempDir.h"
#include "skyvault/JSON.h"

using basq::String;
using skyvault::decodeJsonStringVal;
using skyvault::encodeJSONMap;
using skyvault::parseJSON;
using skyvault::toJSONLiteral;
using skyvault::tryParseJSON;

namespace {
// The buffer is one byte larger than the text, so an empty body still asks for a nonzero size.
// setUsed leaves that extra byte out of what the parser is given.
basq::P<basq::TBuffer<unsigned char>> bufferOf(const std::string& s) {
  basq::P<basq::TBuffer<unsigned char>> b = new basq::TBuffer<unsigned char>(s.size() + 1);
  std::memcpy(b->getData(), s.data(), s.size());
  b->setUsed(s.size());
  return b;
}
}  // namespace

// An empty body counts as invalid just like a truncated one. parseJSON reports it by throwing,
// tryParseJSON by returning false, for buffers and strings alike.
TEST(JSON, InvalidBodiesFailAsNotValidJSONData) {
  for (const char* body : {"", "{", "{\"a\":}", "nul", "[1,2"}) {
    SCOPED_TRACE(body);
    Json::Value v;
    try {
      parseJSON(*bufferOf(body), v);
      // FAIL returns from the test instead of throwing, so the catch below does not swallow it.
      FAIL() << "parsed";
    } catch (const basq::CError& e) {
      EXPECT_EQ("Not valid JSON data.", e.getMessage().toUTF8());
      EXPECT_EQ(-1, e.getCode());
      EXPECT_TRUE(e.getDomain().isEmpty());
    }
    EXPECT_FALSE(tryParseJSON(*bufferOf(body), v));
    EXPECT_FALSE(tryParseJSON(String(body), v));
  }
  // An answer with no body at all fails the same way.
  netloom::CNetRequest request;
  // The request is never performed, so it has no answer to parse.
  Json::Value v;
  EXPECT_FALSE(tryParseJSON(request, v));
}

// Numbers and booleans come back as their JSON text, null as empty text, and an array is refused
// with an exception. The comment inside the input must be skipped by the parser.
TEST(JSON, MembersReadAsText) {
  Json::Value v;
  parseJSON(String(u"{\"s\": \"\u00e4\U0001F600\", \"n\": 3600, \"b\": true, /* c */ \"z\": null}"), v);
  EXPECT_EQ(String(u"\u00e4\U0001F600"), decodeJsonStringVal(v["s"]));
  EXPECT_EQ("3600", decodeJsonStringVal(v["n"]).toUTF8());
  EXPECT_EQ("true", decodeJsonStringVal(v["b"]).toUTF8());
  EXPECT_EQ("", decodeJsonStringVal(v["z"]).toUTF8());
  // Indexing a non-const Json::Value with an unknown name adds a null member, so this reads like
  // "z" above.
  EXPECT_EQ("", decodeJsonStringVal(v["missing"]).toUTF8());
  Json::Value arr;
  parseJSON(String("[1]"), arr);
  EXPECT_ANY_THROW(decodeJsonStringVal(arr));
}

TEST(JSON, LiteralsAndMapsReadBackByPython) {
  // The text with the nul is built with its length, 9 code units, because a constructor that looks
  // for the end would stop after "nul".
  const std::vector<String> texts = {
      String(""),
      String("plain"),
      String("quote \" backslash \\ slash /"),
      String("line\nfeed\r\ttab\b\f"),
      String(std::u16string(u"nul\0ctl\x01\x1f", 9)),
      String(u"\u00e4\u20ac \U0001F600 \U00010348"),
  };
  std::string literals;
  for (const String& t : texts) {
    const std::string lit = toJSONLiteral(t);
    EXPECT_NE('\n', lit.back());
    // The script takes one literal per line, so a raw line feed inside a literal would split it in
    // two.
    EXPECT_EQ(std::string::npos, lit.find('\n'));
    literals += lit + "\n";
  }
  EXPECT_EQ("\"\"", toJSONLiteral(String()));
  EXPECT_EQ("{  }", encodeJSONMap(basq::CProps()));
  EXPECT_EQ("{ \"a\": \"1\" }", encodeJSONMap(basq::CProps{{"a", "1"}}));
  // Given as z, k"ey, a, the members come out sorted by key, with non-ASCII characters escaped.
  const std::string map = encodeJSONMap(basq::CProps{{"z", "last"}, {"k\"ey", "v\\al"}, {"a", String(u"\u00e4")}});
  EXPECT_EQ("{ \"a\": \"\\u00e4\",\n\"k\\\"ey\": \"v\\\\al\",\n\"z\": \"last\" }", map);

  strxtest::TempDir dir;
  strxtest::writeFile((dir.path() / "lits").string(), literals);
  strxtest::writeFile((dir.path() / "map").string(), map);
  // python prints each decoded text as UTF-16LE hex, so the comparison is code unit for code unit.
  const std::string script =
      "import json,sys\n"
      "for l in open(sys.argv[1], encoding='utf-8').read().split('\\n')[:-1]:\n"
      "  print(json.loads(l).encode('utf-16-le', 'surrogatepass').hex())\n"
      "m = json.load(open(sys.argv[2], encoding='utf-8'))\n"
      "print(sorted(m.items()))\n";
  strxtest::writeFile((dir.path() / "check.py").string(), script);
  const std::string out = strxtest::mustRunTool("python3 " + (dir.path() / "check.py").string() + " " +
                                                (dir.path() / "lits").string() + " " + (dir.path() / "map").string());
  std::string expected;
  for (const String& t : texts) {
    char hex[5];
    for (char16_t c : t.u16()) {
      // Low byte first, as in UTF-16LE: 0x20ac becomes "ac20", and U+1F600, the pair d83d de00,
      // becomes "3dd800de". Four digits and the terminating nul fill hex exactly.
      std::snprintf(hex, sizeof hex, "%02x%02x", c & 0xff, c >> 8);
      expected += hex;
    }
    expected += "\n";
  }
  // This is python's own notation for a list of pairs, in which the one backslash of the value is
  // printed doubled.
  expected += "[('a', '\u00e4'), ('k\"ey', 'v\\\\al'), ('z', 'last')]\n";
  EXPECT_EQ(expected, out);
}
