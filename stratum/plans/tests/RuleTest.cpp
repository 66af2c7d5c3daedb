/*
 * Checks CRule on its own: which IDs it answers to, when two rules count as equal, and what copies
 * have in common. Rules are built from a file set, an including flag and up to two IDs, and the
 * local helper supplies file sets that differ only in their name pattern. An empty second ID means
 * that the rule has just one.
 */
#include <gtest/gtest.h>

#include "strx/Rule.h"

namespace strx {
namespace {

basq::P<CFileSet> fileSet(const char* pattern) {
  auto set = basq::makeP<CFileSet>();
  set->setNamePattern(pattern);
  return set;
}

TEST(RuleTest, IDs) {
  CRule rule(fileSet("*"), true, u"a", u"");
  EXPECT_TRUE(rule.hasID(u"a"));
  EXPECT_FALSE(rule.hasID(u""));
  // The rule's second ID and the second argument are both empty, and two empty IDs must not count
  // as a match.
  EXPECT_FALSE(rule.hasAnyID(u"b", u""));
  EXPECT_TRUE(rule.hasAnyID(u"b", u"a"));
  CRule two(fileSet("*"), false, u"x", u"y");
  EXPECT_TRUE(two.hasID(u"y"));
  EXPECT_FALSE(two.hasID(u"Y"));
  EXPECT_FALSE(two.isIncluding());
}

TEST(RuleTest, IDStartsWith) {
  CRule rule(fileSet("*"), true, u"default.apps", u"smart.mail");
  basq::String found = u"old";
  EXPECT_TRUE(rule.idStartsWith(u"default.", &found));
  EXPECT_EQ(found, u"default.apps");
  EXPECT_TRUE(rule.idStartsWith(u"smart.", &found));
  EXPECT_EQ(found, u"smart.mail");
  EXPECT_TRUE(rule.idStartsWith(u"smart.", nullptr));
  // A failed search clears the output, so smart.mail from the search before does not linger.
  EXPECT_FALSE(rule.idStartsWith(u"other", &found));
  EXPECT_EQ(found, u"");
  // An empty second ID never matches, not even the empty prefix through it.
  CRule one(fileSet("*"), true, u"a", u"");
  EXPECT_FALSE(one.idStartsWith(u"b", &found));
  EXPECT_TRUE(one.idStartsWith(u"", &found));
  EXPECT_EQ(found, u"a");
}

TEST(RuleTest, EqualityByAnySharedID) {
  struct Case {
    const char* what;
    CRule a, b;
    bool equal;
  };
  const Case cases[] = {
      {"shared second and first", CRule(fileSet("*"), true, u"x", u"y"), CRule(fileSet("*"), true, u"y", u"z"), true},
      {"same pair", CRule(fileSet("*"), true, u"x", u"y"), CRule(fileSet("*"), true, u"x", u"y"), true},
      {"no shared id", CRule(fileSet("*"), true, u"x", u"y"), CRule(fileSet("*"), true, u"z", u""), false},
      {"flag differs", CRule(fileSet("*"), true, u"x"), CRule(fileSet("*"), false, u"x"), false},
      {"file sets differ", CRule(fileSet("*"), true, u"x"), CRule(fileSet("*.txt"), true, u"x"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << c.what;
    EXPECT_EQ(c.a != c.b, !c.equal) << c.what;
  }
}

TEST(RuleTest, CopiesShareTheFileSetButNotTheIDs) {
  auto set = fileSet("*");
  CRule source(set, true, u"a", u"b");
  // The local variable holds one reference and the rule the other, so the rule shares the set
  // instead of copying it.
  EXPECT_EQ(set->getRefCount(), 2);
  basq::P<CRule> clone = source.clone();
  EXPECT_EQ(clone->getFileSet().get(), source.getFileSet().get());
  clone->getFileSet()->setNamePattern(u"*.doc");
  EXPECT_EQ(source.getFileSet()->getNamePattern(), u"*.doc");
  clone->setID1(u"changed");
  EXPECT_EQ(source.getID1(), u"a");

  CRule assigned(fileSet("other"), false, u"q");
  assigned = source;
  // Assignment swaps the target's own set for the shared one.
  EXPECT_EQ(assigned.getFileSet().get(), set.get());
  EXPECT_TRUE(assigned.isIncluding());
  EXPECT_EQ(assigned.getID2(), u"b");
  EXPECT_EQ(CRule(nullptr, true).getFileSet().get(), nullptr);
}

}  // namespace
}  // namespace strx
