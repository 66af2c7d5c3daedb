#pragma once
// The fields and accessors of an image plan. Every accessor holds the
// plan's lock; objects reached through the returned references (options,
// schedule, location, user commands) are not guarded by it.

#include "basq/Array.h"
#include "basq/Mutex.h"
#include "basq/String.h"
#include "basq/Volume.h"
#include "strx/BackupPlanBase.h"
#include "strx/BackupUserCommands.h"
#include "strx/FileSystemBackupLocation.h"
#include "strx/ImageBackupOptions.h"
#include "strx/Schedule.h"

namespace strx {

class CImageBackupPlan : public CBackupPlanBase {
 public:
  // An empty ID gets a new one.
  explicit CImageBackupPlan(const basq::String& id = basq::String());
  // Shares the counted members; the second volume-ID array stays empty.
  CImageBackupPlan(const CImageBackupPlan& o);
  CImageBackupPlan& operator=(const CImageBackupPlan&) = delete;
  ~CImageBackupPlan() override = default;

  basq::String getID() const override;
  basq::String getName() const override;
  void setName(const basq::String& name) override;
  basq::String tryGetAppLangID() const override;
  void setAppLangID(const basq::String& id) override;
  basq::String getControlFolder() const override;
  void setControlFolder(const basq::String& folder) override;
  NetAccessType getNetAccessType() const override;
  void setNetAccessType(NetAccessType type) override;
  BackupFormat getBackupFormat() const override;

  basq::PC<CImageBackupOptions> getOptions() const;
  basq::P<CImageBackupOptions> getOptions();
  basq::PC<CBackupOptionsBase> getOptionsBase() const override;
  basq::P<CBackupOptionsBase> getOptionsBase() override;
  basq::PC<CSchedule> getSchedule() const override;
  basq::P<CSchedule> getSchedule() override;
  void setSchedule(CSchedule* schedule) override;
  basq::PC<IBackupLocation> getLocation() const override;
  basq::P<IBackupLocation> getLocation() override;
  basq::PC<CFileSystemBackupLocation> getFileSystemLocation() const;
  basq::P<CFileSystemBackupLocation> getFileSystemLocation();
  void getUserProxyFolders(basq::TArray<CNativePath>& folders) const override;
  void setUserProxyFolders(const basq::TArray<CNativePath>& folders) override;
  // The lock is let go before the reference is handed out.
  const basq::TArray<basq::CVolumeID>& getSourceVolumeIDs() const;
  basq::TArray<basq::CVolumeID>& getSourceVolumeIDs();
  basq::P<CBackupUserCommands> getUserCommands() override;
  basq::PC<CBackupUserCommands> getUserCommands() const override;
  void setUserCommands(CBackupUserCommands* commands) override;

 protected:
  mutable basq::CMutex m_lock;
  basq::String m_id;
  basq::String m_name;
  basq::String m_appLangID;
  basq::P<CImageBackupOptions> m_options;
  basq::P<CSchedule> m_schedule;
  basq::String m_controlFolder;
  basq::P<CFileSystemBackupLocation> m_location;
  basq::TArray<CNativePath> m_userProxyFolders;
  NetAccessType m_netAccessType = netAccessLogin;
  basq::TArray<basq::CVolumeID> m_sourceVolumeIDs;
  // Held by a plan that was not copied; a copy starts with it empty.
  basq::TArray<basq::CVolumeID> m_uncopiedVolumeIDs;
  bool m_flag = false;
  basq::P<CBackupUserCommands> m_userCommands;
};

}  // namespace strx
