/*
 * Remembers when the drive of a backup folder last arrived and tells whether that was within a
 * given time window. The constructor derives the drive from the folder and registers for volume
 * events; hasDriveArrived() and cleanUpOldEvent() read the remembered arrival and drop it once it
 * is of no more use. The mutex guards that time, which event callbacks and callers share.
 */
#include "strx/BackupDriveConnectDetector.h"

#include "basq/Files.h"
#include "basq/Log.h"
#include "strx/AppConfig.h"

namespace strx {

using basq::CMutexLock;
using basq::String;

CBackupDriveConnectDetector::CBackupDriveConnectDetector(const basq::CURI& backupFolder)
    : m_backupFolder(backupFolder) {
  if (!backupFolder.isFileURI() || !backupFolder.getHost().isEmpty()) return;
  const String path = backupFolder.getPath().toLower();
  if (path.isEmpty()) return;
  // "/E:/Backups" and "E:/Backups" both give "e:". A path of another form leaves m_drive empty and
  // nothing registered.
  const String drive = path.startsWith(u"/") ? path.substr(1, 2) : path.substr(0, 2);
  if (drive.size() != 2 || drive[1] != u':' || !((drive[0] >= u'a' && drive[0] <= u'z'))) return;
  m_drive = drive;
  try {
    basq::CDeviceManager::get()->registerGlobalVolumeEventListener(this);
    m_waiting = true;
  } catch (const std::exception& e) {
    basq::logWarning(e, "Could not register for '" + m_drive + "' arrival events");
  }
}

CBackupDriveConnectDetector::~CBackupDriveConnectDetector() {
  try {
    stopWaitingForDrive();
  } catch (...) {
    basq::onExceptionInDestructorIgnored("strx::CBackupDriveConnectDetector");
  }
}

bool CBackupDriveConnectDetector::namesDrive(const String& volumeName) const {
  // Every name starts with an empty prefix, so without the first test a detector with no drive
  // would match all volumes.
  return !m_drive.isEmpty() && volumeName.toLower().startsWith(m_drive);
}

void CBackupDriveConnectDetector::onVolumeAdded(const String& volumeName, VOLUME_EVENT_TYPE) {
  if (!namesDrive(volumeName)) return;
  CMutexLock lock(m_mutex);
  m_lastArrival = basq::CTime::now();
}

void CBackupDriveConnectDetector::onVolumeRemoved(const String& volumeName, VOLUME_EVENT_TYPE) {
  if (!namesDrive(volumeName)) return;
  CMutexLock lock(m_mutex);
  m_lastArrival = basq::CTime::invalid();
}

String CBackupDriveConnectDetector::getUserFriendlyAppName() { return CAppConfig::get()->getAppName(); }

basq::CTime CBackupDriveConnectDetector::getLastArrivalEventTime() const {
  CMutexLock lock(m_mutex);
  return m_lastArrival;
}

void CBackupDriveConnectDetector::cleanUpOldEvent(const basq::CTime& time) {
  CMutexLock lock(m_mutex);
  if (m_lastArrival.isValid() && time.isValid() && m_lastArrival < time) m_lastArrival = basq::CTime::invalid();
}

bool CBackupDriveConnectDetector::hasDriveArrived(const basq::CTime& notBefore, const basq::CTime& notAfter) {
  CMutexLock lock(m_mutex);
  if (!m_lastArrival.isValid()) return false;
  if (notBefore.isValid() && m_lastArrival < notBefore) {
    m_lastArrival = basq::CTime::invalid();
    return false;
  }
  // An arrival after the window is kept for a later call, one before it was dropped above: an
  // arrival at 10:00 survives a window ending 9:55, but not one starting 10:05.
  if (!notAfter.isValid() || m_lastArrival > notAfter) return false;
  if (basq::folderExists(m_backupFolder.toFilePath())) return true;
  // Without the folder the answer stays false until the next arrival event.
  m_lastArrival = basq::CTime::invalid();
  return false;
}

bool CBackupDriveConnectDetector::stopWaitingForDrive() {
  if (!m_waiting) return false;
  // Cleared first, so the destructor does not unregister again if the next call throws.
  m_waiting = false;
  basq::CDeviceManager::get()->unregisterGlobalVolumeEventListener(this);
  return true;
}

}  // namespace strx
