/*
 * Builds backup chests over a file system and keeps a shared record of a known chest: its
 * location, its name and when it was retrieved. The record's getters and setters each take its
 * mutex for a single field. Copying runs through copyFrom(), which reads the source with those
 * getters; the location object itself is then shared by both records, not duplicated.
 */
#include "strx/BackupChestFactory.h"

#include "strx/FileSystemBackupChest.h"
#include "strx/FileSystemBackupLocation.h"
#include "strx/StorageFileSystems.h"

namespace strx {

using basq::CMutexLock;
using basq::P;

CBackupChestFactory::CBackupChestFactory(const CRemoteClientSettings* remoteClientSettings, bool creatorsFlag)
    : m_remoteClientSettings(remoteClientSettings), m_creatorsFlag(creatorsFlag) {}

P<IBackupChest> CBackupChestFactory::createChestObject(const IBackupLocation* location, const CNativePath& loginsPath,
                                                       BackupFormat format) {
  try {
    // A null location ends here too: the cast gives null for it, so it fails with the same error
    // as a location of another class.
    auto* fileLocation = dynamic_cast<const CFileSystemBackupLocation*>(location);
    if (!fileLocation) throw basq::CError("Unknown location type");
    return new CFileSystemBackupChest(createFileSystemForBackup(), *fileLocation, loginsPath, format, m_creatorsFlag,
                                      false);
  } catch (basq::CError& e) {
    e.addTrace("CBackupChestFactory::createChestObject");
    throw;
  }
}

CBackupChestInfo::CBackupChestInfo(IBackupLocation* location, const basq::String& name)
    : m_location(location), m_name(name) {}

CBackupChestInfo::CBackupChestInfo(const CBackupChestInfo& other) : basq::CBase() { copyFrom(other); }

CBackupChestInfo::CBackupChestInfo(const CBackupChestInfo* other) { copyFrom(*other); }

basq::String CBackupChestInfo::getName() const {
  CMutexLock lock(m_mutex);
  return m_name;
}
void CBackupChestInfo::setName(const basq::String& name) {
  CMutexLock lock(m_mutex);
  m_name = name;
}
P<IBackupLocation> CBackupChestInfo::getLocation() const {
  CMutexLock lock(m_mutex);
  return m_location;
}
void CBackupChestInfo::setLocation(IBackupLocation* location) {
  CMutexLock lock(m_mutex);
  m_location = location;
}
basq::CTime CBackupChestInfo::getRetrievedTime() const {
  CMutexLock lock(m_mutex);
  return m_retrievedTime;
}
void CBackupChestInfo::setRetrievedTime(const basq::CTime& time) {
  CMutexLock lock(m_mutex);
  m_retrievedTime = time;
}

void CBackupChestInfo::copyFrom(const CBackupChestInfo& other) {
  CMutexLock lock(m_mutex);
  // One field at a time under the other's lock, so two infos copying each
  // other never hold both locks waiting.
  m_location = other.getLocation();
  m_retrievedTime = other.getRetrievedTime();
  m_name = other.getName();
}

P<CBackupChestInfo> CBackupChestInfo::clone() const {
  CMutexLock lock(m_mutex);
  // The lock held here keeps setters out until all fields are copied, so the clone shows one
  // moment. The getters copyFrom() calls lock this same mutex again on the same thread, so it has
  // to allow re-entry.
  return new CBackupChestInfo(this);
}

bool CBackupChestInfo::hasSameLocation(const CBackupChestInfo& other) const {
  CMutexLock lock(m_mutex);
  P<IBackupLocation> theirs = other.getLocation();
  // An info without a location matches nothing, not even another one without a location.
  return m_location && m_location->isEqual(theirs);
}

}  // namespace strx
