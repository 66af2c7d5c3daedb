#pragma once
// How other processes command the backup service; the service controller
// client implements it (servicecore).

#include "basq/Array.h"
#include "basq/Base.h"
#include "basq/FileSystem.h"
#include "basq/Path.h"
#include "basq/Props.h"
#include "basq/Time.h"
#include "basq/URI.h"

class wxWindow;

namespace strx {

class CBackupDaemonAsyncCheckLogin;
class CBackupItem;
class CRestoreClient;
class CStorageSystemInfo;
class IBackupLocation;
class IBackupPlanBase;
class IBackupPlanStatusChecker;

// stopBackupIfNecessary asks the service to deactivate the active plan if
// it is blocked and waits for its answer; errors of the exchange and an
// error answer are thrown.
class IBackupDaemonController : public virtual basq::IBase {
 public:
  using WindowsPath = basq::TPathImpl<basq::CWindowsPathTraits>;

  virtual bool isDaemonOk() = 0;
  virtual basq::P<IBackupPlanStatusChecker> activateBackupPlan(const IBackupPlanBase* plan, wxWindow* parent) = 0;
  virtual void deactivateBackupPlan(const basq::String& planID, const WindowsPath& controlFolder,
                                    wxWindow* parent) = 0;
  virtual basq::P<IBackupPlanStatusChecker> activateBackupPlanAdmin(const IBackupPlanBase* plan) = 0;
  virtual void deactivateBackupPlanAdmin(const basq::String& planID, const WindowsPath& controlFolder) = 0;
  virtual void reloadAllPlans() = 0;
  virtual bool isBackupPlanActivated(const basq::String& planID) = 0;
  virtual basq::P<CRestoreClient> restoreBackup(IBackupLocation* location, const WindowsPath& controlFolder,
                                                basq::IFileSystem* fileSystem, const basq::CURI& destination,
                                                const basq::CProps& destinationLoginInfo, CBackupItem* selectionBaseItem,
                                                bool restorePermissions, basq::CTime ignoreStartTime) = 0;
  virtual bool shouldStart(const basq::String& planID, basq::CTime refTime) = 0;
  virtual void startBackup(const basq::String& planID) = 0;
  virtual void startBackupsAndShutDown(const basq::TArray<basq::String>& planIDs) = 0;
  virtual const basq::TArray<basq::String> getPendingBatchModeBackups(bool& shutdownAfterAll) = 0;
  virtual void abortBackup(const basq::String& planID) = 0;
  virtual void abortShutDownBackup() = 0;
  virtual void pause() = 0;
  virtual void unpause() = 0;
  virtual void stopBackupIfNecessary() = 0;
  virtual void disableStealth() = 0;
  virtual void reenableStealth() = 0;
  virtual basq::PC<CStorageSystemInfo> queryStorageSystemInfo() = 0;
  virtual basq::P<CBackupDaemonAsyncCheckLogin> startAsyncCheckLogin(WindowsPath netPath, basq::String userName,
                                                                     basq::String password) = 0;
  virtual void updatePlan(const basq::String& planID, bool shutdownAfterBackup) = 0;
};

}  // namespace strx
