/*
 * Pins down how header text is read and written by three classes: an ordered header list, a parser
 * for Content-Range values and a splitter for server product lists. Results are turned into plain
 * string pairs, so one comparison covers names, values and order together. Most tests run a table
 * of inputs through a single call, with the edge cases standing as rows of the table.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "basq/Error.h"
#include "netloom/HTTPContentRange.h"
#include "netloom/HTTPServerHeader.h"
#include "netloom/NetHeaders.h"

using basq::String;
using namespace netloom;

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs pairs(const CNetHeaders& h) {
  Pairs p;
  for (const auto& [n, v] : h.getList()) p.emplace_back(n.toUTF8(), v.toUTF8());
  return p;
}

// Expected lists must follow the map's iteration order, which is sorted by key here: "(Win64)"
// comes before "Mod" and "Srv".
Pairs pairs(const basq::TMap<String, String>& m) {
  Pairs p;
  for (const auto& [n, v] : m) p.emplace_back(n.toUTF8(), v.toUTF8());
  return p;
}

}  // namespace

TEST(NetHeaders, KeepsEntriesInOrderTrimmedAndUnmerged) {
  basq::P<CNetHeaders> h = new CNetHeaders();
  h->add(" Accept ", "  text/html ");
  h->add("X-Dup", "1");
  h->add("X-Dup", "2");
  EXPECT_EQ(pairs(*h), (Pairs{{"Accept", "text/html"}, {"X-Dup", "1"}, {"X-Dup", "2"}}));
  EXPECT_TRUE(h->hasHeader("ACCEPT"));
  // Lookup ignores case but does not trim its argument. The stored name was trimmed by add, so a
  // leading blank in the query matches nothing.
  EXPECT_FALSE(h->hasHeader(" accept"));

  basq::P<CNetHeaders::CIterator> it = h->createIterator();
  Pairs walked;
  while (it->next()) walked.emplace_back(it->getName().toUTF8(), it->getValue().toUTF8());
  EXPECT_EQ(walked, pairs(*h));
  // An exhausted iterator stays exhausted until reset, which puts it before the first entry, so
  // next must be called again before getName.
  EXPECT_FALSE(it->next());
  it->reset();
  ASSERT_TRUE(it->next());
  EXPECT_EQ(it->getName(), "Accept");

  CNetHeaders empty;
  EXPECT_FALSE(empty.createIterator()->next());

  CNetHeaders one;
  one.add("Only", "x");
  one = *h;
  EXPECT_EQ(pairs(one), pairs(*h));
  // Self-assignment must not clear the list before copying from it.
  one = one;
  EXPECT_EQ(pairs(one).size(), 3u);
  h->clear();
  EXPECT_TRUE(h->getList().empty());
}

// Joins with a bare comma, in list order. A value already in the map goes first, so "y" followed
// by "x" gives "y,x". An empty value still counts as present, which is why "" and "x" give ",x".
TEST(NetHeaders, FillMapJoinsRepeatedNamesUnderLowerCaseKeys) {
  struct Case {
    Pairs entries;
    Pairs before;
    Pairs after;
  } cases[] = {
      {{{"Set-Cookie", "a=1"}, {"Accept", "x"}, {"set-cookie", "b=2"}}, {}, {{"accept", "x"}, {"set-cookie", "a=1,b=2"}}},
      {{{"A", ""}, {"a", "x"}}, {}, {{"a", ",x"}}},
      {{{"Accept", "x"}}, {{"accept", "y"}}, {{"accept", "y,x"}}},
  };
  for (const auto& c : cases) {
    CNetHeaders h;
    for (const auto& [n, v] : c.entries) h.add(String(n), String(v));
    basq::TMap<String, String> m;
    for (const auto& [n, v] : c.before) m.set(String(n), String(v));
    h.fillMap(m);
    EXPECT_EQ(pairs(m), c.after);
  }
}

TEST(NetHeaders, SplitEntry) {
  struct Case {
    const char* line;
    const char* name;
    const char* value;
  } ok[] = {{"Accept: text/html", "Accept", "text/html"}, {"Key: a:b", "Key", "a:b"}, {"Key:", "Key", ""}};
  for (const auto& c : ok) {
    String n, v;
    // The first colon splits the line, so "Key: a:b" keeps "a:b" as its value.
    CNetHeaders::splitEntry(c.line, n, v);
    EXPECT_EQ(n, c.name);
    EXPECT_EQ(v, c.value);
  }
  // Returns the error text, or "accepted" when nothing was thrown. The value output must still
  // hold its old text after a refusal.
  auto refused = [](const char* line) -> std::string {
    String n = "before", v = "untouched";
    try {
      CNetHeaders::splitEntry(line, n, v);
    } catch (const basq::CInvalidArgError& e) {
      EXPECT_EQ(v, "untouched");
      return e.getMessage().toUTF8();
    }
    return "accepted";
  };
  EXPECT_NE(refused("   : x").find("name is empty"), std::string::npos);
  EXPECT_NE(refused("no colon").find("entry contains no ':'"), std::string::npos);
}

// An asterisk is reported as -1, for the range as for the size. Numbers are not checked against
// one another: "500-499/100" is accepted as it stands. Parsing lowers the case of the unit, while
// the constructor keeps "Bytes" as given.
TEST(HTTPContentRange, ParsesTheAcceptedForms) {
  struct Case {
    const char* text;
    const char* unit;
    int64_t first, last, size;
  } cases[] = {
      {"bytes 0-499/1234", "bytes", 0, 499, 1234},
      {"Bytes 0-499/*", "bytes", 0, 499, -1},
      {"bytes */1234", "bytes", -1, -1, 1234},
      {"bytes */*", "bytes", -1, -1, -1},
      {"  bytes 0-0/1  ", "bytes", 0, 0, 1},
      {"bytes 500-499/100", "bytes", 500, 499, 100},
      {"items 1-2/3", "items", 1, 2, 3},
      {"bytes 0-9223372036854775806/9223372036854775807", "bytes", 0, INT64_MAX - 1, INT64_MAX},
  };
  for (const auto& c : cases) {
    basq::P<CHTTPContentRange> r = CHTTPContentRange::parse(c.text);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(r->getUnit(), c.unit) << c.text;
    EXPECT_EQ(r->getFirst(), c.first) << c.text;
    EXPECT_EQ(r->getLast(), c.last) << c.text;
    EXPECT_EQ(r->getEntireContentSize(), c.size) << c.text;
  }
  CHTTPContentRange kept("Bytes", 1, 2, 3);
  EXPECT_EQ(kept.getUnit(), "Bytes");
}

