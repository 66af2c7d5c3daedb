#pragma once
// An image plan: the volumes to back up in place of rules, its location
// always a file-system location. Every accessor holds the plan's
// re-entrant lock; objects reached through the returned references
// (options, schedule, location, user commands) are not guarded by it.
// Where a file plan has default exclusions, an image plan has a default
// list of source volumes: the internal disk volumes of the machine.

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
  // A deep copy: options, schedule, location and user commands of its own;
  // the default volumes and their flag are taken over as they are.
  CImageBackupPlan(const CImageBackupPlan& o);
  CImageBackupPlan& operator=(const CImageBackupPlan&) = delete;
  ~CImageBackupPlan() override;

  basq::String getID() const override;
  void setID(const basq::String& id);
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
  // Only a CFileSystemBackupLocation; another class is a CCastError and the
  // plan keeps its location.
  void setLocation(IBackupLocation* location) override;
  basq::String getBackupLocationDescription() const override;
  basq::PC<IBackupLocation> getLocation() const override;
  basq::P<IBackupLocation> getLocation() override;
  basq::PC<CFileSystemBackupLocation> getFileSystemLocation() const;
  basq::P<CFileSystemBackupLocation> getFileSystemLocation();
  void getUserProxyFolders(basq::TArray<CNativePath>& folders) const override;
  void setUserProxyFolders(const basq::TArray<CNativePath>& folders) override;
  // The lock is let go before the reference is handed out.
  const basq::TArray<basq::CVolumeID>& getSourceVolumeIDs() const;
  basq::TArray<basq::CVolumeID>& getSourceVolumeIDs();
  // A copy taken under the lock.
  basq::TArray<basq::CVolumeID> copySourceVolumeIDs() const;
  basq::P<CBackupUserCommands> getUserCommands() override;
  basq::PC<CBackupUserCommands> getUserCommands() const override;
  void setUserCommands(CBackupUserCommands* commands) override;
  // Reads the internal disk volumes once (boot-code-only ones and repeated
  // IDs left out).
  void ensureDefaultRulesInitialized() override;
  // The source volumes become the default list.
  void restoreDefaultRules() override;
  basq::P<IBackupPlanBase> clonePlanBase() const override;
  // The common checks, then the report count and, without infinite
  // incremental backups, the versioning alternatives.
  void verifySupported(CAppConfig& config, bool fix) override;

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
  basq::TArray<basq::CVolumeID> m_defaultSourceVolumeIDs;
  bool m_defaultRulesInitialized = false;
  basq::P<CBackupUserCommands> m_userCommands;
};

}  // namespace strx
