#pragma once
// Turns a backup location into the chest through which a plan reaches its
// storage; the only kind of location is the file-system location. Immutable
// after construction, usable from several threads.

#include "basq/Mutex.h"
#include "basq/Time.h"
#include "strx/RemoteClientSettings.h"
#include "strx/StorageInterfaces.h"

namespace strx {

class CBackupChestFactory : public basq::CBase, public virtual IBackupChestFactory {
 public:
  // The settings are kept for the factory's life; no chest uses them. The
  // flag is handed to every chest it creates.
  CBackupChestFactory(const CRemoteClientSettings* remoteClientSettings, bool creatorsFlag);

  basq::P<IBackupChest> createChestObject(const IBackupLocation* location, const CNativePath& loginsPath,
                                          BackupFormat format) override;

 private:
  const basq::PC<CRemoteClientSettings> m_remoteClientSettings;
  const bool m_creatorsFlag;
};

// Names a chest: its location, a name and when the information was read.
// Thread-safe; the location is shared, not copied.
class CBackupChestInfo : public basq::CBase {
 public:
  CBackupChestInfo(IBackupLocation* location, const basq::String& name);
  CBackupChestInfo(const CBackupChestInfo& other);
  explicit CBackupChestInfo(const CBackupChestInfo* other);

  basq::String getName() const;
  void setName(const basq::String& name);
  basq::P<IBackupLocation> getLocation() const;
  void setLocation(IBackupLocation* location);
  basq::CTime getRetrievedTime() const;
  void setRetrievedTime(const basq::CTime& time);

  void copyFrom(const CBackupChestInfo& other);
  basq::P<CBackupChestInfo> clone() const;
  // False when this info has no location.
  bool hasSameLocation(const CBackupChestInfo& other) const;

 private:
  mutable basq::CMutex m_mutex;
  basq::P<IBackupLocation> m_location;  // guarded by m_mutex
  basq::CTime m_retrievedTime;          // guarded by m_mutex
  basq::String m_name;                  // guarded by m_mutex
};

}  // namespace strx