TEST(HTTPContentRange, RefusesMalformedValuesQuotingTheTrimmedText) {
  const char* bad[] = {"bytes0-499/1234", "bytes 0-499",   "bytes 499/1234", " 0-499/1234", "bytes a-b/c",
                       "bytes 1-2/x",     "bytes -1-2/3x", "bytes 1-/3",     "",            "bytes 1-2/3/4"};
  for (const char* text : bad) {
    try {
      CHTTPContentRange::parse(text);
      ADD_FAILURE() << "accepted: " << text;
    } catch (const basq::CError& e) {
      EXPECT_EQ(e.getMessage(), "Invalid HTTP Content-Range header: " + String(text).trim()) << text;
      EXPECT_EQ(e.getDomain(), "");
      EXPECT_EQ(e.getCode(), -1);
      // Even a failed number, as in "bytes a-b/c", leaves no underlying error attached.
      EXPECT_FALSE(e.getCause());
    }
  }
}

// A repeated component keeps its last version, and the first slash ends the name, so "a/1/2" has
// version "1/2". A tab does not separate components.
TEST(HTTPServerHeader, SplitsComponentsAtBlanks) {
  struct Case {
    const char* text;
    Pairs components;
  } cases[] = {
      {"Srv/1.2 (Win64) Mod/3", {{"(Win64)", ""}, {"Mod", "3"}, {"Srv", "1.2"}}},
      {"a/1  a/2", {{"a", "2"}}},
      {"/1", {{"", "1"}}},
      {"a/1/2", {{"a", "1/2"}}},
      {"", {}},
      {" x\ty/1 ", {{"x\ty", "1"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(pairs(CHTTPServerHeader(c.text).getComponentVersionMap()), c.components) << c.text;
  CHTTPServerHeader h("Srv/1.2 Plain");
  EXPECT_TRUE(h.hasComponent("Srv"));
  EXPECT_FALSE(h.hasComponent("srv"));
  EXPECT_EQ(h.getComponentVersion("Srv"), "1.2");
  EXPECT_EQ(h.getComponentVersion("Plain"), "");
  // A missing component and one without a version both give "", so hasComponent is needed to tell
  // them apart.
  EXPECT_EQ(h.getComponentVersion("absent"), "");
}
