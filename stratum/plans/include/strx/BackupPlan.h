#pragma once
// A file backup plan: what is backed up (inclusion and exclusion rules,
// smart rule infos), where to, when and how.
//
// Every accessor holds the plan's re-entrant lock for its run; getters of
// objects hand out the plan's own objects, which are then used without the
// lock. Setters store the given object itself. The default exclusions are
// built from the machine on first use and never stored.

#include "basq/Array.h"
#include "basq/Mutex.h"
#include "basq/String.h"
#include "basq/ThreadSafety.h"
#include "strx/BackupOptions.h"
#include "strx/BackupPathSet.h"
#include "strx/BackupPlanBase.h"
#include "strx/BackupUserCommands.h"
#include "strx/FileSet.h"
#include "strx/Rule.h"
#include "strx/Schedule.h"

namespace strx {

class CBackupPlan : public CBackupPlanBase, public virtual IBackupPlan {
 public:
  // An empty ID gets a new one. One weekly entry, Monday 00:00:00; the
  // options' constructor defaults, not those of a new plan.
  explicit CBackupPlan(const basq::String& id = basq::String());
  // A deep copy with the same ID; the file sets of the rules stay shared,
  // and the copy builds its default exclusions anew.
  CBackupPlan(const CBackupPlan& o);
  CBackupPlan& operator=(const CBackupPlan&) = delete;
  ~CBackupPlan() override = default;

  basq::String getID() const override;
  basq::String getName() const override;
  void setName(const basq::String& name) override;
  basq::String tryGetAppLangID() const override;
  void setAppLangID(const basq::String& id) override;
  BackupFormat getBackupFormat() const override;
  basq::PC<CSchedule> getSchedule() const override;
  basq::P<CSchedule> getSchedule() override;
  void setSchedule(CSchedule* schedule) override;
  void setLocation(IBackupLocation* location) override;
  basq::PC<IBackupLocation> getLocation() const override;
  basq::P<IBackupLocation> getLocation() override;
  basq::String getBackupLocationDescription() const override;
  basq::String getControlFolder() const override;
  void setControlFolder(const basq::String& folder) override;
  void setUserProxyFolders(const basq::TArray<CNativePath>& folders) override;
  void getUserProxyFolders(basq::TArray<CNativePath>& folders) const override;
  void setNetAccessType(NetAccessType type) override;
  NetAccessType getNetAccessType() const override;
  basq::PC<CBackupOptionsBase> getOptionsBase() const override;
  basq::P<CBackupOptionsBase> getOptionsBase() override;
  basq::P<CBackupUserCommands> getUserCommands() override;
  basq::PC<CBackupUserCommands> getUserCommands() const override;
  void setUserCommands(CBackupUserCommands* commands) override;
  // Builds the default exclusions once (again after a collection was
  // replaced): system files in the roots of the Windows drives, "System
  // Volume Information", five special folders, the user's OneDrive
  // folders and the store apps' package root.
  void ensureDefaultRulesInitialized() override;
  // Appends to the user rules every default no user rule matches by ID.
  void restoreDefaultRules() override;
  basq::P<IBackupPlanBase> clonePlanBase() const override;
  void verifySupported(CAppConfig& config, bool fix) override;

  basq::PC<IBackupRules> getInclusionRules() const override;
  basq::P<IBackupRules> getInclusionRules() override;
  basq::PC<IBackupRules> getExclusionRules() const override;
  basq::P<IBackupRules> getExclusionRules() override;
  void setInclusionRules(IBackupRules* rules) override;
  void setExclusionRules(IBackupRules* rules) override;
  basq::PC<CBackupOptions> getOptions() const override;
  basq::P<CBackupOptions> getOptions() override;
  basq::PC<ISmartRuleInfos> getSmartRuleInfos() const override;
  basq::P<ISmartRuleInfos> getSmartRuleInfos() override;
  void setSmartRuleInfos(ISmartRuleInfos* infos) override;

  // Registers "System Volume Information" in every drive root as a default
  // exclusion and returns it.
  basq::P<CRule> addDefaultExclusionSystemVolumeInformation();

 protected:
  basq::P<CRule> addDefaultExclusion(const CBackupPathSet& baseFolders, const basq::String& namePattern,
                                     CFileSet::RecursionType recursion, CFileSet::FolderTransparencyType transparency,
                                     CFileSet::CaseSensitivityType caseSensitivity, IFileSet::TypeMask mask,
                                     const basq::String& id1, const basq::String& id2);
  void addDefaultExclusionForAllUsers(const CBackupPathSet& baseFolders, const basq::String& namePattern,
                                      CFileSet::RecursionType recursion,
                                      CFileSet::FolderTransparencyType transparency,
                                      CFileSet::CaseSensitivityType caseSensitivity, IFileSet::TypeMask mask,
                                      const basq::String& id1, const basq::String& id2);
  // A folder the machine cannot name is logged and skipped unless rethrow.
  void addDefaultExclusionSpecialWindowsFolder(int csidl, const basq::String& id1, const basq::String& id2,
                                               bool rethrow, bool recursive);

 private:
  void addOneDriveExclusions();
  void addStoreAppsExclusion();

  // Guards every field: the service's threads read a plan while the
  // controller or a reload changes it. Re-entrant: accessors call accessors.
  mutable basq::CMutex m_lock;
  basq::P<IBackupRules> m_inclusionRules GUARDED_BY(m_lock);
  basq::P<IBackupRules> m_exclusionRules GUARDED_BY(m_lock);
  basq::P<CSchedule> m_schedule GUARDED_BY(m_lock);
  basq::P<IBackupLocation> m_location GUARDED_BY(m_lock);
  basq::String m_id GUARDED_BY(m_lock);
  basq::String m_name GUARDED_BY(m_lock);
  basq::String m_appLangID GUARDED_BY(m_lock);
  basq::String m_controlFolder GUARDED_BY(m_lock);
  bool m_defaultRulesInitialized GUARDED_BY(m_lock) = false;
  basq::TArray<CNativePath> m_userProxyFolders GUARDED_BY(m_lock);
  NetAccessType m_netAccessType GUARDED_BY(m_lock) = netAccessLogin;
  basq::P<CBackupOptions> m_options GUARDED_BY(m_lock);
  basq::P<ISmartRuleInfos> m_smartRuleInfos GUARDED_BY(m_lock);
  basq::P<CBackupUserCommands> m_userCommands GUARDED_BY(m_lock);
};

}  // namespace strx
