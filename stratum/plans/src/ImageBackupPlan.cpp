#include "strx/ImageBackupPlan.h"

#include <mutex>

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

CImageBackupPlan::CImageBackupPlan(const CImageBackupPlan& o) : CBackupPlanBase(o) {
  Guard g(o.m_lock);
  m_id = o.m_id;
  m_name = o.m_name;
  m_appLangID = o.m_appLangID;
  m_options = o.m_options;
  m_schedule = o.m_schedule;
  m_controlFolder = o.m_controlFolder;
  m_location = o.m_location;
  m_userProxyFolders = o.m_userProxyFolders;
  m_netAccessType = o.m_netAccessType;
  m_sourceVolumeIDs = o.m_sourceVolumeIDs;
  m_flag = o.m_flag;
  m_userCommands = o.m_userCommands;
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
