#pragma once
// ApiCore: the one object of an API process through which the API program
// reaches the engine and the backup service. The program creates it, calls
// init once, then its operations from its request threads, and frees it.
//
// Errors: every operation throws; except where an operation says otherwise,
// a basq::CError of its body passes throwApiCoreErrorForConnectionErrors
// (ConnectionErrors.h) first. Texts from the API program are UTF-8 or
// basq::String; times cross as whole seconds since 1970, 0 for none.

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "basq/Base.h"
#include "basq/Mutex.h"
#include "basq/Path.h"
#include "basq/TempFile.h"
#include "basq/URI.h"
#include "hgwy/BackupRecords.h"
#include "hgwy/DeviceRecords.h"
#include "hgwy/Enums.h"
#include "hgwy/FileSelectionRecords.h"
#include "hgwy/InterfaceRecords.h"
#include "hgwy/Lists.h"
#include "hgwy/Plan.h"
#include "hgwy/RegistrationRecords.h"
#include "hgwy/RescueRecords.h"
#include "hgwy/RestoreSelectionRecords.h"
#include "hgwy/RestoreSupport.h"
#include "hgwy/StatusRecords.h"
#include "strx/BackupStatistics.h"

namespace basq {
class CFileSystemLoginManager;
}  // namespace basq

namespace strx {
class CBackupDaemonThread;
class CBackupPlanDirectory;
class CConfiguration;
class CFileSystemBackupLocation;
class IBackupDaemonController;
class IBackupPlanBase;
}  // namespace strx

namespace hgwy {

class AppIpcServer;
class BackupServiceStatusReceiver;
class LongTask;
class NativeInStream;
class PlanStatusChecker;
class VorInetManager;
class VorlaneLoginManager;

class ApiCore {
 public:
  using WindowsPath = basq::TPathImpl<basq::CWindowsPathTraits>;

  ApiCore();
  ~ApiCore();
  ApiCore(const ApiCore&) = delete;
  ApiCore& operator=(const ApiCore&) = delete;

  // Finds the application folder, starts the process's XML log, makes the
  // process the user's single instance (unless it is the admin helper) and
  // builds the engine objects. A second instance of the same user (suffix)
  // tells the first to show itself, queues "exit" for its own interface and
  // logs into a temporary folder. With runServiceInProcess, or in the
  // rescue system, the backup service runs inside this process; a service
  // that fails to start is logged and init goes on.
  void init(const basq::String& locale, const basq::String& overrideAppDir, const Ziza::UiGoTarget& goTarget,
            bool runServiceInProcess = false, const basq::String& logFileSuffix = basq::String(),
            const basq::String& logFolder = basq::String(), const basq::String& ipcServerSuffix = basq::String(),
            const basq::String& productVersion = basq::String(), bool enableInAppChannel = true,
            bool isAdminHelper = false);

  // Asks the user's running instance of that suffix to quit and waits (30 s
  // for its answer, 30 s for its end: strx::CTimeoutError). False when none
  // runs. Errors pass unchanged.
  static bool quitRunningProcesses(const basq::String& overrideAppDir, const basq::String& ipcServerSuffix);

  // "error" and "warning" log at those levels, any other level at info.
  void log(const Ziza::LogLevel& level, const basq::String& text);
  void changeLanguage(const basq::String& languageId);
  // uiMode "backupGen" or "rescueSystem"; the "oneClick" interface is a
  // CError "Unknown user interface type: 1".
  static std::shared_ptr<Ziza::BackupConfig> getConfig();
  // The oldest queued Ziza::UiMessage text, or empty text.
  std::string nextMessageForUiIfAvailable();
  // http and https only (basq::openWithDefaultApp); in the rescue system
  // any URL, in the rescue browser of the application folder.
  void openWebBrowser(const basq::String& url);

