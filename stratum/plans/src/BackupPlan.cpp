#include "strx/BackupPlan.h"

#include <mutex>
#include <set>

#include "basq/Log.h"
#include "basq/Registry.h"
#include "basq/SystemPaths.h"
#include "strx/AppConfig.h"
#include "strx/BackupPlanUnsupportedError.h"
#include "strx/BackupRules.h"
#include "strx/BackupRulesBuilder.h"
#include "strx/FileSystemBackupLocation.h"
#include "strx/IDGenerator.h"
#include "strx/SmartRuleInfos.h"

namespace strx {

using basq::P;
using basq::PC;
using basq::String;

namespace {

using Guard = basq::CMutexLock;

const String kWinDrives = u"|:s|/|windrives|";

String v1(const char* name) { return CBackupRulesBuilder::makeRuleID(name, 1); }
String v2(const char* name) { return CBackupRulesBuilder::makeRuleID(name, 2); }

// A folder text as an absolute path in normal form.
CNativePath absoluteFolder(const String& text) {
  const String valid = basq::CWindowsPathTraits::pathNeedsToBeNormalizedToBeValid(text)
                           ? basq::CWindowsPathTraits::normalize(text)
                           : text;
  return CNativePath(valid).toAbsolute();
}

void addFolderText(std::set<String>& folders, const CNativePath& folder) {
  if (folder.isEmpty()) return;
  const String text = absoluteFolder(folder.toString()).toString();
  if (!text.isEmpty()) folders.insert(text);
}

}  // namespace

CBackupPlan::CBackupPlan(const String& id)
    : m_inclusionRules(basq::makeP<CBackupRules>()),
      m_exclusionRules(basq::makeP<CBackupRules>()),
      m_schedule(basq::makeP<CSchedule>()),
      m_location(basq::makeP<CFileSystemBackupLocation>()),
      m_id(id.empty() ? CIDGenerator::newID() : id),
      m_options(basq::makeP<CBackupOptions>()),
      m_smartRuleInfos(basq::makeP<CSmartRuleInfos>()),
      m_userCommands(basq::makeP<CBackupUserCommands>()) {
  m_schedule->getEntries().add(
      CScheduleEntry(CScheduleEntry::weekly, 0, 0, 0, basq::CTimeFields::monday, 0, 1));
}

CBackupPlan::CBackupPlan(const CBackupPlan& o)
    : basq::IBase(), IBackupPlanBase(), IBackupPlan(), CBackupPlanBase() {
  Guard g(o.m_lock);
  m_inclusionRules = basq::makeP<CBackupRules>(*o.getInclusionRules());
  m_exclusionRules = basq::makeP<CBackupRules>(*o.getExclusionRules());
  m_schedule = basq::makeP<CSchedule>(*o.getSchedule());
  m_location = o.getLocation()->cloneLocation();
  m_id = o.getID();
  m_name = o.getName();
  m_controlFolder = o.getControlFolder();
  m_appLangID = o.tryGetAppLangID();
  m_options = basq::makeP<CBackupOptions>(*o.getOptions());
  m_smartRuleInfos = basq::makeP<CSmartRuleInfos>(*o.getSmartRuleInfos());
  o.getUserProxyFolders(m_userProxyFolders);
  m_netAccessType = o.getNetAccessType();
  m_userCommands = basq::makeP<CBackupUserCommands>(*o.getUserCommands());
  m_defaultRulesInitialized = false;
}

String CBackupPlan::getID() const {
  Guard g(m_lock);
  return m_id;
}
String CBackupPlan::getName() const {
  Guard g(m_lock);
  return m_name;
}
void CBackupPlan::setName(const String& name) {
  Guard g(m_lock);
  m_name = name;
}
String CBackupPlan::tryGetAppLangID() const {
  Guard g(m_lock);
  return m_appLangID;
}
void CBackupPlan::setAppLangID(const String& id) {
  Guard g(m_lock);
  m_appLangID = id;
}
BackupFormat CBackupPlan::getBackupFormat() const {
  Guard g(m_lock);
  return getOptions()->getFormat();
}
PC<CSchedule> CBackupPlan::getSchedule() const {
  Guard g(m_lock);
  return m_schedule;
}
P<CSchedule> CBackupPlan::getSchedule() {
  Guard g(m_lock);
  return m_schedule;
}
void CBackupPlan::setSchedule(CSchedule* schedule) {
  Guard g(m_lock);
  m_schedule = schedule;
}
void CBackupPlan::setLocation(IBackupLocation* location) {
  Guard g(m_lock);
  m_location = location;
}
PC<IBackupLocation> CBackupPlan::getLocation() const {
  Guard g(m_lock);
  return m_location;
}
P<IBackupLocation> CBackupPlan::getLocation() {
  Guard g(m_lock);
  return m_location;
}
String CBackupPlan::getBackupLocationDescription() const {
  Guard g(m_lock);
  return m_location->getDescription();
}
String CBackupPlan::getControlFolder() const {
  Guard g(m_lock);
  return m_controlFolder;
}
void CBackupPlan::setControlFolder(const String& folder) {
  Guard g(m_lock);
  m_controlFolder = folder;
}
void CBackupPlan::setUserProxyFolders(const basq::TArray<CNativePath>& folders) {
  Guard g(m_lock);
  m_userProxyFolders = folders;
}
void CBackupPlan::getUserProxyFolders(basq::TArray<CNativePath>& folders) const {
  Guard g(m_lock);
  folders = m_userProxyFolders;
}
void CBackupPlan::setNetAccessType(NetAccessType type) {
  Guard g(m_lock);
  m_netAccessType = type;
}
NetAccessType CBackupPlan::getNetAccessType() const {
  Guard g(m_lock);
  return m_netAccessType;
}
PC<CBackupOptionsBase> CBackupPlan::getOptionsBase() const {
  Guard g(m_lock);
  return PC<CBackupOptionsBase>(m_options.get());
}
P<CBackupOptionsBase> CBackupPlan::getOptionsBase() {
  Guard g(m_lock);
  return P<CBackupOptionsBase>(m_options.get());
}
P<CBackupUserCommands> CBackupPlan::getUserCommands() {
  Guard g(m_lock);
  return m_userCommands;
}
PC<CBackupUserCommands> CBackupPlan::getUserCommands() const {
  Guard g(m_lock);
  return m_userCommands;
}
void CBackupPlan::setUserCommands(CBackupUserCommands* commands) {
  Guard g(m_lock);
  m_userCommands = commands;
}
PC<IBackupRules> CBackupPlan::getInclusionRules() const {
  Guard g(m_lock);
  return m_inclusionRules;
}
P<IBackupRules> CBackupPlan::getInclusionRules() {
  Guard g(m_lock);
  return m_inclusionRules;
}
PC<IBackupRules> CBackupPlan::getExclusionRules() const {
  Guard g(m_lock);
  return m_exclusionRules;
}
P<IBackupRules> CBackupPlan::getExclusionRules() {
  Guard g(m_lock);
  return m_exclusionRules;
}
void CBackupPlan::setInclusionRules(IBackupRules* rules) {
  Guard g(m_lock);
  m_inclusionRules = rules;
  m_defaultRulesInitialized = false;
}
void CBackupPlan::setExclusionRules(IBackupRules* rules) {
  Guard g(m_lock);
  m_exclusionRules = rules;
  m_defaultRulesInitialized = false;
}
PC<CBackupOptions> CBackupPlan::getOptions() const {
  Guard g(m_lock);
  return m_options;
}
P<CBackupOptions> CBackupPlan::getOptions() {
  Guard g(m_lock);
  return m_options;
}
PC<ISmartRuleInfos> CBackupPlan::getSmartRuleInfos() const {
  Guard g(m_lock);
  return m_smartRuleInfos;
}
P<ISmartRuleInfos> CBackupPlan::getSmartRuleInfos() {
  Guard g(m_lock);
  return m_smartRuleInfos;
}
void CBackupPlan::setSmartRuleInfos(ISmartRuleInfos* infos) {
  Guard g(m_lock);
  m_smartRuleInfos = infos;
}

P<IBackupPlanBase> CBackupPlan::clonePlanBase() const { return basq::makeP<CBackupPlan>(*this); }

void CBackupPlan::verifySupported(CAppConfig& config, bool fix) {
  Guard g(m_lock);
  CBackupPlanBase::verifySupported(config, fix);
  const P<CBackupOptions> options = getOptions();
  if (!config.getBackupReportsEnabled() && options->getMaxReports() > 0 &&
      options->getReportType() != reportTypeNone) {
    if (!fix) throw CBackupPlanUnsupportedError("backup reports", basq::CProps());
    basq::logError("Plan fix: report type to 'none'");
    options->setReportType(reportTypeNone);
  }
}

P<CRule> CBackupPlan::addDefaultExclusion(const CBackupPathSet& baseFolders, const String& namePattern,
                                          CFileSet::RecursionType recursion,
                                          CFileSet::FolderTransparencyType transparency,
                                          CFileSet::CaseSensitivityType caseSensitivity, IFileSet::TypeMask mask,
                                          const String& id1, const String& id2) {
  Guard g(m_lock);
  P<CRule> rule = CBackupRulesBuilder::newExclusion(baseFolders, namePattern, recursion, transparency,
                                                    caseSensitivity, mask, id1, id2);
  m_exclusionRules->addDefault(rule);
  return rule;
}

void CBackupPlan::addDefaultExclusionForAllUsers(const CBackupPathSet& baseFolders, const String& namePattern,
                                                 CFileSet::RecursionType recursion,
                                                 CFileSet::FolderTransparencyType transparency,
                                                 CFileSet::CaseSensitivityType caseSensitivity,
                                                 IFileSet::TypeMask mask, const String& id1, const String& id2) {
  Guard g(m_lock);
  m_exclusionRules->addDefault(CBackupRulesBuilder::newExclusionForAllUsers(
      baseFolders, namePattern, recursion, transparency, caseSensitivity, mask, id1, id2));
}

void CBackupPlan::addDefaultExclusionSpecialWindowsFolder(int csidl, const String& id1, const String& id2,
                                                          bool rethrow, bool recursive) {
  Guard g(m_lock);
  try {
    m_exclusionRules->addDefault(CBackupRulesBuilder::newExclusionSpecialWindowsFolder(csidl, id1, id2, recursive));
  } catch (const basq::CError& e) {
    if (rethrow) throw;
    basq::logError(e, "addDefaultExclusionSpecialWindowsFolder ignored error");
  }
}

P<CRule> CBackupPlan::addDefaultExclusionSystemVolumeInformation() {
  Guard g(m_lock);
  return addDefaultExclusion(CBackupPathSet(kWinDrives), u"System Volume Information", CFileSet::Recursive,
                             CFileSet::FoldersOpaque, CFileSet::CaseInsensitive, IFileSet::TypeFolder,
                             v2("windows-SystemVolumeInformation"), v1("windows-SystemVolumeInformation"));
}

void CBackupPlan::ensureDefaultRulesInitialized() {
  Guard g(m_lock);
  if (m_defaultRulesInitialized) return;
  m_inclusionRules->clearDefaults();
  m_exclusionRules->clearDefaults();

  // The spelling of the first name is the stored one.
  static const char* const kRootFiles[] = {"hybernate.sys", "pagefile.sys", "boot.ini",     "autoexec.bat",
                                           "config.sys",    "io.sys",       "ntldr",        "ntdetect.com",
                                           "command.com",   "msdos.sys"};
  const CBackupPathSet drives(kWinDrives);
  for (const char* name : kRootFiles) {
    const String id = String("windows-") + name;
    addDefaultExclusion(drives, name, CFileSet::NonRecursive, CFileSet::FoldersOpaque, CFileSet::CaseInsensitive,
                        IFileSet::TypeFile, CBackupRulesBuilder::makeRuleID(id, 2),
                        CBackupRulesBuilder::makeRuleID(id, 1));
  }
  addDefaultExclusionSystemVolumeInformation();

  static const struct {
    int csidl;
    const char* name;
  } kSpecial[] = {{59, "windows-CSIDL_CDBURN_AREA"},
                  {19, "windows-CSIDL_NETHOOD"},
                  {32, "windows-CSIDL_INTERNET_CACHE"},
                  {34, "windows-CSIDL_HISTORY"},
                  {33, "windows-CSIDL_COOKIES"}};
  // A folder this machine lacks is logged and the next one tried.
  constexpr bool kLogAndGoOn = false, kWithSubfolders = true;
  for (const auto& s : kSpecial)
    addDefaultExclusionSpecialWindowsFolder(s.csidl, v1(s.name), String(), kLogAndGoOn, kWithSubfolders);

  addOneDriveExclusions();
  addStoreAppsExclusion();
  m_defaultRulesInitialized = true;
}

void CBackupPlan::addOneDriveExclusions() {
  std::set<String> folders;
  try {
    addFolderText(folders, basq::CSystemPaths::getWindowsKnownFolder(u"{A52BBA46-E9E1-435F-B3D9-28DAA648C0F6}", false));
  } catch (const basq::CError&) {
  }
  for (const char* name : {"OneDrive", "OneDriveConsumer", "OneDriveCommercial"}) {
    try {
      addFolderText(folders, basq::CSystemPaths::getEnvVarFolder(name, false));
    } catch (const basq::CError&) {
    }
  }
  const String accounts = u"Software\\Microsoft\\OneDrive\\Accounts";
  try {
    const basq::CRegistryKey key(basq::CRegistryKey::hiveCurrentUser, accounts, 8);
    for (const String& account : key.getSubKeyNames()) {
      try {
        const basq::CRegistryKey sub(basq::CRegistryKey::hiveCurrentUser, accounts + u"\\" + account, 1);
        addFolderText(folders, CNativePath(sub.getStringValue(u"UserFolder", true)));
      } catch (const basq::CError&) {
      }
    }
  } catch (const basq::CError&) {
  }

  // Numbered in ordinal order of the folder texts, which the set keeps.
  int i = 0;
  for (const String& folder : folders) {
    Guard g(m_lock);
    m_exclusionRules->addDefault(CBackupRulesBuilder::newExclusion(
        CBackupPathSet(CBackupPath(absoluteFolder(folder), CNativePath())), u"*", CFileSet::Recursive,
        CFileSet::FoldersTransparent, CFileSet::CaseInsensitive, IFileSet::TypeAll,
        v1("windows-oneDrive") + basq::toString(i++), String()));
  }
}

void CBackupPlan::addStoreAppsExclusion() {
  CNativePath root;
  try {
    const basq::CRegistryKey key(basq::CRegistryKey::hiveLocalMachine,
                                 u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Appx", 1);
    const String text = key.getStringValue(u"PackageRoot", true);
    if (!text.isEmpty()) root = absoluteFolder(text);
  } catch (const basq::CError&) {
    root = CNativePath();
  }
  if (root.isEmpty()) return;
  Guard g(m_lock);
  m_exclusionRules->addDefault(CBackupRulesBuilder::newExclusion(
      CBackupPathSet(CBackupPath(root, CNativePath())), u"*", CFileSet::Recursive, CFileSet::FoldersTransparent,
      CFileSet::CaseInsensitive, IFileSet::TypeAll, v1("windows-StoreApps-PackageRoot"), String()));
}

void CBackupPlan::restoreDefaultRules() {
  Guard g(m_lock);
  ensureDefaultRulesInitialized();
  m_inclusionRules->restoreDefaults();
  m_exclusionRules->restoreDefaults();
}

}  // namespace strx
