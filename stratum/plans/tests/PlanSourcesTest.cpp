/*
 * Checks what is derived from file sets and plans: base folders, volume roots, network share roots
 * and the file sets a backup walks. The first tests feed plain folder lists through a stub file
 * set; the later ones build a plan with planStoringIn, change its location, application roots or
 * rules, and derive again. Results arrive either as enumerators, drained into vectors here, or in
 * a set of roots owned by the caller. Whether such a set is extended or emptied first depends on
 * the function, and the tests pin down both behaviours.
 */
#include <gtest/gtest.h>

#include "basq/Error.h"
#include "strx/FileSetOperations.h"
#include "strx/PlanSources.h"
#include "TestPlans.h"

using basq::P;
using basq::String;
using namespace strx;

namespace {

// A file set that only knows its base folders.
class CFolderListFileSet : public basq::CBase, public virtual IFileSet {
 public:
  // The flag only feeds areAnyInclusionPartsMatchAnywhere, which lets a test trigger the refusal
  // of such sets without real inclusion patterns.
  explicit CFolderListFileSet(std::vector<String> folders, bool matchAnywhere = false)
      : m_folders(std::move(folders)), m_matchAnywhere(matchAnywhere) {}
  void setReadOnly() override {}
  bool getReadOnly() const override { return false; }
  void refresh() override {}
  // Each call builds a new enumerator over its own vector, so repeated walks start at the first
  // folder again. Empty strings are passed on unfiltered, because several tests need them to reach
  // the code under test.
  P<basq::ITEnum<CBackupPath>> getBaseFolderEnum() const override {
    std::vector<CBackupPath> v;
    for (const String& f : m_folders) v.emplace_back(f);
    return P<basq::ITEnum<CBackupPath>>(new basq::TEnum<CBackupPath>(std::move(v)));
  }
  bool areAnyInclusionPartsMatchAnywhere() const override { return m_matchAnywhere; }
  bool isAtLeastOnePossibleChildInSet(const OptimizedItemInfo&) const override { return false; }
  bool isAtLeastOnePossibleChildInSet(const IBackupFileInfo&) const override { return false; }
  bool areAllPossibleChildrenInSet(const OptimizedItemInfo&) const override { return false; }
  bool areAllPossibleChildrenInSet(const IBackupFileInfo&) const override { return false; }
  bool isInSet(const OptimizedItemInfo&) const override { return false; }
  bool isInSet(const IBackupFileInfo&) const override { return false; }
  bool isOriginallyIncludingBaseFolder(const CBackupPath&) const override { return false; }
  bool isEqual(const IFileSet*) const override { return false; }
  // Returns null, so this stub suits only code that does not clone its file sets.
  P<IFileSet> deepClone() const override { return nullptr; }

 private:
  std::vector<String> m_folders;
  bool m_matchAnywhere;
};

// Makes one stub per inner list, all with the same match-anywhere value.
P<basq::ITEnum<P<IFileSet>>> sets(std::vector<std::vector<String>> folders, bool matchAnywhere = false) {
  std::vector<P<IFileSet>> v;
  for (auto& f : folders) v.push_back(P<IFileSet>(new CFolderListFileSet(f, matchAnywhere)));
  return P<basq::ITEnum<P<IFileSet>>>(new basq::TEnum<P<IFileSet>>(std::move(v)));
}

}  // namespace

TEST(PlanSources, BaseFoldersAreSortedOnceEach) {
  // Both sets name C:\a, yet it comes out once. The order is that of the strings, not of the
  // input: C, then D, then the bar character.
  auto out = basq::enumToVector(
      *getBaseFolderPathStringsFromFileSets(sets({{u"D:\\b", u"C:\\a"}, {u"C:\\a", u"|:p|/srv"}})));
  EXPECT_EQ(out, (std::vector<String>{u"C:\\a", u"D:\\b", u"|:p|/srv"}));
  // The input has the |:p| folder first, but sorting puts C:\a in front, hence type 1 before type
  // 2.
  auto paths = basq::enumToVector(*getBaseFolderPathsFromFileSets(sets({{u"|:p|/srv", u"C:\\a"}})));
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(paths[0].getPathType().getTypeID(), 1);
  EXPECT_EQ(paths[1].getPathType().getTypeID(), 2);
  try {
    // The valid folder comes first, so this also shows that the empty one is caught later in the
    // walk.
    getBaseFolderPathStringsFromFileSets(sets({{u"C:\\a", u""}}));
    FAIL();
  } catch (const basq::CError& e) {
    EXPECT_EQ(e.getMessage(), String(u"Empty fileset base folders are not supported."));
    EXPECT_EQ(e.getCode(), -1);
  }
  basq::TSet<String> set{u"x"};
  basq::TEnum<String> more(std::vector<String>{u"y", u"x"});
  addEnumToSet(&set, &more);
  EXPECT_EQ(set.getCount(), 2u);
}

