#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "strx/BackupRules.h"
#include "strx/SmartRuleInfos.h"
#include "strx/VirtualFolder.h"

namespace strx {
namespace {

using basq::P;

P<CRule> rule(const char16_t* id1, const char16_t* id2 = u"") {
  return basq::makeP<CRule>(basq::makeP<CFileSet>(), false, id1, id2);
}

std::vector<CRule*> list(const IBackupRules& rules, bool defaults = false) {
  std::vector<CRule*> out;
  P<basq::ITEnum<P<CRule>>> e = defaults ? rules.getDefaultsIEnum() : rules.getIEnum();
  P<CRule> r;
  while (e->next(r)) out.push_back(r.get());
  return out;
}

// The merge by ID: user rules (ID1/ID2) against default rules.
TEST(BackupRulesTest, DefaultsMergeByEitherID) {
  struct Case {
    const char* what;
    std::vector<std::pair<const char16_t*, const char16_t*>> user, defaults;
    // restoreDefaults: which defaults are appended; updateDefaultInstances:
    // which user positions become which default.
    std::vector<int> appended;
    std::vector<std::pair<int, int>> replaced;
  } cases[] = {
      {"empty user list", {}, {{u"a", u""}, {u"b", u"c"}}, {0, 1}, {}},
      {"ID1 = ID1", {{u"a", u""}}, {{u"a", u"z"}}, {}, {{0, 0}}},
      {"user ID1 = default ID2", {{u"v1", u""}}, {{u"v2", u"v1"}}, {}, {{0, 0}}},
      {"user ID2 = default ID1", {{u"x", u"v2"}}, {{u"v2", u"v1"}}, {}, {{0, 0}}},
      {"ID2 = ID2", {{u"x", u"v1"}}, {{u"v2", u"v1"}}, {}, {{0, 0}}},
      {"empty ID2s never match", {{u"x", u""}}, {{u"y", u""}}, {0}, {}},
      {"case counts", {{u"A", u""}}, {{u"a", u""}}, {0}, {}},
      {"two defaults on one position: the later wins", {{u"a", u"b"}}, {{u"a", u""}, {u"c", u"a"}}, {}, {{0, 1}}},
      {"order kept behind users", {{u"u", u""}}, {{u"d1", u""}, {u"u", u""}, {u"d2", u""}}, {0, 2}, {{0, 1}}},
  };
  for (const Case& c : cases) {
    std::vector<P<CRule>> users, defaults;
    auto build = [&](CBackupRules& r) {
      users.clear();
      defaults.clear();
      for (auto [a, b] : c.user) users.push_back(rule(a, b)), r.add(users.back());
      for (auto [a, b] : c.defaults) defaults.push_back(rule(a, b)), r.addDefault(defaults.back());
    };
    CBackupRules restored;
    build(restored);
    restored.restoreDefaults();
    std::vector<CRule*> want;
    for (auto& u : users) want.push_back(u.get());
    for (int i : c.appended) want.push_back(defaults[i].get());
    EXPECT_EQ(list(restored), want) << c.what;
    restored.restoreDefaults();
    EXPECT_EQ(list(restored), want) << c.what << ": a second restore adds nothing";

    CBackupRules updated;
    build(updated);
    updated.updateDefaultInstances();
    want.clear();
    for (auto& u : users) want.push_back(u.get());
    for (auto [at, d] : c.replaced) want[at] = defaults[d].get();
    EXPECT_EQ(list(updated), want) << c.what << ": the length stays";
    EXPECT_EQ(list(updated, true).size(), c.defaults.size()) << c.what;
  }
}

TEST(BackupRulesTest, FindRemoveAndClear) {
  CBackupRules rules;
  P<CRule> a = rule(u"a", u"b"), b = rule(u"c"), twin = a->clone();
  rules.add(a);
  rules.add(b);
  rules.add(a);
  rules.addDefault(b);
  EXPECT_EQ(rules.findRule(u"b", u""), 0);
  EXPECT_EQ(rules.findRule(u"x", u"c"), 1);
  EXPECT_EQ(rules.findRule(u"x", u""), -1);
  rules.remove(twin.get());
  EXPECT_EQ(list(rules).size(), 3u) << "a copy is another rule";
  rules.remove(a.get());
  EXPECT_EQ(list(rules), (std::vector<CRule*>{b.get(), a.get()}));
  rules.clear();
  EXPECT_TRUE(list(rules).empty());
  EXPECT_EQ(list(rules, true).size(), 1u);
  rules.add(a);
  rules.clearDefaults();
  EXPECT_EQ(list(rules).size(), 1u);
  EXPECT_TRUE(list(rules, true).empty());
}

TEST(BackupRulesTest, ClonesCopyRulesAndShareFileSets) {
  CBackupRules source;
  P<CRule> shared = rule(u"s");
  source.add(shared);
  source.add(rule(u"u", u"v"));
  source.addDefault(shared);
  for (int way = 0; way < 2; ++way) {
    P<IBackupRules> clone = way == 0 ? source.deepClone() : P<IBackupRules>(new CBackupRules(source));
    std::vector<CRule*> users = list(*clone), defaults = list(*clone, true);
    ASSERT_EQ(users.size(), 2u);
    ASSERT_EQ(defaults.size(), 1u);
    EXPECT_NE(users[0], shared.get());
    EXPECT_NE(users[0], defaults[0]) << "a rule in both lists becomes two rules";
    EXPECT_EQ(users[0]->getFileSet().get(), shared->getFileSet().get());
    EXPECT_EQ(users[1]->getID2(), u"v");
    clone->remove(users[1]);
    clone->add(rule(u"new"));
    EXPECT_EQ(list(source).size(), 2u);
    EXPECT_EQ(list(source)[1]->getID1(), u"u");
    users[0]->getFileSet()->setNamePattern(u"*.changed");
    EXPECT_EQ(shared->getFileSet()->getNamePattern(), u"*.changed") << "file sets are shared";
  }
  // Copying from itself keeps what it held.
  source.deepCopyFrom(&source);
  EXPECT_EQ(list(source).size(), 2u);
  EXPECT_EQ(list(source, true).size(), 1u);
}

class CCountedRoot : public basq::CBase, public virtual IVirtualRootFactory {
 public:
  explicit CCountedRoot(const char16_t* path) : m_path(path) {}
  CBackupPath getRootBackupPath() const override { return CBackupPath(m_path); }
  P<IVirtualFolder> createRootFolder(IBackupFileSystem*) const override { return nullptr; }
  P<IVirtualFileObjectFactory> deepClone() const override { return P<IVirtualFileObjectFactory>(new CClone(m_path)); }
  P<basq::ITEnum<basq::String>> getBaseFoldersOfContainedRealObjects() const override { return nullptr; }

