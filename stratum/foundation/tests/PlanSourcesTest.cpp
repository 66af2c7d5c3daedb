/*
 * Checks how base folders, volume roots, network roots and file sets are derived from file sets,
 * rules and whole backup plans. Small in-memory doubles feed the functions: a file set that yields
 * a fixed folder list, a rule list kept in a vector, and plans that hand out whatever rules,
 * location and application roots a test puts into them. planStoringIn builds the plan that the
 * later tests share, with two inclusion rules and one exclusion rule, so that the parent of the
 * storage folder is the part that varies. Results are compared as folder text, or by pointer where
 * the plan's own file sets must be reused.
 */
#include <gtest/gtest.h>

#include "basq/Error.h"
#include "strx/BackupOptions.h"
#include "strx/FileSetOperations.h"
#include "strx/FileSystemBackupLocation.h"
#include "strx/ImageBackupPlan.h"
#include "strx/PlanSources.h"
#include "strx/Rule.h"

using basq::P;
using basq::String;
using namespace strx;

namespace {

// A file set that only knows its base folders.
class CFolderListFileSet : public basq::CBase, public virtual IFileSet {
 public:
  // The flag marks the whole set as one that getAvailableVolumesFromFileSets rejects; the default
  // keeps it acceptable there.
  explicit CFolderListFileSet(std::vector<String> folders, bool matchAnywhere = false)
      : m_folders(std::move(folders)), m_matchAnywhere(matchAnywhere) {}
  void setReadOnly() override {}
  bool getReadOnly() const override { return false; }
  void refresh() override {}
  // Builds a new enumerator on each call, so one set can be walked repeatedly from its first
  // folder. Order, duplicates and empty strings are passed on as given, which leaves sorting,
  // merging and rejecting to the functions under test.
  P<basq::ITEnum<CBackupPath>> getBaseFolderEnum() const override {
    std::vector<CBackupPath> v;
    for (const String& f : m_folders) v.emplace_back(f);
    return P<basq::ITEnum<CBackupPath>>(new basq::TEnum<CBackupPath>(std::move(v)));
  }
  bool areAnyInclusionPartsMatchAnywhere() const override { return m_matchAnywhere; }
  // Membership questions are all answered with false, so results that depend on these sets come
  // from the base folders and the flag, not from matching.
  bool isAtLeastOnePossibleChildInSet(const OptimizedItemInfo&) const override { return false; }
  bool isAtLeastOnePossibleChildInSet(const IBackupFileInfo&) const override { return false; }
  bool areAllPossibleChildrenInSet(const OptimizedItemInfo&) const override { return false; }
  bool areAllPossibleChildrenInSet(const IBackupFileInfo&) const override { return false; }
  bool isInSet(const OptimizedItemInfo&) const override { return false; }
  bool isInSet(const IBackupFileInfo&) const override { return false; }
  bool isOriginallyIncludingBaseFolder(const CBackupPath&) const override { return false; }
  bool isEqual(const IFileSet*) const override { return false; }
  P<IFileSet> deepClone() const override { return nullptr; }

 private:
  std::vector<String> m_folders;
  bool m_matchAnywhere;
};

// Makes one file set from each inner list, in the given order and with the same flag: {{a, b},
// {c}} gives two sets, the first with two base folders.
P<basq::ITEnum<P<IFileSet>>> sets(std::vector<std::vector<String>> folders, bool matchAnywhere = false) {
  std::vector<P<IFileSet>> v;
  for (auto& f : folders) v.push_back(P<IFileSet>(new CFolderListFileSet(f, matchAnywhere)));
  return P<basq::ITEnum<P<IFileSet>>>(new basq::TEnum<P<IFileSet>>(std::move(v)));
}

}  // namespace