  // --- the backup service (src/ServiceOperations.cpp)
  // No connection rule: a refusal (strx::CStartBackupError) or a lost
  // connection reaches the caller with the engine's own text.
  void startBackup(const std::string& planId);
  void abortBackup(const std::string& planId);
  // The id the service status carries while a shutdown is announced:
  // application ID "," "true"|"false" "," endpoint name (which may hold
  // commas).
  void abortBackupShutdown(const basq::String& shutdownAbortId);
  // A pause lasts while this process holds it, at most until it ends.
  void setBackupPaused(bool paused);
  bool getAutomaticPausingEnabled();
  void setAutomaticPausingEnabled(bool enabled);
  // The record's plan at its storage URL and control folder, activated.
  void registerPlanWithService(const Ziza::RegisterPlanWithServiceRequest& request);
  void deregisterPlanFromService(const Ziza::DeregisterPlanFromServiceRequest& request);
  // now - 1 s when the service would start the plan now, else the schedule's
  // next start (0 without one); planNotFound for a plan not listed here.
  int64_t getNextBackupPlanStartTime(const std::string& planId);
  // Starts the installed service, or installs it again from the
  // application folder's service program when it is missing, does not
  // start or does not start with the machine.
  void repairBackupService();

  // --- status (src/StatusOperations.cpp; the receiver has no connection
  // rule: an unreachable service is a "notRunning" status, not an error)
  std::shared_ptr<BackupServiceStatusReceiver> createServiceStatusReceiver();
  std::shared_ptr<PlanStatusChecker> createPlanStatusChecker(const std::string& planId);

  // --- storage URLs (src/StorageUrls.cpp)
  Ziza::StorageTypeId getUrlStorageType(const basq::String& url);
  Ziza::LoginTypeId getUrlLoginType(const basq::String& url);
  basq::String getUrlRoot(const basq::String& url);
  basq::String normalizeUrl(const basq::String& url);
  bool uriExists(const basq::String& url, const Ziza::WStringMap& logins);
  // A wrong login is loginOk false; a provider outage and other failures
  // are errors. The password is never logged.
  std::shared_ptr<Ziza::VerifyLoginResponse> verifyUrlLogin(const basq::String& url, const Ziza::WStringMap& logins);
  bool isBackupStorageEncrypted(const basq::CURI& storageUri, const Ziza::WStringMap& logins);
  bool checkBackupStorageEncryptionPassword(const basq::CURI& storageUri, const Ziza::WStringMap& logins,
                                            const basq::String& password);
  basq::String getBackupBaseFolderRelativeUrlForAppSpecificStorage();
  basq::String getBackupBaseFolderRelativeUrlForGenericStorage();

  // --- plans in the client plan directory (src/PlanOperations.cpp, as the
  // two groups after; the service's registered copy is never touched here)
  Ziza::PlanList listPlans();
  std::shared_ptr<Ziza::Plan> getPlan(const basq::String& planId);
  // Null when no plan has the id.
  std::shared_ptr<Ziza::Plan> tryGetPlan(const basq::String& planId);
  // A record without id gets a new one; an id already listed is
  // planAlreadyExists (the plan and its password would be replaced).
  std::shared_ptr<Ziza::Plan> createPlanExceptRegisteringWithService(const Ziza::CreatePlanRequest& request);
  void createPlanExceptRegisteringWithService(strx::IBackupPlanBase& plan, const basq::String& encryptionPassword,
                                              const basq::String& smtpPassword,
                                              basq::CFileSystemLoginManager& logins);
  // Keeps the control folder, location, storage login and encryption
  // password; replaces the source logins; returns a copy of the record.
  std::shared_ptr<Ziza::Plan> updatePlanExceptServiceRegistration(const std::string& planId, const Ziza::Plan& plan);
  void deletePlanExceptServiceRegistration(const std::string& planId, bool deleteBackupData);
  std::shared_ptr<Ziza::Plan> importPlanExceptServiceRegistration(const basq::CURI& storageUri,
                                                                  const Ziza::NameValuePairList& storageLogin,
                                                                  const basq::String& encryptionPassword,
                                                                  const Ziza::UriLoginList& sourceLogins);
  std::shared_ptr<Ziza::Plan> importPlanFromObjectExceptServiceRegistration(
      const basq::CURI& storageUri, const Ziza::NameValuePairList& storageLogin,
      const basq::String& encryptionPassword, const Ziza::Plan& plan);
  std::string getPlanControlFolder(const basq::String& planId);
  std::string getBackupPlanDirectoryPath();
  // The next listing reads the plan files again.
  void backupPlanDirectoryChanged();
  // A new file plan's default exclusions the user may change.
  Ziza::FileBackupRuleList getRecommendedExcludesForNewPlans();