 private:
  // A clone is both kinds of factory, as the real root factories are.
  class CClone : public basq::CBase, public virtual IVirtualFileObjectFactory, public virtual IVirtualRootFactory {
   public:
    explicit CClone(basq::String path) : m_path(std::move(path)) {}
    P<CVirtualFileObject> createFileObject(CVirtualFolder*, IBackupFileSystem*) const override { return nullptr; }
    CBackupPath getRootBackupPath() const override { return CBackupPath(m_path); }
    P<IVirtualFolder> createRootFolder(IBackupFileSystem*) const override { return nullptr; }
    P<IVirtualFileObjectFactory> deepClone() const override { return P<IVirtualFileObjectFactory>(new CClone(m_path)); }
    P<basq::ITEnum<basq::String>> getBaseFoldersOfContainedRealObjects() const override { return nullptr; }

   private:
    basq::String m_path;
  };
  basq::String m_path;
};

// Clones of a factory that are no root factory.
class CBadRoot : public CCountedRoot {
 public:
  CBadRoot() : CCountedRoot(u"|$bad|/") {}
  P<IVirtualFileObjectFactory> deepClone() const override { return P<IVirtualFileObjectFactory>(new COnly()); }

 private:
  class COnly : public basq::CBase, public virtual IVirtualFileObjectFactory {
   public:
    P<CVirtualFileObject> createFileObject(CVirtualFolder*, IBackupFileSystem*) const override { return nullptr; }
    P<IVirtualFileObjectFactory> deepClone() const override { return nullptr; }
    P<basq::ITEnum<basq::String>> getBaseFoldersOfContainedRealObjects() const override { return nullptr; }
  };
};

TEST(SmartRuleInfosTest, ClonesShareAndDeepCopiesCloneTheFactories) {
  CSmartRuleInfos infos;
  EXPECT_FALSE(infos.getOutlookVirtualRootFactory());
  EXPECT_FALSE(infos.getMicrosoftEdgeVirtualRootFactory());
  P<IVirtualRootFactory> firefox(new CCountedRoot(u"|$firefox|/")), edge(new CCountedRoot(u"|$msedge|/"));
  infos.setFirefoxVirtualRootFactory(firefox);
  infos.setMicrosoftEdgeVirtualRootFactory(edge);
  infos.setFirefoxVirtualRootFactory(infos.getFirefoxVirtualRootFactory().get());
  EXPECT_EQ(infos.getFirefoxVirtualRootFactory().get(), firefox.get()) << "setting it again keeps it";

  P<ISmartRuleInfos> clone = infos.deepClone();
  EXPECT_EQ(clone->getFirefoxVirtualRootFactory().get(), firefox.get());
  EXPECT_EQ(clone->getMicrosoftEdgeVirtualRootFactory().get(), edge.get());

  CSmartRuleInfos shared(infos);
  EXPECT_EQ(shared.getFirefoxVirtualRootFactory().get(), firefox.get()) << "the copy constructor shares";
  CSmartRuleInfos copied(static_cast<const ISmartRuleInfos&>(infos));
  ASSERT_TRUE(copied.getFirefoxVirtualRootFactory());
  EXPECT_NE(copied.getFirefoxVirtualRootFactory().get(), firefox.get());
  EXPECT_EQ(copied.getFirefoxVirtualRootFactory()->getRootBackupPath().getPath(), u"|$firefox|/");
  EXPECT_FALSE(copied.getOutlookVirtualRootFactory());
  infos.setFirefoxVirtualRootFactory(nullptr);
  EXPECT_FALSE(infos.getFirefoxVirtualRootFactory());
  EXPECT_TRUE(infos.getMicrosoftEdgeVirtualRootFactory());
  EXPECT_TRUE(copied.getFirefoxVirtualRootFactory()) << "the source's change stays there";

  copied.deepCopyFrom(basq::makeP<CSmartRuleInfos>().get());
  EXPECT_FALSE(copied.getFirefoxVirtualRootFactory());
  EXPECT_FALSE(copied.getMicrosoftEdgeVirtualRootFactory());

  // A clone that is no root factory: the fields before it are replaced.
  CSmartRuleInfos bad;
  bad.setOutlookVirtualRootFactory(firefox);
  bad.setChromeVirtualRootFactory(P<IVirtualRootFactory>(new CBadRoot()));
  CSmartRuleInfos target;
  target.setMicrosoftEdgeVirtualRootFactory(edge);
  EXPECT_THROW(target.deepCopyFrom(&bad), basq::CCastError);
  EXPECT_TRUE(target.getOutlookVirtualRootFactory());
  EXPECT_EQ(target.getMicrosoftEdgeVirtualRootFactory().get(), edge.get());
}

}  // namespace
}  // namespace strx