TEST(PlanSources, BaseFoldersAreSortedOnceEach) {
  // C:\a stands in both sets but comes out once. The order is that of the characters, C before D
  // before |, so the |:p| path is last.
  auto out = basq::enumToVector(
      *getBaseFolderPathStringsFromFileSets(sets({{u"D:\\b", u"C:\\a"}, {u"C:\\a", u"|:p|/srv"}})));
  EXPECT_EQ(out, (std::vector<String>{u"C:\\a", u"D:\\b", u"|:p|/srv"}));
  // The variant that returns path objects sorts as well: C:\a was given second and arrives first,
  // with type ID 1, ahead of the |:p| path with type ID 2.
  auto paths = basq::enumToVector(*getBaseFolderPathsFromFileSets(sets({{u"|:p|/srv", u"C:\\a"}})));
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(paths[0].getPathType().getTypeID(), 1);
  EXPECT_EQ(paths[1].getPathType().getTypeID(), 2);
  // One empty folder fails the whole call, even behind a usable one. FAIL() returns from the test,
  // so a call that doesn't throw cannot pass unnoticed.
  try {
    getBaseFolderPathStringsFromFileSets(sets({{u"C:\\a", u""}}));
    FAIL();
  } catch (const basq::CError& e) {
    EXPECT_EQ(e.getMessage(), String(u"Empty fileset base folders are not supported."));
    EXPECT_EQ(e.getCode(), -1);
  }
  basq::TSet<String> set{u"x"};
  // The enum repeats the x already in the set, so three strings leave two entries.
  basq::TEnum<String> more(std::vector<String>{u"y", u"x"});
  addEnumToSet(&set, &more);
  EXPECT_EQ(set.getCount(), 2u);
}

TEST(PlanSources, VolumeRootsOncePerVolume) {
  // The three C: paths share one root and the |:p| path contributes none, so four paths give one
  // root.
  basq::TEnum<String> paths(std::vector<String>{u"C:\\a", u"C:\\b\\c", u"|:p|/srv", u"C:\\d"});
  auto roots = basq::enumToVector(*getAvailableVolumeRootsFromBackupPaths(&paths));
  ASSERT_EQ(roots.size(), 1u) << roots[0].toUTF8() << " " << roots.back().toUTF8();
  // Compared without case, so the test doesn't fix the case of the drive letter.
  EXPECT_TRUE(roots[0].equalsNoCase(u"C:\\")) << roots[0].toUTF8();
  basq::TEnum<String> withEmpty(std::vector<String>{u"C:\\a", u""});
  EXPECT_THROW(getAvailableVolumeRootsFromBackupPaths(&withEmpty), basq::CError);

  // Volumes are merged across sets too: C: occurs in both and counts once, and the |$| path adds
  // nothing.
  auto fromSets = basq::enumToVector(*getAvailableVolumesFromFileSets(sets({{u"C:\\a"}, {u"C:\\b", u"|$|/v"}})));
  EXPECT_EQ(fromSets.size(), 1u);
  // The same C:\a is accepted above; here the flag alone causes the refusal. Just a part of the
  // message is compared, so the text around it may change.
  try {
    getAvailableVolumesFromFileSets(sets({{u"C:\\a"}}, true));
    FAIL();
  } catch (const basq::CError& e) {
    EXPECT_NE(e.getMessage().find(u"'Match anywhere' filesets are not supported"), String::npos);
  }
  EXPECT_THROW(getAvailableVolumesFromFileSets(sets({{u""}})), basq::CError);
}

TEST(PlanSources, NetworkRootsOfNativeBaseFolders) {
  std::set<String> roots{u"\\\\old\\kept"};
  P<IFileSet> set(new CFolderListFileSet({u"\\\\srv\\share\\a", u"\\\\srv\\share\\b", u"C:\\x", u"|:p|/mnt",
                                          u"\\\\?\\UNC\\other\\s\\y"}));
  getWindowsNetRootsFromFileSet(roots, set);
  EXPECT_EQ(roots, (std::set<String>{u"\\\\old\\kept", u"\\\\srv\\share", u"\\\\other\\s"}));
  P<IFileSet> empty(new CFolderListFileSet({u""}));
  EXPECT_THROW(getWindowsNetRootsFromFileSet(roots, empty), basq::CError);
}

