// Go-URLs, read back by Python's URL parser.

#include <gtest/gtest.h>

#include <cstdlib>
#include <utility>
#include <vector>

#include "basq/Error.h"
#include "paneli/GoURLBuilder.h"
#include "strxtest/RunTool.h"

using basq::String;
using namespace paneli;

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct Parsed {
  std::string prefix;  // scheme, host and path, then "?"
  Pairs params;
};

// urllib's view of the URL: the part before the query and the query's
// name/value pairs in order, values unescaped.
Parsed parse(const String& url) {
  const char* script =
      "import sys, urllib.parse as u\n"
      "s = u.urlsplit(sys.argv[1])\n"
      "sys.stdout.buffer.write((s.scheme + '://' + s.netloc + s.path + '?\\n').encode())\n"
      "for k, v in u.parse_qsl(s.query, keep_blank_values=True, strict_parsing=True):\n"
      "    sys.stdout.buffer.write((k + '\\t' + v + '\\n').encode())\n";
  auto r = strxtest::runTool("python3 -c " + strxtest::shellQuote(script) + " " + strxtest::shellQuote(url.toUTF8()));
  EXPECT_EQ(r.exitCode, 0) << url.toUTF8();
  Parsed p;
  size_t start = 0;
  bool first = true;
  while (start < r.out.size()) {
    size_t end = r.out.find('\n', start);
    std::string line = r.out.substr(start, end - start);
    start = end + 1;
    if (first) {
      p.prefix = line;
      first = false;
      continue;
    }
    size_t tab = line.find('\t');
    p.params.emplace_back(line.substr(0, tab), line.substr(tab + 1));
  }
  return p;
}

std::vector<std::string> names(const Pairs& pairs) {
  std::vector<std::string> n;
  for (const auto& p : pairs) n.push_back(p.first);
  return n;
}

std::string valueOf(const Pairs& pairs, const std::string& name) {
  for (const auto& p : pairs)
    if (p.first == name) return p.second;
  return "<absent>";
}

class Provider : public basq::CBase, public CGoURLBuilder::IParamProvider {
 public:
  Provider(std::string name, std::string value) : m_name(std::move(name)), m_value(std::move(value)) {}
  void addParams(const String& target, basq::TMap<String, String>& params) override {
    params.set(String(m_name), String(m_value) + "@" + target);
  }

 private:
  std::string m_name, m_value;
};

// The environment variable set for the scope, and restored after.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : m_name(name) {
    if (const char* old = std::getenv(name)) m_old = old, m_had = true;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (m_had) ::setenv(m_name, m_old.c_str(), 1);
    else ::unsetenv(m_name);
  }

 private:
  const char* m_name;
  std::string m_old;
  bool m_had = false;
};

basq::P<CGoURLBuilder> builder(const char* base = "https://go.example.test/go") {
  return new CGoURLBuilder(base, "https://secure.example.test/s/", "prod 1", "2.0", "home",
                           basq::CSoftwareReleaseStage("beta"));
}

}  // namespace

TEST(GoURL, ParametersComeInTheirFixedOrderAndReadBackEqual) {
  ScopedEnv all("LC_ALL", nullptr), monetary("LC_MONETARY", "de_DE.UTF-8");
  auto b = builder();
  const std::string tricky = "a b&c=d+e%f \xc3\xbc\xe6\x97\xa5";  // space, & = + %, ü and a CJK sign
  b->addCustomParam("zcustom", String(tricky));
  b->addCustomParam("acustom", "1");
  b->addParamProvider(new Provider("dup", "first"));
  b->addParamProvider(new Provider("dup", "second"));
  const Parsed p = parse(b->getURL("help topic", {{"zcaller", String(tricky)}, {"acaller", "x"}}));

  // The target key stands in the base URL's path unescaped.
  EXPECT_EQ(p.prefix, "https://go.example.test/go/help topic?");
  std::vector<std::string> expected = {"pid", "ver",  "edt",     "loc",     "rel",     "acustom", "zcustom",
                                       "dup", "dup",  "acaller", "zcaller", "sloc",    "os",      "osver",
                                       "bit", "ossrv", "cur"};
  if (valueOf(p.params, "sloc") == "<absent>") expected.erase(expected.begin() + 11);
  EXPECT_EQ(names(p.params), expected);
  EXPECT_EQ(valueOf(p.params, "pid"), "prod 1");
  EXPECT_EQ(valueOf(p.params, "loc"), "");  // no application object here
  EXPECT_EQ(valueOf(p.params, "rel"), "beta");
  EXPECT_EQ(valueOf(p.params, "zcustom"), tricky);
  EXPECT_EQ(valueOf(p.params, "zcaller"), tricky);
  EXPECT_EQ(p.params[7].second, "first@help topic");
  EXPECT_EQ(p.params[8].second, "second@help topic");
  EXPECT_EQ(valueOf(p.params, "bit"), "64");
  EXPECT_EQ(valueOf(p.params, "ossrv"), "0");
  EXPECT_EQ(valueOf(p.params, "cur"), "EUR");
}

TEST(GoURL, TemplatesAndBaseURLs) {
  ScopedEnv all("LC_ALL", nullptr), monetary("LC_MONETARY", "C");
  // With or without the trailing slash the URL begins the same.
  for (const char* base : {"https://go.example.test/go", "https://go.example.test/go/"}) {
    const String url = builder(base)->getURL("T");
    EXPECT_TRUE(url.startsWith("https://go.example.test/go/T?pid=")) << url.toUTF8();
    // No currency in the C locale: the URL ends with the server flag.
    EXPECT_TRUE(url.endsWith("&ossrv=0")) << url.toUTF8();
  }
  auto b = builder();
  b->setTargetURL("buy", "https://shop.example.test/$TARGET$/cart?item=$TARGET$&", false);
  b->setTargetURL("buy", "https://secure-shop.example.test/?", true);
  EXPECT_TRUE(b->getURL("buy").startsWith("https://shop.example.test/buy/cart?item=buy&pid=prod%201&ver="));
  EXPECT_TRUE(b->getSecureURL("buy").startsWith("https://secure-shop.example.test/?pid="));
  EXPECT_TRUE(b->getSecureURL("other").startsWith("https://secure.example.test/s/other?pid="));
  // Without parameters of its own the release stage is followed by the
  // system locale or the OS.
  const String plain = b->getURL("x");
  const size_t rel = plain.find("&rel=beta");
  ASSERT_NE(rel, String::npos);
  const String after = plain.substr(rel + 9);
  EXPECT_TRUE(after.startsWith("&sloc=") || after.startsWith("&os=")) << plain.toUTF8();

  EXPECT_THROW(b->setTargetURL("bad", "https://shop.example.test/", false), basq::CInvalidArgError);
  EXPECT_TRUE(b->getURL("bad").startsWith("https://go.example.test/go/bad?pid="));
  basq::TMap<String, String> table;
  table.set("a", "https://a.example.test/?");
  table.set("b", "https://b.example.test/");
  table.set("c", "https://c.example.test/?");
  EXPECT_THROW(b->setTargetURLs(table, false), basq::CInvalidArgError);
  EXPECT_TRUE(b->getURL("a").startsWith("https://a.example.test/?pid="));   // stored before the bad one
  EXPECT_TRUE(b->getURL("c").startsWith("https://go.example.test/go/c?"));  // not reached
}
