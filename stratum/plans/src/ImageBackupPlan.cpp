#include "strx/ImageBackupPlan.h"

#include <map>
#include <mutex>

#include "basq/DeviceManager.h"
#include "basq/Log.h"
#include "strx/AppConfig.h"
#include "strx/BackupPlanUnsupportedError.h"
#include "strx/IDGenerator.h"

namespace strx {

namespace {
using Guard = std::lock_guard<basq::CMutex>;
}

CImageBackupPlan::CImageBackupPlan(const basq::String& id)
    : m_id(id.empty() ? CIDGenerator::newID() : id),
      m_options(basq::makeP<CImageBackupOptions>()),
      m_schedule(basq::makeP<CSchedule>()),
      m_location(basq::makeP<CFileSystemBackupLocation>()),
      m_userCommands(basq::makeP<CBackupUserCommands>()) {
  m_schedule->getEntries().add(CScheduleEntry(CScheduleEntry::weekly, 0, 0, 0,
                                              static_cast<basq::CTimeFields::WeekDay>(0), 0, 1));
}

CImageBackupPlan::CImageBackupPlan(const CImageBackupPlan& o) : basq::IBase(), IBackupPlanBase(), CBackupPlanBase() {
  Guard g(o.m_lock);
  m_id = o.getID();
  m_name = o.getName();
  m_appLangID = o.tryGetAppLangID();
  m_options = basq::makeP<CImageBackupOptions>(*o.getOptions());
  m_schedule = basq::makeP<CSchedule>(*o.getSchedule());
  m_controlFolder = o.getControlFolder();
  m_location = basq::castTo<CFileSystemBackupLocation>(o.getFileSystemLocation()->cloneLocation());
  m_sourceVolumeIDs = o.m_sourceVolumeIDs;
  o.getUserProxyFolders(m_userProxyFolders);
  m_netAccessType = o.getNetAccessType();
  m_userCommands = basq::makeP<CBackupUserCommands>(*o.getUserCommands());
  m_defaultSourceVolumeIDs = o.m_defaultSourceVolumeIDs;
  m_defaultRulesInitialized = o.m_defaultRulesInitialized;
}

CImageBackupPlan::~CImageBackupPlan() {
  try {
    m_userCommands = nullptr;
    m_location = nullptr;
    m_schedule = nullptr;
    m_options = nullptr;
  } catch (...) {
    basq::onExceptionInDestructorIgnored("strx::CImageBackupPlan");
  }
}

void CImageBackupPlan::setID(const basq::String& id) {
  Guard g(m_lock);
  m_id = id;
}

void CImageBackupPlan::setLocation(IBackupLocation* location) {
  Guard g(m_lock);
  m_location = basq::castTo<CFileSystemBackupLocation>(location);
}

basq::String CImageBackupPlan::getBackupLocationDescription() const {
  Guard g(m_lock);
  return m_location->getDescription();
}

void CImageBackupPlan::ensureDefaultRulesInitialized() {
  Guard g(m_lock);
  if (m_defaultRulesInitialized) return;
  basq::TArray<basq::P<basq::COnDemandVolumeInfo>> volumes;
  basq::CDeviceManager::get()->getBestGuessInternalDiskVolumeInfos(volumes);
  m_defaultSourceVolumeIDs.clear();
  std::map<basq::String, bool> seen;
  for (const basq::P<basq::COnDemandVolumeInfo>& volume : volumes) {
    basq::String idText;
    try {
      const basq::CVolumeID id = volume->getID();
      if (volume->getProbablyBootCodeOnly()) continue;
      idText = id.toString();
      if (seen.emplace(idText, true).second) m_defaultSourceVolumeIDs.add(id);
    } catch (const basq::CError& e) {
      basq::logError(e, "CImageBackupPlan::ensureDefaultRulesInitialized: Error accessing volume '" + idText + "'.");
    }
  }
  m_defaultRulesInitialized = true;
}

void CImageBackupPlan::restoreDefaultRules() {
  Guard g(m_lock);
  ensureDefaultRulesInitialized();
  m_sourceVolumeIDs = m_defaultSourceVolumeIDs;
}

basq::P<IBackupPlanBase> CImageBackupPlan::clonePlanBase() const { return basq::makeP<CImageBackupPlan>(*this); }

void CImageBackupPlan::verifySupported(CAppConfig& config, bool fix) {
  Guard g(m_lock);
  CBackupPlanBase::verifySupported(config, fix);
  const basq::P<CImageBackupOptions> options = getOptions();
  if (!config.getBackupReportsEnabled() && options->getMaxReports() > 0) {
    if (!fix) throw CBackupPlanUnsupportedError("backup reports", basq::CProps());
    basq::logError("Plan fix: setting backup report count to 0");
    options->setMaxReports(0);
  }
  if (config.getInfiniteIncrementalImageBackupEnabled()) return;

  using Versioning = CImageBackupOptions::CVersioningOptions;
  basq::TArray<Versioning>& alternatives = options->getVersioningOptionAlternatives();
  int firstMaxBackups = -1;
  bool supported = false;
  for (size_t i = alternatives.size(); i-- > 0;) {
    firstMaxBackups = alternatives[i].getMaxBackupsToKeep();
    if (alternatives[i].getMode() != CImageBackupOptions::infiniteIncremental) {
      supported = true;
    } else if (fix) {
      basq::logError("Plan fix: removed unsupported versioning option.");
      alternatives.removeAt(i);
    }
  }
  if (supported) return;
  if (!fix) throw CBackupPlanUnsupportedError("versioning type", basq::CProps());
  Versioning standard;
  standard.initWithDefaultsForNewPlan(&config);
  if (firstMaxBackups > 0) standard.setMaxBackupsToKeep(firstMaxBackups);
  basq::logError("Plan fix: adding new standard versioning option (maxBackups: " +
                 basq::toString(standard.getMaxBackupsToKeep()) + ")");
  alternatives.add(standard);
}

basq::String CImageBackupPlan::getID() const {
  Guard g(m_lock);
  return m_id;
}
basq::String CImageBackupPlan::getName() const {
  Guard g(m_lock);
  return m_name;
}
void CImageBackupPlan::setName(const basq::String& name) {
  Guard g(m_lock);
  m_name = name;
}
basq::String CImageBackupPlan::tryGetAppLangID() const {
  Guard g(m_lock);
  return m_appLangID;
}
void CImageBackupPlan::setAppLangID(const basq::String& id) {
  Guard g(m_lock);
  m_appLangID = id;
}
basq::String CImageBackupPlan::getControlFolder() const {
  Guard g(m_lock);
  return m_controlFolder;
}
void CImageBackupPlan::setControlFolder(const basq::String& folder) {
  Guard g(m_lock);
  m_controlFolder = folder;
}
NetAccessType CImageBackupPlan::getNetAccessType() const {
  Guard g(m_lock);
  return m_netAccessType;
}
void CImageBackupPlan::setNetAccessType(NetAccessType type) {
  Guard g(m_lock);
  m_netAccessType = type;
}
BackupFormat CImageBackupPlan::getBackupFormat() const {
  Guard g(m_lock);
  return m_options->getFormat();
}

basq::PC<CImageBackupOptions> CImageBackupPlan::getOptions() const {
  Guard g(m_lock);
  return m_options;
}
basq::P<CImageBackupOptions> CImageBackupPlan::getOptions() {
  Guard g(m_lock);
  return m_options;
}
basq::PC<CBackupOptionsBase> CImageBackupPlan::getOptionsBase() const {
  Guard g(m_lock);
  return basq::PC<CBackupOptionsBase>(m_options.get());
}
basq::P<CBackupOptionsBase> CImageBackupPlan::getOptionsBase() {
  Guard g(m_lock);
  return basq::P<CBackupOptionsBase>(m_options.get());
}
basq::PC<CSchedule> CImageBackupPlan::getSchedule() const {
  Guard g(m_lock);
  return m_schedule;
}
basq::P<CSchedule> CImageBackupPlan::getSchedule() {
  Guard g(m_lock);
  return m_schedule;
}
void CImageBackupPlan::setSchedule(CSchedule* schedule) {
  Guard g(m_lock);
  m_schedule = schedule;
}
basq::PC<IBackupLocation> CImageBackupPlan::getLocation() const {
  Guard g(m_lock);
  return basq::PC<IBackupLocation>(m_location.get());
}
basq::P<IBackupLocation> CImageBackupPlan::getLocation() {
  Guard g(m_lock);
  return basq::P<IBackupLocation>(m_location.get());
}
basq::PC<CFileSystemBackupLocation> CImageBackupPlan::getFileSystemLocation() const {
  Guard g(m_lock);
  return m_location;
}
basq::P<CFileSystemBackupLocation> CImageBackupPlan::getFileSystemLocation() {
  Guard g(m_lock);
  return m_location;
}
void CImageBackupPlan::getUserProxyFolders(basq::TArray<CNativePath>& folders) const {
  Guard g(m_lock);
  folders = m_userProxyFolders;
}
void CImageBackupPlan::setUserProxyFolders(const basq::TArray<CNativePath>& folders) {
  Guard g(m_lock);
  m_userProxyFolders = folders;
}
const basq::TArray<basq::CVolumeID>& CImageBackupPlan::getSourceVolumeIDs() const {
  { Guard g(m_lock); }
  return m_sourceVolumeIDs;
}
basq::TArray<basq::CVolumeID>& CImageBackupPlan::getSourceVolumeIDs() {
  { Guard g(m_lock); }
  return m_sourceVolumeIDs;
}
basq::TArray<basq::CVolumeID> CImageBackupPlan::copySourceVolumeIDs() const {
  Guard g(m_lock);
  return m_sourceVolumeIDs;
}
basq::P<CBackupUserCommands> CImageBackupPlan::getUserCommands() {
  Guard g(m_lock);
  return m_userCommands;
}
basq::PC<CBackupUserCommands> CImageBackupPlan::getUserCommands() const {
  Guard g(m_lock);
  return m_userCommands;
}
void CImageBackupPlan::setUserCommands(CBackupUserCommands* commands) {
  Guard g(m_lock);
  m_userCommands = commands;
}

}  // namespace strx