namespace {

// Keeps rules in the order they were added and hands out the same objects, so a test can compare
// their file sets by pointer. Defaults are not tracked: the methods that edit them do nothing.
class CRuleList : public basq::CBase, public virtual IBackupRules {
 public:
  // The raw pointer is kept as a P, so a rule passed from a temporary, as planStoringIn does,
  // lives on in the list.
  void add(CRule* rule) override { m_rules.push_back(rule); }
  void remove(CRule*) override {}
  void clear() override { m_rules.clear(); }
  void addDefault(CRule*) override {}
  void clearDefaults() override {}
  void restoreDefaults() override {}
  void updateDefaultInstances() override {}
  P<basq::ITEnum<P<CRule>>> getIEnum() const override {
    return P<basq::ITEnum<P<CRule>>>(new basq::TEnum<P<CRule>>(m_rules));
  }
  // Answers with the full rule list, since no rule is marked as a default here.
  P<basq::ITEnum<P<CRule>>> getDefaultsIEnum() const override { return getIEnum(); }
  P<IBackupRules> deepClone() const override { return nullptr; }
  void deepCopyFrom(const IBackupRules*) override {}

 private:
  std::vector<P<CRule>> m_rules;
};

// Supplies just the real folders behind a virtual root. The root folder itself is null, so this
// factory serves where base folders are collected and not where a virtual tree is opened.
class CFolderListRootFactory : public basq::CBase, public virtual IVirtualRootFactory {
 public:
  explicit CFolderListRootFactory(std::vector<String> folders) : m_folders(std::move(folders)) {}
  CBackupPath getRootBackupPath() const override { return CBackupPath(); }
  P<IVirtualFolder> createRootFolder(IBackupFileSystem*) const override { return nullptr; }
  P<IVirtualFileObjectFactory> deepClone() const override { return nullptr; }
  P<basq::ITEnum<String>> getBaseFoldersOfContainedRealObjects() const override {
    return P<basq::ITEnum<String>>(new basq::TEnum<String>(m_folders));
  }

 private:
  std::vector<String> m_folders;
};

// Only the Firefox and Edge roots are set; the others stay null.
class CTwoRootInfos : public basq::CBase, public virtual ISmartRuleInfos {
 public:
  P<ISmartRuleInfos> deepClone() const override { return nullptr; }
  void deepCopyFrom(const ISmartRuleInfos*) override {}
// Writes the getter and setter for one root name, with the second argument choosing the member
// behind them. Six names share m_none, which stays null as long as none of their setters is
// called; Firefox and Edge have members of their own that a test can fill directly.
#define STRX_ROOT(Name, member)                                                        \
  P<IVirtualRootFactory> get##Name##VirtualRootFactory() const override { return member; } \
  void set##Name##VirtualRootFactory(IVirtualRootFactory* f) override { member = f; }
  STRX_ROOT(Outlook, m_none)
  STRX_ROOT(WindowsContacts, m_none)
  STRX_ROOT(Favorites, m_none)
  STRX_ROOT(Firefox, firefox)
  STRX_ROOT(Thunderbird, m_none)
  STRX_ROOT(Chrome, m_none)
  STRX_ROOT(WindowsCommunicationsApps, m_none)
  STRX_ROOT(MicrosoftEdge, edge)
#undef STRX_ROOT
  P<IVirtualRootFactory> firefox, edge;

 private:
  P<IVirtualRootFactory> m_none;
};

// The plan-kind operations are not needed here; the location is any kind.
class CTestImagePlan : public CImageBackupPlan {
 public:
  // Holds the location through its interface, so a file system location and null are both
  // accepted.
  void setLocation(IBackupLocation* location) override { m_anyLocation = location; }
  basq::PC<IBackupLocation> getLocation() const override { return m_anyLocation; }
  P<IBackupLocation> getLocation() override { return m_anyLocation; }
  String getBackupLocationDescription() const override { return {}; }
  void ensureDefaultRulesInitialized() override {}
  void restoreDefaultRules() override {}
  P<IBackupPlanBase> clonePlanBase() const override { return nullptr; }
  void verifySupported(CAppConfig&, bool) override {}

