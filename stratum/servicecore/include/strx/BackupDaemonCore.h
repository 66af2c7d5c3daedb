#pragma once
// The heart of the backup service: it loads the plans of the plan folder
// into the scheduler, answers commands on the control address (one thread
// per connection), keeps the pause state, publishes the service status and
// has its work loop timed by the watchdog. Its owner constructs it, calls
// init once, then work in a loop, and releases it.
//
// The control address admits root, the service's own user and the users
// logged on to the machine (whose programs command the service); refusals
// are logged with the peer's uid and pid.
//
// Locks: the core mutex (re-entrant, starvation-protected) serialises
// init, the work steps, plan loading and the handlers that use the
// scheduler; the work loop sleeps outside it. The thread lists have a
// mutex of their own.

#include "basq/Array.h"
#include "basq/FileSystem.h"
#include "basq/IPC.h"
#include "basq/Mutex.h"
#include "basq/Signal.h"
#include "basq/Thread.h"
#include "strx/AsyncActionThread.h"
#include "strx/BackupDaemonStateManager.h"
#include "strx/BackupDaemonStatus.h"
#include "strx/BackupDaemonWatchDog.h"
#include "strx/BackupStarter.h"
#include "strx/CheckLoginMessages.h"
#include "strx/ServiceConfiguration.h"
#include "strx/ServiceMessages.h"

namespace reliq {
class ICipher;
}

namespace strx {

class CBackupParams;
class IBackupChest;
class IBackupChestFactory;

// Makes the restore thread of a restore request; the file-based restore
// thread unless a test sets another.
class IRestoreThreadFactory : public virtual basq::IBase {
 public:
  // The thread is not yet started; its endpoint admits requesterUID only.
  virtual basq::P<CAsyncActionThread> newFileBasedRestoreThread(
      IBackupChest* chest, const basq::TPathImpl<basq::CWindowsPathTraits>& controlFolder,
      basq::IFileSystem* fileSystem, const basq::CURI& destination, CBackupItem* item, bool restorePermissions,
      reliq::ICipher* idCipher, basq::CTime ignoreStartTime, const basq::String& name, bool flag,
      int64_t requesterUID) = 0;
};
// Null: the file-based restore thread again.
void setRestoreThreadFactory(IRestoreThreadFactory* factory);
basq::P<IRestoreThreadFactory> getRestoreThreadFactory();

class CBackupDaemonCore : public basq::CBase {
 public:
  using WindowsPath = basq::TPathImpl<basq::CWindowsPathTraits>;
  enum Mode : int { Service = 0, InProcess = 1 };

  class IInitProgress : public virtual basq::IBase {
   public:
    virtual void onInitProgress() = 0;
  };

  class CControlConnection : public basq::CThread {
   public:
    CControlConnection(CBackupDaemonCore* core, basq::IConnection* connection);
    ~CControlConnection() override;

   protected:
    void runImpl() override;

   private:
    void handle(CBackupMessage& message, basq::CDataOutStream& out);

    CBackupDaemonCore* const m_core;  // outlives its connections
    basq::P<basq::IConnection> m_connection;
  };

  // Checks a login to a network path for a client (who may connect for
  // the result for a bounded time) on a thread and endpoint of its own.
  class CAsyncCheckLoginThread : public CAsyncActionThread {
   public:
    CAsyncCheckLoginThread(WindowsPath netPath, basq::String userName, basq::String password, int64_t requesterUID,
                           basq::CTimeSpan clientWait);

   protected:
    void runImpl() override;
    bool doHandleMessage(CBackupMessage* message) override;

   private:
    void checkLogin();

    WindowsPath m_netPath;
    basq::String m_userName;
    basq::TCryptBuffer<char> m_password;  // UTF-8
    wirekit::WinNetCheckLoginResult m_result = wirekit::winNetCheckLoginIncorrect;
    basq::P<basq::CError> m_error;  // of a check that failed otherwise
    const basq::CTimeSpan m_clientWait;
  };

  CBackupDaemonCore(CConfiguration* configuration, CBackupParams* params, bool stealthDisabled,
                    const basq::CTimeSpan& initialWait, bool analyticsDisabled, Mode mode);
  // The two flags above, named at calls; the service runs with both off.
  static constexpr bool kStealthEnabled = false;
  static constexpr bool kAnalyticsEnabled = false;
  ~CBackupDaemonCore() override;

  void init(IInitProgress* progress);
  void work();

  // On the control server's accept thread.
  void onIPCConnect(basq::IConnection* connection);

  void reloadPlans();
  void reloadPlan(const basq::String& id);
  void updatePlan(const basq::String& id, bool shutdownAfterBackup);
  void stopBackupIfNecessarySync();
  BackupActivateResult tryStartBackupSync(const basq::String& id, basq::P<basq::CError>* error);

