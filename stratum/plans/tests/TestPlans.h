#pragma once
// Plans for tests: rule lists, application roots and a file plan built on
// the image plan's common part, with a location of any kind.

#include <vector>

#include "basq/Enum.h"
#include "strx/BackupOptions.h"
#include "strx/FileSet.h"
#include "strx/FileSystemBackupLocation.h"
#include "strx/ImageBackupPlan.h"
#include "strx/PlanInterfaces.h"
#include "strx/Rule.h"

namespace strxtest::plans {

using basq::P;
using basq::String;
using namespace strx;

class CRuleList : public basq::CBase, public virtual IBackupRules {
 public:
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
  P<basq::ITEnum<P<CRule>>> getDefaultsIEnum() const override { return getIEnum(); }
  P<IBackupRules> deepClone() const override { return nullptr; }
  void deepCopyFrom(const IBackupRules*) override {}

 private:
  std::vector<P<CRule>> m_rules;
};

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
  using CImageBackupPlan::CImageBackupPlan;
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
  basq::PC<CBackupOptions> getOptions() const override { return nullptr; }
  P<CBackupOptions> getOptions() override { return nullptr; }
  basq::PC<ISmartRuleInfos> getSmartRuleInfos() const override { return infos; }
  P<ISmartRuleInfos> getSmartRuleInfos() override { return infos; }
  void setSmartRuleInfos(ISmartRuleInfos* i) override { infos = i; }

  P<IBackupRules> inclusions = basq::makeP<CRuleList>();
  P<IBackupRules> exclusions = basq::makeP<CRuleList>();
  P<ISmartRuleInfos> infos;
};

inline P<CRule> folderRule(const String& folder, bool including) {
  return basq::makeP<CRule>(basq::makeP<CFileSet>(CBackupPathSet(CBackupPath(folder)), u"*", CFileSet::Recursive,
                                                  CFileSet::FoldersOpaque, CFileSet::CaseInsensitive),
                            including);
}

inline P<CTestFilePlan> planStoringIn(const basq::CURI& parent) {
  P<CTestFilePlan> plan = basq::makeP<CTestFilePlan>();
  plan->inclusions->add(folderRule(u"\\\\srv\\share\\docs", true));
  plan->inclusions->add(folderRule(u"C:\\Users", true));
  plan->exclusions->add(folderRule(u"C:\\Users\\tmp", false));
  plan->setLocation(basq::makeP<CFileSystemBackupLocation>(u"Store", CVolumeBasedURI(basq::CVolumeID(), parent),
                                                           parent));
  return plan;
}

}  // namespace strxtest::plans