TEST(PlanSources, VolumeRootsOncePerVolume) {
  // Three of the four paths lie on C: and collapse into one root; |:p|/srv contributes none.
  basq::TEnum<String> paths(std::vector<String>{u"C:\\a", u"C:\\b\\c", u"|:p|/srv", u"C:\\d"});
  auto roots = basq::enumToVector(*getAvailableVolumeRootsFromBackupPaths(&paths));
  ASSERT_EQ(roots.size(), 1u) << roots[0].toUTF8() << " " << roots.back().toUTF8();
  EXPECT_TRUE(roots[0].equalsNoCase(u"C:\\")) << roots[0].toUTF8();
  // Drive letters in either case name one volume.
  basq::TEnum<String> mixed(std::vector<String>{u"c:\\a", u"C:\\b", u"c:\\"});
  auto mixedRoots = basq::enumToVector(*getAvailableVolumeRootsFromBackupPaths(&mixed));
  ASSERT_EQ(mixedRoots.size(), 1u) << mixedRoots[0].toUTF8() << " " << mixedRoots.back().toUTF8();
  EXPECT_EQ(basq::enumToVector(*getAvailableVolumesFromFileSets(sets({{u"c:\\a"}, {u"C:\\b"}}))).size(), 1u);
  basq::TEnum<String> withEmpty(std::vector<String>{u"C:\\a", u""});
  EXPECT_THROW(getAvailableVolumeRootsFromBackupPaths(&withEmpty), basq::CError);

  auto fromSets = basq::enumToVector(*getAvailableVolumesFromFileSets(sets({{u"C:\\a"}, {u"C:\\b", u"|$|/v"}})));
  EXPECT_EQ(fromSets.size(), 1u);
  try {
    // The same folder is accepted without the flag; here the flag alone makes the call throw.
    getAvailableVolumesFromFileSets(sets({{u"C:\\a"}}, true));
    FAIL();
  } catch (const basq::CError& e) {
    EXPECT_NE(e.getMessage().find(u"'Match anywhere' filesets are not supported"), String::npos);
  }
  EXPECT_THROW(getAvailableVolumesFromFileSets(sets({{u""}})), basq::CError);
}

TEST(PlanSources, NetworkRootsOfNativeBaseFolders) {
  // Starts with a root already in the set, to show that the function adds to what the caller has
  // collected.
  std::set<String> roots{u"\\\\old\\kept"};
  P<IFileSet> set(new CFolderListFileSet({u"\\\\srv\\share\\a", u"\\\\srv\\share\\b", u"C:\\x", u"|:p|/mnt",
                                          u"\\\\?\\UNC\\other\\s\\y"}));
  getWindowsNetRootsFromFileSet(roots, set);
  EXPECT_EQ(roots, (std::set<String>{u"\\\\old\\kept", u"\\\\srv\\share", u"\\\\other\\s"}));
  P<IFileSet> empty(new CFolderListFileSet({u""}));
  EXPECT_THROW(getWindowsNetRootsFromFileSet(roots, empty), basq::CError);
}

namespace {

using namespace strxtest::plans;

// Lists the members of a difference: the including set first, then the sets taken away from it.
// Another kind of set gives an empty list, so the size checks in the tests fail instead of a null
// pointer being used.
std::vector<P<IFileSet>> membersOf(const P<IFileSet>& set) {
  auto* difference = dynamic_cast<CFileSetDifference*>(set.get());
  if (!difference) return {};
  return basq::enumToVector(*difference->getIEnum(0));
}

}  // namespace