  // For the host and tests.
  CBackupDaemonWatchDog* getWatchDog() const { return m_watchDog.get(); }
  CBackupDaemonStateManager* getStateManager() const { return m_stateManager.get(); }
  CBackupStarter* getBackupStarter() const { return m_backupStarter.get(); }
  CBackupDaemonStatus getPublishedStatus();

 protected:
  basq::P<basq::IFileSystem> createFileSystem();
  void updateStatus();
  void updateStealthGenerallyEnabled(basq::CTime now);
  void garbageCollect();
  void fixPlanFolderPermissions();
  // Service and plan folders hold commands the service runs: its own user's
  // alone, in both modes.
  void restrictServiceFolders();

  void updatePlans();
  basq::P<CBackupMessage> handleReloadPlans(const basq::String& onlyPlanID, bool onlyUpdatePlan,
                                           bool shutdownAfterBackup);
  basq::P<CBackupMessage> handleRestore(CBackupMessage_Restore& message, basq::IConnection* connection);
  basq::P<CAsyncActionThread> newFileBasedRestoreThread(IBackupChest* chest, const WindowsPath& controlFolder,
                                                        basq::IFileSystem* fileSystem, const basq::CURI& destination,
                                                        CBackupItem* item, bool restorePermissions,
                                                        basq::CTime ignoreStartTime, int64_t requesterUID);
  // The handler of a message's type; an unknown one is a CError.
  basq::P<CBackupMessage> dispatch(CBackupMessage& message, basq::IConnection* connection);
  basq::P<CBackupMessage> handleStartBackup(const basq::String& planID);
  basq::P<CBackupMessage> handleStopBackupIfNecessary();
  basq::P<CBackupMessage> handleQueryStorageSystemInfo();
  basq::P<CBackupMessage> handleGetBackupPlanStatus(const basq::String& planID);
  basq::P<CBackupMessage> handleAbortBackup(const basq::String& planID);
  basq::P<CBackupMessage> handleShouldStartBackup(const basq::String& planID, basq::CTime refTime);
  basq::P<CBackupMessage> handleStartBatchModeBackupsMessage(const basq::TArray<basq::String>& planIDs,
                                                            bool shutdownAfterAll);
  basq::P<CBackupMessage> handleGetBatchModeStatusMessage();
  basq::P<CBackupMessage> handleStartAsyncCheckLogin(const CBackupMessage_StartAsyncCheckLogin& message,
                                                    basq::IConnection* connection);
  basq::P<CAsyncCheckLoginThread> newAsyncCheckLoginThread(WindowsPath netPath, basq::String userName,
                                                           basq::String password, int64_t requesterUID);

 private:
  // The plan steps of loading: meta permissions, "installed" marker, then
  // the starter's own step; each failure is logged and the next runs.
  template <class F>
  bool runPlanSteps(IBackupPlanBase* plan, bool adding, F&& starterStep);
  // Calls f for each plan of the plan folder with that ID; logs when there
  // is none, or no plan folder.
  template <class F>
  void withPlansOfID(const basq::String& id, F&& f);

  bool m_analyticsDisabled;
  basq::P<CConfiguration> m_configuration;
  WindowsPath m_controlFolder, m_planFolder, m_enableStealthFilePath;
  basq::PC<CRemoteClientSettings> m_remoteClientSettings;
  basq::P<IBackupChestFactory> m_chestFactory;
  basq::P<CBackupParams> m_backupParams;
  basq::P<CBackupStarter> m_backupStarter;  // guarded by m_coreMutex
  basq::P<basq::CIPCServer> m_controlServer;
  basq::P<CConnectionHandlerWrapper<CBackupDaemonCore>> m_connectHandler;
  // guarded by m_threadListMutex
  basq::TArray<basq::P<CControlConnection>> m_controlConnections;
  basq::TArray<basq::P<CAsyncActionThread>> m_restoreThreads;
  basq::TArray<basq::P<CAsyncCheckLoginThread>> m_checkLoginThreads;
  basq::CMutex m_threadListMutex;
  basq::CTime m_lastStealthFileCheck;
  int32_t m_workCount = 0;
  basq::P<CBackupDaemonStateManager> m_stateManager;  // guarded by m_coreMutex
  basq::CMutexWithStarveProtection m_coreMutex;
  bool m_stealthDisabled;
  basq::CTimeSpan m_initialWait;
  basq::P<CBackupDaemonStatusServer> m_statusServer;
  CBackupDaemonStatus m_publishedStatus;  // guarded by m_coreMutex
  basq::P<basq::IFileSystem> m_storageFileSystem;
  basq::P<CBackupDaemonWatchDog> m_watchDog;
  Mode m_mode;
  // Set once init has made the starter: the batch-status query reaches the
  // starter without the core mutex.
  basq::CSignal m_initDone;
  bool m_sleepListenerAdded = false;
};

}  // namespace strx