  // --- plan locations and plans in storages
  std::shared_ptr<Ziza::BackupLocation> getPlanLocation(const std::string& planId);
  basq::CURI getCurrentPlanStorageURIById(const basq::String& planId);
  std::shared_ptr<Ziza::BackupLocationAndCredentials> getPlanLocationAndCredentials(const std::string& planId);
  // JSON text of the plan's stored logins.
  std::string getPlanLogins(const std::string& planId);
  Ziza::UriLoginList getNeededPlanSourceLogins(const std::shared_ptr<Ziza::Plan>& plan);
  Ziza::UriLoginList getNeededPlanSourceLoginsFromStorage(const basq::CURI& storageUri, const Ziza::WStringMap& logins,
                                                          const basq::String& password);
  std::shared_ptr<Ziza::Plan> loadPlanFromStorage(const basq::CURI& storageUri, const basq::String& password,
                                                  const Ziza::WStringMap& logins);
  // The static parent folder URI, ",", the sub-folder name.
  std::string loadStoreTimeLocationInfoFromPlanInStorage(const basq::CURI& storageUri, const basq::String& password,
                                                         const Ziza::WStringMap& logins);

  // --- reports and verification (src/ReportOperations.cpp)
  // A report id names a folder inside this plan's reports folder, else the
  // CError "Invalid report id"; only the report's two files go, then the
  // folder when it is empty.
  void deletePlanReport(const basq::String& planId, const basq::String& reportId);
  // Formats whose data can be verified: standard and the three image ones.
  bool isVerifyPlanSupported(const basq::String& planId);
  // The plan's runs that have ended, the one that ended last first.
  Ziza::BackupReportInfoList listPlanReports(const basq::String& planId);
  // The report's page written into the temporary folder (it stays there)
  // and opened with the default application; a report id outside this
  // plan's reports folder is the CError "Invalid report id".
  void openPlanReport(const basq::String& planId, const basq::String& reportId);
  // Sums over every report folder with a summary of every plan; a report
  // read once is taken from the cache after.
  std::shared_ptr<Ziza::BackupStats> getOverallBackupStats();

  // --- restores and the contents of backups (atTime: seconds since 1970,
  // 0 for the newest data; src/FileRestoreOperations.cpp and
  // src/ImageRestoreOperations.cpp). The start operations hand the started
  // restore to a restore task; a failure before the start leaves nothing
  // running.
  // The items of one folder of a file backup ("root": the backup's root
  // folder), in the order the backup holds them.
  Ziza::FolderItemList listFileBackupFolder(const basq::CURI& backupStorageUri,
                                            const basq::String& backupEncryptionPassword,
                                            const Ziza::WStringMap& logins,
                                            const Ziza::BackupStorageFormat& storageFormat,
                                            const basq::String& itemId, int64_t atTime);
  // The backup service restores the selection (all of it when empty).
  StartedRestore startRestoreFileBackup(const basq::CURI& backupStorageUri, const basq::String& backupEncryptionPassword,
                                        const Ziza::WStringMap& logins, const basq::CURI& destFolderUri,
                                        bool restorePermissions, int64_t atTime,
                                        const Ziza::FileRestoreSelectionEntryList& selectionRoots);
  // One item into a local folder, on a restore thread of this process; the
  // result JSON names the path it is restored to.
  StartedRestore startCopyFileBackupItemToFolder(const basq::CURI& backupStorageUri,
                                                 const basq::String& backupEncryptionPassword,
                                                 const Ziza::WStringMap& logins,
                                                 const Ziza::BackupStorageFormat& storageFormat,
                                                 const basq::String& itemId, int64_t atTime,
                                                 const basq::String& destFolderPath);
  // For tests: the newest finished revision of the image backup at the
  // storage restored into volumes in memory.
  StartedRestore startRestoreImageBackupVolumesToFakeStorage(const basq::CURI& backupStorageUri,
                                                             const basq::String& backupEncryptionPassword,
                                                             const Ziza::WStringMap& logins);