TEST(PlanSources, OneDifferencePerInclusionRuleWithoutTheLocalStorage) {
  P<CTestFilePlan> plan = planStoringIn(basq::CURI(u"E:\\Backups"));
  auto sets = basq::enumToVector(*createFileSetIEnumFromPlan(plan));
  ASSERT_EQ(sets.size(), 2u);
  auto includedRules = basq::enumToVector(*plan->inclusions->getIEnum());
  auto excludedRule = basq::enumToVector(*plan->exclusions->getIEnum())[0];
  for (size_t i = 0; i < sets.size(); ++i) {
    auto members = membersOf(sets[i]);
    ASSERT_EQ(members.size(), 3u) << i;
    // Compares addresses, not contents: the difference has to refer to the rule's own file set
    // rather than to a clone.
    EXPECT_EQ(members[0].get(), static_cast<IFileSet*>(includedRules[i]->getFileSet().get()));
    EXPECT_EQ(members[1].get(), static_cast<IFileSet*>(excludedRule->getFileSet().get()));
    // The third member has no rule behind it; it is made for the plan's local storage folder. Its
    // pattern and recursion cover the whole folder, which keeps a plan from backing up its own
    // output.
    auto* storage = dynamic_cast<CFileSet*>(members[2].get());
    ASSERT_TRUE(storage);
    auto folders = basq::enumToVector(*storage->getBaseFolderEnum());
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_TRUE(folders[0].getPath().equalsNoCase(u"E:\\Backups\\Store")) << folders[0].getPath().toUTF8();
    EXPECT_EQ(storage->getNamePattern(), String(u"*"));
    EXPECT_TRUE(storage->isRecursive());
    EXPECT_FALSE(storage->areFoldersTransparent());
    EXPECT_FALSE(storage->isCaseSensitive());
  }
}

TEST(PlanSources, RemoteStorageAddsNoStorageFolderMember) {
  // A web location has no local folder to leave out, so only the inclusion and the exclusion
  // remain as members.
  P<CTestFilePlan> plan = planStoringIn(basq::CURI(u"https://dav.example.net/backups"));
  auto sets = basq::enumToVector(*createFileSetIEnumFromPlan(plan));
  ASSERT_EQ(sets.size(), 2u);
  for (const auto& set : sets) EXPECT_EQ(membersOf(set).size(), 2u);
  // A plan without a location must work too, and gives the same two members.
  plan->setLocation(nullptr);
  EXPECT_EQ(membersOf(basq::enumToVector(*createFileSetIEnumFromPlan(plan))[0]).size(), 2u);
}

TEST(PlanSources, PlanBaseFoldersIncludeApplicationRoots) {
  P<CTestFilePlan> plan = planStoringIn(basq::CURI(u"E:\\Backups"));
  EXPECT_EQ(basq::enumToVector(*getBaseFolderPathStringsFromBackupPlan(plan)),
            (std::vector<String>{u"C:\\Users", u"\\\\srv\\share\\docs"}));
  P<CTwoRootInfos> infos = basq::makeP<CTwoRootInfos>();
  // C:\Users is now both an inclusion folder and an application root, but is listed once. D:\edge
  // precedes D:\ff because the result is sorted, whichever factory comes first.
  infos->firefox = basq::makeP<CFolderListRootFactory>(std::vector<String>{u"D:\\ff", u"C:\\Users"});
  infos->edge = basq::makeP<CFolderListRootFactory>(std::vector<String>{u"D:\\edge"});
  plan->infos = infos;
  EXPECT_EQ(basq::enumToVector(*getBaseFolderPathStringsFromBackupPlan(plan)),
            (std::vector<String>{u"C:\\Users", u"D:\\edge", u"D:\\ff", u"\\\\srv\\share\\docs"}));
}

TEST(PlanSources, NetworkRootsOfPlansAndRules) {
  P<CTestFilePlan> plan = planStoringIn(basq::CURI(u"\\\\nas\\backups"));
  // This function empties the set before filling it, so the stale root has to vanish. The plan's
  // own location on \\nas is absent from the result because only sources count.
  std::set<String> roots{u"\\\\stale\\root"};
  getWindowsNetRootsFromPlanSources(roots, plan);
  EXPECT_EQ(roots, (std::set<String>{u"\\\\srv\\share"}));

  P<CTestImagePlan> imagePlan = basq::makeP<CTestImagePlan>();
  // The set still holds \\srv\share from the call before; an image plan adds no roots, so it ends
  // up empty.
  getWindowsNetRootsFromPlanSources(roots, imagePlan);
  EXPECT_TRUE(roots.empty());

  roots = {u"\\\\kept\\root"};
  plan->exclusions->add(folderRule(u"\\\\other\\s\\x", false));
  // Unlike the plan function, this one keeps the caller's roots and adds to them. It works on the
  // rule list it is given, here the exclusions.
  getWindowsNetRootsFromRules(roots, plan->exclusions);
  EXPECT_EQ(roots, (std::set<String>{u"\\\\kept\\root", u"\\\\other\\s"}));
}
