/*
 * Checks how a list of file sets is regrouped into unions that each have one fixed base folder, so
 * that overlapping trees end up in one union. The set() and sets() helpers build the input, and
 * describe() turns the result into short strings of base folder and member count. Further checks
 * show that the result holds clones and that a set without a base folder is refused.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "strx/FileSet.h"
#include "strx/FileSetIteration.h"

using basq::P;
using basq::String;
using namespace strx;

namespace {

// An empty base means the set matches anywhere, which the optimizer refuses.
P<CFileSet> set(const char16_t* base, const char16_t* pattern, bool recursive = true) {
  return P<CFileSet>(new CFileSet(CBackupPathSet(String(base)), String(pattern),
                                  recursive ? CFileSet::Recursive : CFileSet::NonRecursive,
                                  CFileSet::FoldersTransparent, CFileSet::CaseInsensitive));
}

P<basq::ITEnum<P<IFileSet>>> sets(std::vector<P<IFileSet>> v) {
  return P<basq::ITEnum<P<IFileSet>>>(new basq::TEnum<P<IFileSet>>(std::move(v)));
}

// "base:memberCount" per resulting union, in order.
std::vector<std::string> describe(basq::ITEnum<P<IFileSet>>& out) {
  std::vector<std::string> d;
  P<IFileSet> s;
  while (out.next(s)) {
    auto* u = dynamic_cast<CFileSetUnionWithSingleFixedBaseFolder*>(s.get());
    // Returned in place of the list, so a wrong result type shows up as a readable mismatch, not
    // as a null access.
    if (!u) return {"not a fixed-base union"};
    d.push_back(u->getFixedBaseFolder().getPath().toUTF8() + ":" + std::to_string(u->getEnum(0).getCount()));
  }
  return d;
}

}  // namespace

TEST(FileSetIteration, UnionsPerBaseFolderMergedWhereTheTreesOverlapOrTouch) {
  // Passed below as a single input. It comes out as three unions, so a nested union is taken apart
  // and its members are grouped by their own base folders.
  P<CFileSetUnion> three(new CFileSetUnion());
  three->add(set(u"C:\\A", u"*"));
  three->add(set(u"C:\\B", u"*"));
  three->add(set(u"C:\\C", u"*"));
  struct Case {
    const char* name;
    std::vector<P<IFileSet>> input;
    std::vector<std::string> expected;
  } cases[] = {
      {"empty", {}, {}},
      {"three apart", {three}, {"C:\\A:1", "C:\\B:1", "C:\\C:1"}},
      {"same base", {set(u"C:\\A", u"*.doc"), set(u"C:\\A", u"*.txt")}, {"C:\\A:2"}},
      {"outer first", {set(u"C:\\A", u"*"), set(u"C:\\A\\B", u"*.doc")}, {"C:\\A:2"}},
      {"inner first", {set(u"C:\\A\\B", u"*.doc"), set(u"C:\\A", u"*")}, {"C:\\A:2"}},
      // A flat set of C:\A cannot reach C:\A\B's contents.
      {"touching not", {set(u"C:\\A", u"*.txt", false), set(u"C:\\A\\B", u"*")}, {"C:\\A:1", "C:\\A\\B:1"}},
      {"name prefix only", {set(u"C:\\A", u"*"), set(u"C:\\AB", u"*")}, {"C:\\A:1", "C:\\AB:1"}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The outer folder becomes the base whichever set comes first. C:\AB is not below C:\A, since
    // whole folder names are compared, not leading characters.
    EXPECT_EQ(describe(*optimizeFileSetsForIterationAndFixBaseFolders(sets(c.input))), c.expected);
  }
}

TEST(FileSetIteration, InputSetsAreClonedAndMatchAnywhereIsRefused) {
  P<CFileSet> original = set(u"C:\\A", u"*");
  P<basq::ITEnum<P<IFileSet>>> out = optimizeFileSetsForIterationAndFixBaseFolders(sets({original}));
  auto* u = dynamic_cast<CFileSetUnionWithSingleFixedBaseFolder*>(out->next().get());
  ASSERT_TRUE(u);
  P<IFileSet> member = u->getEnum(0).next();
  // A different object with equal content: later changes to the result cannot reach the caller's
  // sets.
  EXPECT_NE(member.get(), static_cast<IFileSet*>(original.get()));
  EXPECT_TRUE(member->isEqual(original));

  try {
    // One set without a base folder is enough to refuse the whole list, even beside a normal one.
    optimizeFileSetsForIterationAndFixBaseFolders(sets({set(u"C:\\A", u"*"), set(u"", u"*.tmp")}));
    FAIL() << "no error";
  } catch (const basq::CError& e) {
    EXPECT_EQ(e.getMessage(), String(u"Internal Error in optimizeFileSetsForIterationAndFixBaseFolders: 'Match "
                                     u"anywhere' filesets are not supported for inclusion components."));
    EXPECT_EQ(e.getCode(), -1);
    EXPECT_TRUE(e.getTrace().contains(u"optimizeFileSetsForIterationAndFixBaseFolders"));
  }
}
