#pragma once
// Watches volume arrivals for the drive letter of a plan's backup folder, so
// a plan set to start on drive connect knows when its drive came. Only a
// local "file" URI on a drive letter is watched. While it waits, the device
// manager holds it; stopWaitingForDrive lets it go.

#include "basq/DeviceManager.h"
#include "basq/Mutex.h"
#include "basq/Time.h"
#include "basq/URI.h"

namespace strx {

class CBackupDriveConnectDetector : public basq::CBase, public virtual basq::IVolumeEventListener {
 public:
  explicit CBackupDriveConnectDetector(const basq::CURI& backupFolder);
  ~CBackupDriveConnectDetector() override;

  void onVolumeAdded(const basq::String& volumeName, VOLUME_EVENT_TYPE type) override;
  void onVolumeRemoved(const basq::String& volumeName, VOLUME_EVENT_TYPE type) override;
  basq::String getUserFriendlyAppName() override;

  bool isWaitingForDrive() const { return m_waiting; }
  basq::CTime getLastArrivalEventTime() const;
  // Forgets an arrival from before `time`.
  void cleanUpOldEvent(const basq::CTime& time);
  // True for an arrival between notBefore and notAfter while the backup
  // folder exists; an arrival before notBefore, or with the folder gone, is
  // forgotten.
  bool hasDriveArrived(const basq::CTime& notBefore, const basq::CTime& notAfter);
  // True once, when the detector was waiting.
  bool stopWaitingForDrive();

 private:
  bool namesDrive(const basq::String& volumeName) const;

  const basq::CURI m_backupFolder;
  basq::String m_drive;  // "d:", empty when not on a drive letter; constant after construction
  mutable basq::CMutex m_mutex;
  basq::CTime m_lastArrival;  // guarded by m_mutex
  bool m_waiting = false;     // owner's thread only
};

}  // namespace strx
