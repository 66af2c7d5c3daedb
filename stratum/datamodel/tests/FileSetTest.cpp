/*
 * Checks which paths a file set takes, alone and combined into unions and differences. No file is
 * touched: entry() makes items from plain paths, and membersOf() condenses the answers for a small
 * table of them into a string of ones and zeros. Apart from membership, the tests ask what could
 * lie below a folder, which is answered from path and pattern alone. The rest covers equality,
 * deep clones, the merging of unions with a fixed base folder, and the read-only state, which a
 * combined set passes on to its members.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "strx/BackupFileInfo.h"
#include "strx/FileSet.h"
#include "strx/FileSetOperations.h"

using strx::CBackupPath;
using strx::CBackupPathSet;
using strx::CFileSet;
using strx::IFileSet;

namespace {

IFileSet::OptimizedItemInfo entry(const char16_t* path, bool folder) {
  basq::P<strx::CBackupFileInfo> info(new strx::CBackupFileInfo());
  info->setBackupPath(CBackupPath(basq::String(path)));
  info->m_type = folder ? basq::IFileInfoBase::typeFolder : basq::IFileInfoBase::typeFile;
  return IFileSet::OptimizedItemInfo(*info);
}

// An empty base means no restriction to a folder. A transparent set judges entries by their own
// names, while an opaque one that matches a folder takes all its content too.
basq::P<CFileSet> set(const char16_t* base, const char16_t* pattern, bool recursive, bool transparent,
                      bool caseSensitive = false, IFileSet::TypeMask mask = IFileSet::TypeAll) {
  basq::P<CFileSet> s(new CFileSet(CBackupPathSet(basq::String(base)), basq::String(pattern),
                                   recursive ? CFileSet::Recursive : CFileSet::NonRecursive,
                                   transparent ? CFileSet::FoldersTransparent : CFileSet::FoldersOpaque,
                                   caseSensitive ? CFileSet::CaseSensitive : CFileSet::CaseInsensitive));
  s->setFileTypeMask(mask);
  return s;
}

// A synthetic tree below C:\Data, and one entry beside it.
struct Entry {
  const char16_t* path;
  bool folder;
};
// The position in this table is the position in the expected strings below, so adding or moving an
// entry changes all of them. The folders "deep" and "other" occur only inside paths.
const Entry kTree[] = {
    {u"C:\\Data", true},
    {u"C:\\Data\\a.txt", false},
    {u"C:\\Data\\B.TXT", false},
    {u"C:\\Data\\docs", true},
    {u"C:\\Data\\docs\\x.txt", false},
    {u"C:\\Data\\docs\\deep\\y.txt", false},
    {u"C:\\Data\\other\\a.txt", false},
    {u"C:\\Elsewhere\\a.txt", false},
};

// For example "01100000" means that only the second and third entries, a.txt and B.TXT, are in the
// set.
std::string membersOf(const IFileSet& s) {
  std::string in;
  for (const Entry& e : kTree) in += s.isInSet(entry(e.path, e.folder)) ? '1' : '0';
  return in;
}

}  // namespace

TEST(FileSet, OptionsAgainstEntries) {
  struct Case {
    const char* what;
    basq::P<IFileSet> set;
    // One character per entry of kTree, in order.
    const char* expected;
  };
  // With an opaque set the type mask also decides whether a folder brings its content: for files
  // only, "docs" does not match and x.txt below it stays out. A set without a base folder finds
  // a.txt at any depth even when it is not recursive, hence "01000011". The base folder itself is
  // the first digit, and it is 0 throughout.
  const IFileSet::TypeMask F = IFileSet::TypeFile, D = IFileSet::TypeFolder;
  const Case cases[] = {
      {"direct contents, any case", set(u"C:\\Data", u"*.txt", false, true), "01100000"},
      {"direct contents, case-sensitive", set(u"C:\\Data", u"*.txt", false, true, true), "01000000"},
      {"recursive, transparent", set(u"C:\\Data", u"*.txt", true, true), "01101110"},
      {"opaque folder brings its content", set(u"C:\\Data", u"docs", true, false), "00011100"},
      {"opaque: a deeper same name does not match", set(u"C:\\Data", u"a.txt", true, false), "01000000"},
      {"files only", set(u"C:\\Data", u"*", true, true, false, F), "01101110"},
      {"folders only", set(u"C:\\Data", u"*", true, true, false, D), "00010000"},
      {"opaque files only stay at the first level", set(u"C:\\Data", u"*", true, false, false, F), "01100000"},
      {"literal pattern in any case", set(u"C:\\Data", u"A.TXT", false, true), "01000000"},
      {"literal pattern, case-sensitive", set(u"C:\\Data", u"A.TXT", false, true, true), "00000000"},
      {"question mark", set(u"C:\\Data", u"?.txt", false, true), "01100000"},
      {"no base folder restriction", set(u"", u"a.txt", false, true), "01000011"},
      {"empty mask", set(u"C:\\Data", u"*", true, true, false, 0), "00000000"},
      {"empty pattern takes nothing", set(u"C:\\Data", u"", true, true), "00000000"},
  };
  for (const Case& c : cases) EXPECT_EQ(membersOf(*c.set), c.expected) << c.what;
}

TEST(FileSet, ChildQuestionsAndBaseFolders) {
  basq::P<CFileSet> all = set(u"C:\\Data", u"*", true, true);
  basq::P<CFileSet> flat = set(u"C:\\Data", u"*", false, true);
  const auto base = entry(u"C:\\Data", true), root = entry(u"C:\\", true), beside = entry(u"C:\\Elsewhere", true);
  const auto docs = entry(u"C:\\Data\\docs", true), file = entry(u"C:\\Data\\a.txt", false);

  EXPECT_FALSE(all->isInSet(base)) << "a base folder is not in its own set";
  // The base is not a member but can still be recognised as a base folder by its path.
  EXPECT_TRUE(all->isOriginallyIncludingBaseFolder(CBackupPath(u"C:\\Data")));
  EXPECT_TRUE(all->isAtLeastOnePossibleChildInSet(base));
  EXPECT_TRUE(all->isAtLeastOnePossibleChildInSet(root));
  EXPECT_FALSE(all->isAtLeastOnePossibleChildInSet(beside));
  EXPECT_FALSE(all->isAtLeastOnePossibleChildInSet(file));
  EXPECT_TRUE(all->areAllPossibleChildrenInSet(base));
  EXPECT_TRUE(all->areAllPossibleChildrenInSet(docs));
  EXPECT_TRUE(all->areAllPossibleChildrenInSet(file)) << "a file has no children";
  // The flat set takes the direct children of the base only. Files deeper down are missing from
  // it, so "all children" is false here, and below docs there is nothing at all.
  EXPECT_FALSE(flat->areAllPossibleChildrenInSet(base));
  EXPECT_FALSE(flat->isAtLeastOnePossibleChildInSet(docs));
  // Without a base folder the non-recursive option does not limit the depth, so "*" covers
  // everything below docs.
  EXPECT_TRUE(set(u"", u"*", false, true)->areAllPossibleChildrenInSet(docs));

  // Opaque sets: a matching top folder takes everything below it.
  basq::P<CFileSet> docsOnly = set(u"C:\\Data", u"docs", true, false);
  EXPECT_TRUE(docsOnly->areAllPossibleChildrenInSet(docs));
  EXPECT_TRUE(docsOnly->isAtLeastOnePossibleChildInSet(docs));
  // "other" does not match the pattern, and an opaque set looks only at names on the first level,
  // so nothing below this folder can get in.
  EXPECT_FALSE(docsOnly->isAtLeastOnePossibleChildInSet(entry(u"C:\\Data\\other", true)));

  auto roots = basq::enumToVector(*all->getBaseFolderEnum());
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0].getPath(), u"C:\\Data");
  EXPECT_TRUE(basq::enumToVector(*set(u"", u"*", true, true)->getBaseFolderEnum()).empty());
  // A set that matches anywhere has no base folder to list, so callers have to ask this
  // separately.
  EXPECT_TRUE(set(u"", u"*", true, true)->areAnyInclusionPartsMatchAnywhere());
}

TEST(FileSet, ExcludedFolderWhoseChildrenStayIncluded) {
  const auto docs = entry(u"C:\\Data\\docs", true), inside = entry(u"C:\\Data\\docs\\x.txt", false);
  for (bool transparent : {true, false}) {
    SCOPED_TRACE(transparent ? "transparent exclusion" : "opaque exclusion");
    basq::P<strx::CFileSetDifference> d(new strx::CFileSetDifference());
    // The first member added is the one that includes; what is added after it is taken away.
    d->add(set(u"C:\\Data", u"*", true, true).get());
    d->add(set(u"C:\\Data", u"docs", true, transparent).get());
    EXPECT_FALSE(d->isInSet(docs));
    // A transparent exclusion judges the children by their own names.
    EXPECT_EQ(d->isInSet(inside), transparent);
    // With a transparent exclusion docs is out, but x.txt does not match "docs" and stays in. Code
    // that walks a tree must therefore still enter an excluded folder when this answer is true.
    EXPECT_EQ(d->isAtLeastOnePossibleChildInSet(docs), transparent);
    // False for both kinds. The opaque exclusion removes everything below, and the recursive
    // transparent one would still remove a nested folder that is itself named docs.
    EXPECT_FALSE(d->areAllPossibleChildrenInSet(docs));
    EXPECT_TRUE(d->isInSet(entry(u"C:\\Data\\a.txt", false)));
  }
}

namespace {

// Expects f to fail with the error for changing a read-only set. The "op" property names the
// refused operation, so an error from some other call is not taken for it.
void expectReadOnlyError(const std::function<void()>& f, const char* op) {
  try {
    f();
    ADD_FAILURE() << "no read-only error for " << op;
  } catch (const basq::CError& e) {
    EXPECT_EQ(e.getProp(u"op"), basq::String(op));
    EXPECT_EQ(e.getCode(), -1);
  }
}

}  // namespace

TEST(FileSet, EqualityCopiesAndReadOnly) {
  basq::P<CFileSet> a = set(u"C:\\Data", u"*.txt", true, true);
  basq::P<CFileSet> b(new CFileSet(*a));
  EXPECT_TRUE(*a == *b);
  b->setReadOnly();
  EXPECT_TRUE(a->isEqual(b.get())) << "read-only takes no part";
  expectReadOnlyError([&] { b->setRecursive(false); }, "setRecursive");
  expectReadOnlyError([&] { b->refresh(); }, "refresh");
  // Assignment would replace the content of the target, so it counts as a change and is refused;
  // the pattern read afterwards is still the old one.
  expectReadOnlyError([&] { *b = *a; }, "operator=");
  EXPECT_EQ(b->getNamePattern(), u"*.txt");
  basq::P<IFileSet> c = b->deepClone();
  // A clone starts writable even when its source is frozen, which makes it the way to get a
  // changeable version.
  EXPECT_FALSE(c->getReadOnly());
  EXPECT_TRUE(c->isEqual(a.get()));
  // Works because b is a separate copy: freezing b did not freeze a.
  a->setNamePattern(u"*.doc");
  EXPECT_FALSE(*a == *b);
  basq::P<strx::CFileSetUnion> u(new strx::CFileSetUnion());
  u->add(a.get());
  // A union with one member takes the same entries as the member, but equality compares the kind
  // and structure of sets, not their effect.
  EXPECT_FALSE(a->isEqual(u.get()));
}

TEST(FileSetOperations, EmptyUnionsAndDifferences) {
  basq::P<strx::CFileSetUnion> u(new strx::CFileSetUnion()), u2(new strx::CFileSetUnion());
  basq::P<strx::CFileSetDifference> d(new strx::CFileSetDifference());
  const auto docs = entry(u"C:\\Data\\docs", true);
  // With no members both kinds answer no to all of these questions, including "all children",
  // which might be expected to hold for nothing.
  for (IFileSet* s : {static_cast<IFileSet*>(u.get()), static_cast<IFileSet*>(d.get())}) {
    EXPECT_FALSE(s->isInSet(docs));
    EXPECT_FALSE(s->isAtLeastOnePossibleChildInSet(docs));
    EXPECT_FALSE(s->areAllPossibleChildrenInSet(docs));
    EXPECT_FALSE(s->areAnyInclusionPartsMatchAnywhere());
    EXPECT_FALSE(s->isOriginallyIncludingBaseFolder(CBackupPath(u"C:\\Data")));
    EXPECT_TRUE(basq::enumToVector(*s->getBaseFolderEnum()).empty());
  }
  EXPECT_TRUE(u->isEqual(u2.get()));

  basq::P<CFileSet> a = set(u"C:\\Data", u"*.txt", true, true), b = set(u"C:\\Data", u"docs", true, false);
  d->add(a.get());
  EXPECT_EQ(membersOf(*d), membersOf(*a)) << "one member: the member itself";
  u->add(a.get())->add(b.get());
  EXPECT_EQ(basq::enumToVector(*u->getBaseFolderEnum()).size(), 2u) << "duplicates stay";
  // The members give "01101110" and "00011100", and an entry is in the union if either has a 1.
  EXPECT_EQ(membersOf(*u), "01111110");

  basq::P<strx::CFileSetUnionWithSingleFixedBaseFolder> f(new strx::CFileSetUnionWithSingleFixedBaseFolder());
  f->add(a.get())->add(b.get());
  f->setFixedBaseFolder(CBackupPath(u"C:\\Data"));
  // Equality depends on the side that is asked. The plain union compares the members and accepts
  // f, while f, which also has a fixed base folder, does not accept the plain union.
  EXPECT_TRUE(u->isEqual(f.get()));
  EXPECT_FALSE(f->isEqual(u.get()));
  u2->add(b.get())->add(a.get());
  EXPECT_FALSE(u->isEqual(u2.get())) << "order counts";
  EXPECT_TRUE(f->deepClone()->isEqual(f.get()));
  // The fixed folder is listed once in place of the base folders of the members, which the plain
  // union above lists twice.
  EXPECT_EQ(basq::enumToVector(*f->getBaseFolderEnum()).size(), 1u);
}

TEST(FileSetOperations, OverlapAndMergeOfFixedBaseFolders) {
  auto fixed = [](const char16_t* folder, basq::P<CFileSet> member) {
    basq::P<strx::CFileSetUnionWithSingleFixedBaseFolder> u(new strx::CFileSetUnionWithSingleFixedBaseFolder());
    u->add(member.get());
    u->setFixedBaseFolder(CBackupPath(basq::String(folder)));
    return u;
  };
  auto outer = fixed(u"C:\\A", set(u"C:\\A", u"*", true, true));
  auto inner = fixed(u"C:\\A\\B", set(u"C:\\A\\B", u"*.doc", true, true));
  EXPECT_TRUE(outer->overlapsOrTouches(*inner));
  EXPECT_TRUE(inner->overlapsOrTouches(*outer));
  EXPECT_FALSE(outer->overlapsOrTouches(*fixed(u"C:\\B", set(u"C:\\B", u"*", true, true))));
  // C:\AB starts with the same letters as C:\A but is a sibling, not a folder below it.
  EXPECT_FALSE(outer->overlapsOrTouches(*fixed(u"C:\\AB", set(u"C:\\AB", u"*", true, true))));
  // C:\A\B cannot hold anything of a flat *.txt set of C:\A.
  EXPECT_FALSE(fixed(u"C:\\A", set(u"C:\\A", u"*.txt", false, true))->overlapsOrTouches(*inner));

  // The target takes over the members of the other union and the outer of the two folders: inner
  // moves from C:\A\B up to C:\A and then has two members. The entry C:\A\x is in it only through
  // the member from outer.
  inner->mergeWithOverlappingOrTouchingFileSet(*outer);
  EXPECT_EQ(inner->getFixedBaseFolder().getPath(), u"C:\\A");
  EXPECT_EQ(inner->getEnum(0).getCount(), 2);
  EXPECT_TRUE(inner->isInSet(entry(u"C:\\A\\x", false)));
  EXPECT_TRUE(inner->isInSet(entry(u"C:\\A\\B\\y.doc", false)));

  auto frozen = fixed(u"C:\\A", set(u"C:\\A", u"*", true, true));
  frozen->setReadOnly();
  // The refused operation is reported as "add" because the merge brings in members by that route.
  // The member count stays at 1, so nothing was taken over before the error.
  expectReadOnlyError([&] { frozen->mergeWithOverlappingOrTouchingFileSet(*outer); }, "add");
  EXPECT_EQ(frozen->getEnum(0).getCount(), 1);
}

TEST(FileSetOperations, ReadOnlyReachesMembers) {
  basq::P<CFileSet> a = set(u"C:\\Data", u"*", true, true), b = set(u"C:\\Data\\docs", u"*", true, true);
  basq::P<strx::CFileSetDifference> d(new strx::CFileSetDifference());
  d->add(a.get())->add(b.get());
  // Must come before setReadOnly, since a refresh counts as a change and is refused afterwards.
  d->refresh();
  d->setReadOnly();
  // The difference holds the same objects the caller added, not copies, so freezing it also
  // freezes a and b for other users of them.
  EXPECT_TRUE(a->getReadOnly());
  EXPECT_TRUE(b->getReadOnly());
  expectReadOnlyError([&] { a->setFileTypeMask(1); }, "setFileTypeMask");
  expectReadOnlyError([&] { d->refresh(); }, "refresh");
  expectReadOnlyError([&] { d->add(a.get()); }, "add");
  basq::P<IFileSet> copy = d->deepClone();
  // Succeeds because the clone is not frozen, and the comparison after it ignores that difference.
  copy->refresh();
  EXPECT_TRUE(copy->isEqual(d.get()));
}