  // A revision of an image backup onto the machine's disks (ids of
  // listStorageDevices) or volumes (ids of listStorageDeviceVolumes), on a
  // restore thread of this process. A revision or volume the backup does not
  // hold fails before anything starts.
  StartedRestore startRestoreImageBackupDisks(const basq::CURI& backupStorageUri,
                                              const basq::String& backupEncryptionPassword,
                                              const Ziza::WStringMap& logins, const basq::String& revisionId,
                                              const Ziza::ImageRestoreDiskMappingList& diskMappings);
  StartedRestore startRestoreImageBackupVolumes(const basq::CURI& backupStorageUri,
                                                const basq::String& backupEncryptionPassword,
                                                const Ziza::WStringMap& logins, const basq::String& revisionId,
                                                const Ziza::ImageRestoreVolumeMappingList& volumeMappings);
  // A backed-up volume's bytes as they were (volumeFolderUri: the volume's
  // folder in a revision). Errors pass unchanged.
  std::shared_ptr<NativeInStream> openImageBackupVolumeData(const basq::CURI& backupStorageUri,
                                                            const Ziza::BackupStorageFormat& storageFormat,
                                                            const basq::String& backupEncryptionPassword,
                                                            const Ziza::WStringMap& logins,
                                                            const basq::String& volumeFolderUri);

  // The restores above as restore tasks (src/TaskOperations.cpp).
  std::shared_ptr<LongTask> beginRestoreFileBackup(const basq::CURI& backupStorageUri,
                                                   const basq::String& backupEncryptionPassword,
                                                   const Ziza::WStringMap& logins, const basq::CURI& destFolderUri,
                                                   bool restorePermissions, int64_t atTime,
                                                   const Ziza::FileRestoreSelectionEntryList& selectionRoots);
  std::shared_ptr<LongTask> beginCopyFileBackupItemToFolder(const basq::CURI& backupStorageUri,
                                                            const basq::String& backupEncryptionPassword,
                                                            const Ziza::WStringMap& logins,
                                                            const Ziza::BackupStorageFormat& storageFormat,
                                                            const basq::String& itemId, int64_t atTime,
                                                            const basq::String& destFolderPath);
  std::shared_ptr<LongTask> beginRestoreImageBackupDisks(const basq::CURI& backupStorageUri,
                                                         const basq::String& backupEncryptionPassword,
                                                         const Ziza::WStringMap& logins, const basq::String& revisionId,
                                                         const Ziza::ImageRestoreDiskMappingList& diskMappings);
  std::shared_ptr<LongTask> beginRestoreImageBackupVolumes(const basq::CURI& backupStorageUri,
                                                           const basq::String& backupEncryptionPassword,
                                                           const Ziza::WStringMap& logins,
                                                           const basq::String& revisionId,
                                                           const Ziza::ImageRestoreVolumeMappingList& volumeMappings);
  std::shared_ptr<LongTask> beginRestoreImageBackupVolumesToFakeStorage(const basq::CURI& backupStorageUri,
                                                                        const basq::String& backupEncryptionPassword,
                                                                        const Ziza::WStringMap& logins);

