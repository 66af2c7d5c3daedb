#include "strx/BackupDaemonCore.h"

#include <unistd.h>

#include <filesystem>

#include "basq/AccessControl.h"
#include "basq/FileRef.h"
#include "basq/Files.h"
#include "basq/Log.h"
#include "basq/SystemAccountManager.h"
#include "basq/SystemSleep.h"
#include "basq/URISelector.h"
#include "strx/AppAnalytics.h"
#include "strx/AppConfig.h"
#include "strx/BackupChestFactory.h"
#include "strx/BackupParams.h"
#include "strx/BackupPlanDirectory.h"
#include "strx/FileBasedRestoreThread.h"
#include "strx/Gen26Fixer.h"
#include "strx/PlanFiles.h"
#include "strx/PowerManager.h"
#include "strx/StorageFileSystems.h"

namespace strx {

using basq::CTime;
using basq::CTimeSpan;
using basq::P;
using basq::String;

namespace {

std::mutex g_restoreFactoryMutex;
P<IRestoreThreadFactory> g_restoreFactory;  // guarded by g_restoreFactoryMutex

// Owned by the process user, closed to everyone else.
P<basq::CAccessControl> ownerOnly() {
  P<basq::CAccessControl> access(new basq::CAccessControl());
  access->allowUID(static_cast<int64_t>(::geteuid()));
  return access;
}

// Ends the watchdog's view of a work step however the step ends.
struct CWorkEndGuard {
  P<CBackupDaemonWatchDog> watchDog;
  ~CWorkEndGuard() { watchDog->onWorkEnd(CTime::now()); }
};

}  // namespace

void setRestoreThreadFactory(IRestoreThreadFactory* factory) {
  std::lock_guard<std::mutex> lock(g_restoreFactoryMutex);
  g_restoreFactory = factory;
}

namespace {

class CFileBasedRestoreThreadFactory : public basq::CBase, public virtual IRestoreThreadFactory {
 public:
  P<CAsyncActionThread> newFileBasedRestoreThread(IBackupChest* chest,
                                                  const basq::TPathImpl<basq::CWindowsPathTraits>& controlFolder,
                                                  basq::IFileSystem* fileSystem, const basq::CURI& destination,
                                                  CBackupItem* item, bool restorePermissions, reliq::ICipher* idCipher,
                                                  CTime ignoreStartTime, const String& name, bool includeUnlisted,
                                                  int64_t requesterUID) override {
    return new CFileBasedRestoreThread(chest, controlFolder, fileSystem, destination, item, restorePermissions,
                                       idCipher, ignoreStartTime, name, includeUnlisted, requesterUID);
  }
};

}  // namespace

P<IRestoreThreadFactory> getRestoreThreadFactory() {
  std::lock_guard<std::mutex> lock(g_restoreFactoryMutex);
  if (!g_restoreFactory) g_restoreFactory = new CFileBasedRestoreThreadFactory();
  return g_restoreFactory;
}

CBackupDaemonCore::CBackupDaemonCore(CConfiguration* configuration, CBackupParams* params, bool stealthDisabled,
                                     const CTimeSpan& initialWait, bool analyticsDisabled, Mode mode)
    : m_analyticsDisabled(analyticsDisabled), m_stealthDisabled(stealthDisabled), m_initialWait(initialWait),
      m_mode(mode) {
  if (m_mode != InProcess) {
    for (const char* privilege :
         {"SeDebugPrivilege", "SeBackupPrivilege", "SeRestorePrivilege", "SeTakeOwnershipPrivilege"})
      basq::changeProcessPrivilege(privilege, true);
  }
  m_watchDog = new CBackupDaemonWatchDog(configuration->getTimings());
  m_watchDog->start();
  m_configuration = configuration;
  m_controlFolder = configuration->getControlFolder();
  m_planFolder = configuration->getBackupPlansFolder();
  m_enableStealthFilePath = configuration->getEnableStealthFilePath();
  m_remoteClientSettings = configuration->getRemoteClientSettings();
  try {
    basq::ensureFolderExists(m_controlFolder, 0700);
    basq::ensureFolderExists(m_planFolder, 0700);
  } catch (const basq::CError&) {
  }
  restrictServiceFolders();
  if (m_mode != InProcess) fixPlanFolderPermissions();
  m_backupParams = params ? P<CBackupParams>(params) : P<CBackupParams>(new CBackupParams());
  m_storageFileSystem = createFileSystemForBackup();
  m_chestFactory = new CBackupChestFactory(m_remoteClientSettings.get(), kChestCreatorsFlag);
}

CBackupDaemonCore::~CBackupDaemonCore() {
  try {
    basq::TArray<P<CControlConnection>> connections;
    {
      basq::CMutexLock lock(m_threadListMutex);
      connections = m_controlConnections;
    }
    for (size_t i = connections.size(); i-- > 0;) connections[i]->stop(true);
    if (m_controlServer) m_controlServer->stop();
    m_controlServer = nullptr;
    if (m_sleepListenerAdded) basq::CSystemSleepNotifier::get().removeListener(m_stateManager.get());
    m_watchDog = nullptr;
    if (!m_analyticsDisabled) CAppAnalytics::get()->endSession();
  } catch (const std::exception&) {
    basq::onExceptionInDestructorIgnored("strx::CBackupDaemonCore");
  }
  m_storageFileSystem = nullptr;
  m_statusServer = nullptr;
  m_stateManager = nullptr;
  {
    basq::CMutexLock lock(m_threadListMutex);
    m_restoreThreads.clear();
    m_checkLoginThreads.clear();
    m_controlConnections.clear();
  }
  m_backupStarter = nullptr;
}

P<basq::IFileSystem> CBackupDaemonCore::createFileSystem() { return createFileSystemForBackup(); }

void CBackupDaemonCore::init(IInitProgress* progress) {
  auto step = [&] {
    if (progress) progress->onInitProgress();
  };
  basq::CMutexLock lock(m_coreMutex);
  try {
    step();
    try {
      basq::logInfo("Running as user '" + basq::CSystemAccountManager::get().getProcessUserName() + "'.");
    } catch (const basq::CError& e) {
      basq::logWarning(e, "Error determining process's user name.");
    }
    P<CAppConfig> config = CAppConfig::get();
    if (!m_analyticsDisabled && !config->getAnalyticsAppKey().isEmpty())
      CAppAnalytics::get()->startSession(*config, u"wardsvc");
    if (config->getStealthBackupEnabled()) basq::logInfo("Not changing process priority.");
    if (CAppConfig::isInVerboseLogMode()) basq::logInfo("Daemon running in verbose mode!");
    step();
    basq::logInfo("Initializing IPC server...");
    step();
    m_connectHandler = new CConnectionHandlerWrapper<CBackupDaemonCore>(this);
    P<basq::CAccessControl> access = basq::CAccessControl::adminsProcessUserAndLoggedOnUsers();
    m_controlServer =
        new basq::CIPCServer(m_configuration->getDaemonIPCAddress(), m_connectHandler.get(), false, access.get());
    step();
    const CServiceTimings& timings = m_configuration->getTimings();
    m_stateManager = new CBackupDaemonStateManager(
        m_configuration->getPauseDaemonIPCAddress(), m_configuration->getDaemonDisableStealthIPCAddress(),
        m_configuration->getDaemonVisibleProcessInfoIPCAddress(), m_configuration->getDaemonFullPauseDelay(),
        m_stealthDisabled, timings.sleepWakeDelay);
    basq::CSystemSleepNotifier::get().addListener(m_stateManager.get());
    m_sleepListenerAdded = true;
    step();
    basq::logInfo("Done initializing daemon state manager");
    step();
    basq::logInfo("Creating backup starter...");
    const int64_t maxObjectSize = config->getImageBackupBiggerThan2TBEnabled() ? -1 : (int64_t{1} << 41);
    P<CGen26Fixer> fixer(new CGen26Fixer(m_planFolder));
    P<CBackupPaceController> pace = m_stateManager->getPaceController();
    if (const WindowsPath gate = m_configuration->getRunGateFilePath(); !gate.isEmpty()) pace->setRunGate(gate);
    P<basq::CStealthOpController> stealth = m_stateManager->getStealthController();
    P<IPowerManager> power(new CPowerManager());
    step();
    // The automatic shutdown's delays, as the service gives them.
    constexpr int kAutoShutDownLogOffDelaySeconds = 120, kAutoShutDownGiveUpDelaySeconds = 180;
    m_backupStarter = new CBackupStarter(m_backupParams.get(), m_chestFactory.get(), m_remoteClientSettings.get(),
                                         m_storageFileSystem.get(), m_watchDog.get(), nullptr, m_initialWait,
                                         kAutoShutDownLogOffDelaySeconds, kAutoShutDownGiveUpDelaySeconds, nullptr,
                                         power.get(), maxObjectSize, stealth.get(), pace.get(), fixer.get());
    m_backupStarter->setPlanActivationPollInterval(m_configuration->getPlanActivationPollInterval());
    basq::logInfo("Done creating backup starter.");
    m_initDone.set();
    step();
    basq::logInfo("Creating status server...");
    m_statusServer = new CBackupDaemonStatusServer(m_configuration->getDaemonStatusIPCAddress());
    basq::logInfo("Done creating status server.");
    step();
    updateStatus();
    step();
    updatePlans();
    step();
  } catch (const std::exception& e) {
    basq::logError(e, "Daemon init error. Letting through.");
    m_initDone.set();
    throw;
  }
}

void CBackupDaemonCore::work() {
  P<CBackupDaemonWatchDog> watchDog = m_watchDog;
  watchDog->onWorkBegin(CTime::now());
  CWorkEndGuard guard{watchDog};
  int sleepMillis = 0;
  try {
    basq::CMutexLock lock(m_coreMutex);
    if (m_workCount % 10 == 0) updateStealthGenerallyEnabled(CTime::now());
    m_stateManager->updateState();
    const int32_t state = m_stateManager->getState();
    if (state != m_stateManager->getPreviousState()) {
      if (state == 1)
        m_backupStarter->onQuickPause();
      else if (state == 2)
        m_backupStarter->onFullPause();
      else
        m_backupStarter->onUnpause();
    }
    updateStatus();
    if (state != 0) {
      m_backupStarter->stillPaused();
      // Paused: the loop looks again every 100 ms.
      sleepMillis = 100;
    } else {
      m_backupStarter->workNoIdleSleep(sleepMillis);
    }
    ++m_workCount;
  } catch (const std::exception& e) {
    basq::logError(e, "CBackupDaemonCore::work aborts with exception");
    throw;
  }
  if (sleepMillis > 0) basq::CThread::sleep(sleepMillis);
}

void CBackupDaemonCore::updateStatus() {
  CBackupDaemonStatus status;
  status.setState(m_stateManager->getState());
  status.setPauseReasons(m_stateManager->getPauseReasons());
  status.setActivePlanID(m_backupStarter->getActivePlanID());
  P<CAutoShutDownInfo> info = m_backupStarter->getAutoShutDownInfo();
  status.setAutoShutDownInfo(info.get());
  if (status != m_publishedStatus) {
    m_publishedStatus = status;
    m_statusServer->setStatus(m_publishedStatus);
  }
}

CBackupDaemonStatus CBackupDaemonCore::getPublishedStatus() {
  basq::CMutexLock lock(m_coreMutex);
  return m_publishedStatus;
}

void CBackupDaemonCore::updateStealthGenerallyEnabled(CTime now) {
  if (!m_stateManager || m_enableStealthFilePath.isEmpty()) return;
  // The stealth file is looked at no more than every 10 s: the loop runs far more often than that.
  if (m_lastStealthFileCheck.isValid() && (now - m_lastStealthFileCheck).toMicros() < 10000000) return;
  m_lastStealthFileCheck = now;
  const bool enabled = basq::fileExists(m_enableStealthFilePath);
  if (enabled == m_stateManager->getStealthGenerallyEnabled()) return;
  basq::logInfo(enabled ? "Stealth has been globally enabled again." : "Stealth is disabled globally.");
  m_stateManager->setStealthGenerallyEnabled(enabled);
}

void CBackupDaemonCore::garbageCollect() {
  basq::CMutexLock lock(m_threadListMutex);
  for (size_t i = m_controlConnections.size(); i-- > 0;)
    if (!m_controlConnections[i]->isAlive()) m_controlConnections.removeAt(i);
  for (size_t i = m_restoreThreads.size(); i-- > 0;)
    if (!m_restoreThreads[i]->isAlive()) m_restoreThreads.removeAt(i);
  for (size_t i = m_checkLoginThreads.size(); i-- > 0;)
    if (!m_checkLoginThreads[i]->isAlive()) m_checkLoginThreads.removeAt(i);
}

void CBackupDaemonCore::restrictServiceFolders() {
  P<basq::CAccessControl> access = ownerOnly();
  for (const WindowsPath& folder : {m_controlFolder, m_planFolder}) {
    try {
      basq::CFileRef(folder).forceSetAccessControl(*access);
    } catch (const basq::CError& e) {
      basq::logError(e, "Error while restricting the access to '" + folder.toString() + "'.");
    }
  }
}

void CBackupDaemonCore::fixPlanFolderPermissions() {
  P<basq::CAccessControl> access = ownerOnly();
  try {
    basq::CFileRef(m_planFolder).forceSetAccessControl(*access);
  } catch (const basq::CError& e) {
    basq::logError(e, "Error while fixing permissions of plan folder '" + m_planFolder.toString() + "'.");
  }
  try {
    std::vector<WindowsPath> queue{m_planFolder};
    while (!queue.empty()) {
      const WindowsPath folder = queue.back();
      queue.pop_back();
      std::vector<std::pair<String, bool>> items;  // name, is a folder
      try {
        for (const auto& entry : std::filesystem::directory_iterator(basq::toHostPath(folder))) {
          const auto type = entry.symlink_status().type();
          if (type != std::filesystem::file_type::regular && type != std::filesystem::file_type::directory) continue;
          items.emplace_back(String::fromUTF8(entry.path().filename().string()),
                             type == std::filesystem::file_type::directory);
        }
      } catch (const std::exception& e) {
        basq::logError(e, "Error enumerating the contents of '" + folder.toString() + "'. Ignoring.");
      }
      for (const auto& [name, isFolder] : items) {
        const WindowsPath item = folder << name;
        try {
          basq::CFileRef(item).forceSetAccessControl(*access);
        } catch (const basq::CError& e) {
          basq::logError(e, "Error while fixing permissions of plan folder item '" + item.toString() + "'.");
        }
        if (isFolder) queue.push_back(item);
      }
    }
  } catch (const basq::CError& e) {
    basq::logError(e, "Error while fixing permissions of files in plan folder '" + m_planFolder.toString() + "'.");
  }
}

void CBackupDaemonCore::onIPCConnect(basq::IConnection* connection) {
  basq::CMutexLock lock(m_threadListMutex);
  garbageCollect();
  P<CControlConnection> thread(new CControlConnection(this, connection));
  thread->start();
  m_controlConnections.add(thread);
}

void CBackupDaemonCore::stopBackupIfNecessarySync() {
  basq::CMutexLock lock(m_coreMutex);
  m_backupStarter->deactivateActivePlanIfNecessary();
}

BackupActivateResult CBackupDaemonCore::tryStartBackupSync(const String& id, P<basq::CError>* error) {
  basq::CMutexLock lock(m_coreMutex);
  if (!m_backupStarter->hasPlan(id)) {
    basq::logWarning("BackupStarter does not yet know about the plan to start. Trying to load it.");
    reloadPlan(id);
  }
  return m_backupStarter->syncActivatePlan(id, error);
}

}  // namespace strx