 private:
  P<IBackupLocation> m_anyLocation;
};

// A file plan made of an image plan's common part and rule lists.
class CTestFilePlan : public CTestImagePlan, public virtual IBackupPlan {
 public:
  basq::PC<IBackupRules> getInclusionRules() const override { return inclusions; }
  P<IBackupRules> getInclusionRules() override { return inclusions; }
  basq::PC<IBackupRules> getExclusionRules() const override { return exclusions; }
  P<IBackupRules> getExclusionRules() override { return exclusions; }
  void setInclusionRules(IBackupRules* rules) override { inclusions = rules; }
  void setExclusionRules(IBackupRules* rules) override { exclusions = rules; }
  // Both overloads return null, so the functions tested with this plan have to manage without
  // options.
  basq::PC<CBackupOptions> getOptions() const override { return nullptr; }
  P<CBackupOptions> getOptions() override { return nullptr; }
  basq::PC<ISmartRuleInfos> getSmartRuleInfos() const override { return infos; }
  P<ISmartRuleInfos> getSmartRuleInfos() override { return infos; }
  void setSmartRuleInfos(ISmartRuleInfos* i) override { infos = i; }

  // Both lists exist from construction and can take rules at once, while infos stays null until a
  // test assigns it, giving a plan without application roots.
  P<IBackupRules> inclusions = basq::makeP<CRuleList>();
  P<IBackupRules> exclusions = basq::makeP<CRuleList>();
  P<ISmartRuleInfos> infos;
};

// Covers everything below the folder. The flag has to agree with the list the rule goes into:
// planStoringIn passes true for inclusions and false for exclusions.
P<CRule> folderRule(const String& folder, bool including) {
  return basq::makeP<CRule>(basq::makeP<CFileSet>(CBackupPathSet(CBackupPath(folder)), u"*", CFileSet::Recursive,
                                                  CFileSet::FoldersOpaque, CFileSet::CaseInsensitive),
                            including);
}

P<CTestFilePlan> planStoringIn(const basq::CURI& parent) {
  P<CTestFilePlan> plan = basq::makeP<CTestFilePlan>();
  plan->inclusions->add(folderRule(u"\\\\srv\\share\\docs", true));
  plan->inclusions->add(folderRule(u"C:\\Users", true));
  plan->exclusions->add(folderRule(u"C:\\Users\\tmp", false));
  // The parent is given twice, inside the volume-based URI with a default volume ID and as a plain
  // URI. The store is named Store, so the parent E:\Backups leads to the storage folder
  // E:\Backups\Store.
  plan->setLocation(basq::makeP<CFileSystemBackupLocation>(u"Store", CVolumeBasedURI(basq::CVolumeID(), parent),
                                                           parent));
  return plan;
}

// Returns the members of a difference in their stored order. For any other kind of set the result
// is empty, so a wrong type shows up as a failed size check and not as a null dereference.
std::vector<P<IFileSet>> membersOf(const P<IFileSet>& set) {
  auto* difference = dynamic_cast<CFileSetDifference*>(set.get());
  if (!difference) return {};
  return basq::enumToVector(*difference->getIEnum(0));
}

}  // namespace