  // --- devices and volumes (DeviceOperations.h, src/DeviceOperations.cpp),
  // from the live system; the lists leave out, and log, what they cannot
  // read. Device and volume ids are short ids of the logical device name
  // and the Windows volume name; an image source volume id is the engine's
  // volume id.
  Ziza::StorageDriveList listDrives();
  // In ascending order of the device paths' code units.
  Ziza::StorageDeviceList listStorageDevices();
  Ziza::StorageVolumeList listStorageDeviceVolumes(const std::string& storageDeviceId);
  // The volumes of the service's view of the machine an image backup can take.
  Ziza::ImageSourceVolumeList listImageSourceVolumes();
  std::string volumeIdToRootPath(const std::string& storageVolumeId);
  std::string getWindowsVolumeNameFromRootPath(const std::string& rootPath);
  std::string getVolumeFileSystemFromRootPath(const std::string& rootPath);
  bool isVolumeLockedWithBitLocker(const std::string& rootPath);
  void mountVolume(const std::string& storageVolumeId, const std::string& mountPath);
  void unmountVolume(const std::string& mountPath);
  // The Windows partition manager; in the rescue system diskpart.exe.
  void openPartitionManager();
  // The disc burners; empty (and logged) when the burner cannot be made.
  Ziza::BurnDeviceList listBurnDevices();
  // deviceNotFound for a burner this machine does not have.
  std::shared_ptr<Ziza::BurnDeviceStatus> getBurnDeviceStatus(const std::string& burnDeviceId);

  // --- long tasks (LongTask.h, src/TaskOperations.cpp): each returns at
  // once with its work running
  // The service runs the plans one after another, then shuts down.
  std::shared_ptr<LongTask> beginBackupAndShutdown(const std::list<basq::String>& planIds);
  // The plan's backup data copied (or an empty storage made) at the new
  // location, which must be empty but for hidden entries and not the
  // current backup folder or inside it; then the plan saved there.
  std::shared_ptr<LongTask> beginChangeBackupLocationExceptInServiceRegistration(const std::string& planId,
                                                                                const std::string& newLocationUri,
                                                                                const Ziza::WStringMap& logins,
                                                                                bool copyBackupData);
  // The OAuth sign-in for a storage type: the proxy's page opens in the
  // browser; the task ends when the user has signed in.
  std::shared_ptr<LongTask> beginOauth(const basq::String& storageType);
  // A media type or architecture outside the API's values fails at once.
  std::shared_ptr<LongTask> beginCreateRescueSystem(const Ziza::CreateRescueSystemRequest& request);
  // notSupported for the file-copy formats, before anything is opened.
  std::shared_ptr<LongTask> beginVerifyPlan(const basq::String& planId);
  // planNotFound at once, before a task is made.
  std::shared_ptr<LongTask> beginDeletePlanExceptServiceRegistration(const std::string& planId,
                                                                    bool deleteBackupData);