TEST(PlanSources, OneDifferencePerInclusionRuleWithoutTheLocalStorage) {
  P<CTestFilePlan> plan = planStoringIn(basq::CURI(u"E:\\Backups"));
  auto sets = basq::enumToVector(*createFileSetIEnumFromPlan(plan));
  // Two inclusion rules give two differences. Each has three members in a fixed order: its own
  // inclusion set, the plan's one exclusion set and the storage folder, which keeps the backup
  // from including its own store.
  ASSERT_EQ(sets.size(), 2u);
  auto includedRules = basq::enumToVector(*plan->inclusions->getIEnum());
  auto excludedRule = basq::enumToVector(*plan->exclusions->getIEnum())[0];
  for (size_t i = 0; i < sets.size(); ++i) {
    auto members = membersOf(sets[i]);
    ASSERT_EQ(members.size(), 3u) << i;
    // Pointer equality shows that the rules' file sets are used themselves and not cloned. The
    // casts bring both sides to the same interface type.
    EXPECT_EQ(members[0].get(), static_cast<IFileSet*>(includedRules[i]->getFileSet().get()));
    EXPECT_EQ(members[1].get(), static_cast<IFileSet*>(excludedRule->getFileSet().get()));
    // The storage set belongs to no rule, so there is no pointer to compare and its settings are
    // checked one by one.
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
  P<CTestFilePlan> plan = planStoringIn(basq::CURI(u"https://dav.example.net/backups"));
  auto sets = basq::enumToVector(*createFileSetIEnumFromPlan(plan));
  ASSERT_EQ(sets.size(), 2u);
  // An https location has no local folder to subtract, so the third member is absent: one
  // inclusion set and one exclusion set remain.
  for (const auto& set : sets) EXPECT_EQ(membersOf(set).size(), 2u);
  // A plan without a location is accepted and likewise gets no storage member.
  plan->setLocation(nullptr);
  EXPECT_EQ(membersOf(basq::enumToVector(*createFileSetIEnumFromPlan(plan))[0]).size(), 2u);
}

TEST(PlanSources, PlanBaseFoldersIncludeApplicationRoots) {
  P<CTestFilePlan> plan = planStoringIn(basq::CURI(u"E:\\Backups"));
  // Only inclusion rules count: neither the excluded C:\Users\tmp nor the storage folder appears.
  // A backslash sorts after the drive letters, which puts the network path last.
  EXPECT_EQ(basq::enumToVector(*getBaseFolderPathStringsFromBackupPlan(plan)),
            (std::vector<String>{u"C:\\Users", u"\\\\srv\\share\\docs"}));
  P<CTwoRootInfos> infos = basq::makeP<CTwoRootInfos>();
  // C:\Users comes from a rule and from the Firefox root but is listed once: two rule folders, two
  // Firefox folders and one Edge folder, less the duplicate, make four. The roots left null are
  // passed over.
  infos->firefox = basq::makeP<CFolderListRootFactory>(std::vector<String>{u"D:\\ff", u"C:\\Users"});
  infos->edge = basq::makeP<CFolderListRootFactory>(std::vector<String>{u"D:\\edge"});
  plan->infos = infos;
  EXPECT_EQ(basq::enumToVector(*getBaseFolderPathStringsFromBackupPlan(plan)),
            (std::vector<String>{u"C:\\Users", u"D:\\edge", u"D:\\ff", u"\\\\srv\\share\\docs"}));
}

TEST(PlanSources, NetworkRootsOfPlansAndRules) {
  P<CTestFilePlan> plan = planStoringIn(basq::CURI(u"\\\\nas\\backups"));
  // The stale entry must vanish, because this function replaces the set's content, whereas the
  // file set and rule variants add to it. The storage on \\nas is not a source and gives no root.
  std::set<String> roots{u"\\\\stale\\root"};
  getWindowsNetRootsFromPlanSources(roots, plan);
  EXPECT_EQ(roots, (std::set<String>{u"\\\\srv\\share"}));

  // An image plan has no folder rules. The set still holds \\srv\share from the call before, so an
  // empty result proves that it was cleared.
  P<CTestImagePlan> imagePlan = basq::makeP<CTestImagePlan>();
  getWindowsNetRootsFromPlanSources(roots, imagePlan);
  EXPECT_TRUE(roots.empty());

  roots = {u"\\\\kept\\root"};
  // The rule list is taken as it is, so exclusion rules yield roots too when passed directly. The
  // drive folder already in the list adds none, and the kept entry stays.
  plan->exclusions->add(folderRule(u"\\\\other\\s\\x", false));
  getWindowsNetRootsFromRules(roots, plan->exclusions);
  EXPECT_EQ(roots, (std::set<String>{u"\\\\kept\\root", u"\\\\other\\s"}));
}