  // --- detection (src/TaskOperations.cpp), the in-app channel
  // (src/VorInetOperations.cpp) and the web-account login
  // (src/VorlaneLoginOperations.cpp)
  // The backups in the folder and its direct sub-folders, then those of
  // the alternate folder when its URI is not empty (Ziza::DetectBackupsResult).
  std::shared_ptr<LongTask> beginDetectBackupsInFolder(const basq::String& folderUri,
                                                       const basq::String& alternateFolderUri,
                                                       const Ziza::WStringMap& logins);
  // The in-app channel's menu; empty without the channel.
  Ziza::VorInetMenuItemList getVorInetMenuItems();
  // The channel's check (which records the interface's process id) and
  // the trigger of one entry; without the channel both answer "continue".
  std::shared_ptr<LongTask> beginVorInetCheck(int64_t uiProcessId);
  std::shared_ptr<LongTask> beginTriggerVorInetMenuItem(const Ziza::VorInetMenuItemId& id);
  const basq::P<VorInetManager>& getVorInetManager() const { return m_vorInetManager; }
  // The web-account login's user name (empty for none).
  std::string getVorlaneLoginUser();
  // Checks the login with the web service, then gives it to every plan of
  // the client plan directory that mails its reports through the web
  // account (Ziza::ChangeVorlaneLoginResult); an empty user name signs out.
  std::shared_ptr<LongTask> beginChangeVorlaneLoginAndUpdatePlansExceptServiceCopy(const basq::String& userName,
                                                                                   const basq::String& password);
  const basq::P<VorlaneLoginManager>& getVorlaneLoginManager() const { return m_vorlaneLoginManager; }

  // --- for the core's own operations and tasks
  // The plan of the client plan directory with that id (compared exactly),
  // or null; findPlan throws planNotFound.
  basq::P<strx::IBackupPlanBase> tryFindPlan(const basq::String& planId);
  basq::P<strx::IBackupPlanBase> findPlan(const basq::String& planId);

  const WindowsPath& getAppFolder() const { return m_appFolder; }
  const WindowsPath& getPlansFolder() const { return m_plansFolder; }
  bool isRescueSystem() const { return m_rescueSystem; }
  bool isSecondInstance() const { return m_secondInstance; }
  bool isServiceInProcess() const { return m_serviceInProcess; }
  const basq::P<strx::CConfiguration>& getConfiguration() const { return m_configuration; }
  const basq::P<strx::IBackupDaemonController>& getServiceController() const { return m_serviceController; }
  const basq::P<strx::CBackupPlanDirectory>& getPlanDirectory() const { return m_planDirectory; }
  // The process's temporary folder, made on first use.
  WindowsPath getTemporaryFolder();

 private:
  void initEngine(bool runServiceInProcess);
  std::shared_ptr<Ziza::Plan> importEnginePlan(const basq::CURI& storageUri,
                                               const Ziza::NameValuePairList& storageLogin,
                                               const basq::String& encryptionPassword, strx::IBackupPlanBase& plan,
                                               const Ziza::UriLoginList& sourceLogins);
  basq::P<strx::CFileSystemBackupLocation> openPlanLocation(strx::IBackupPlanBase& plan);
  // A plan that mails its reports through the web account mails through the
  // stored one, whatever its record said.
  void applyStoredWebAccount(strx::IBackupPlanBase& plan) const;
  // The reports folder of findPlan's plan.
  WindowsPath getPlanReportsFolder(const basq::String& planId);

  basq::String m_locale;
  bool m_adminHelper = false;
  bool m_rescueSystem = false;
  bool m_secondInstance = false;
  basq::String m_productVersion;
  WindowsPath m_appFolder;
  WindowsPath m_plansFolder;
  basq::P<strx::CBackupPlanDirectory> m_planDirectory;
  basq::P<strx::CConfiguration> m_configuration;
  basq::P<strx::IBackupDaemonController> m_serviceController;
  bool m_serviceInProcess = false;
  basq::P<strx::CBackupDaemonThread> m_inProcessService;
  WindowsPath m_controlFolder;  // of the in-process service
  basq::CMutex m_temporaryFolderMutex;
  basq::P<basq::CTempFolder> m_temporaryFolder;  // guarded by m_temporaryFolderMutex
  basq::P<AppIpcServer> m_ipcServer;
  basq::CMutex m_statisticsCacheMutex;
  std::map<basq::String, strx::CBackupStatistics> m_statisticsCache;  // guarded by m_statisticsCacheMutex
  basq::P<VorInetManager> m_vorInetManager;  // null without the in-app channel
  basq::P<VorlaneLoginManager> m_vorlaneLoginManager;
};

}  // namespace hgwy
