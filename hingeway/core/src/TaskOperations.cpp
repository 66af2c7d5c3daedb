// The core's operations that start long tasks.

#include "basq/Error.h"
#include "basq/Process.h"
#include "hgwy/ApiCore.h"
#include "hgwy/ApiCoreHelpers.h"
#include "hgwy/BackupAndShutdownTask.h"
#include "hgwy/BackupDetector.h"
#include "hgwy/ConnectionErrors.h"
#include "hgwy/CreateRescueSystemTask.h"
#include "hgwy/OauthTask.h"
#include "hgwy/PlanStore.h"
#include "hgwy/PlanTasks.h"
#include "hgwy/RestoreSupport.h"
#include "hgwy/RestoreTask.h"
#include "hgwy/VerifyTask.h"
#include "skyvault/OAuthClient.h"
#include "strx/AppConfig.h"
#include "strx/BackupDaemonController.h"
#include "strx/BackupPlanDirectory.h"
#include "strx/FileSystemBackupLocation.h"
#include "strx/PlanInterfaces.h"
#include "strx/PlanLogins.h"
#include "strx/RestoreClient.h"
#include "strx/SecretFiles.h"
#include "strx/ServiceConfiguration.h"

namespace hgwy {

std::shared_ptr<LongTask> ApiCore::beginBackupAndShutdown(const std::list<basq::String>& planIds) {
  return withConnectionErrors(
      [&]() -> std::shared_ptr<LongTask> { return std::make_shared<BackupAndShutdownTask>(m_serviceController.get(), planIds); });
}

std::shared_ptr<LongTask> ApiCore::beginChangeBackupLocationExceptInServiceRegistration(
    const std::string& planId, const std::string& newLocationUri, const Ziza::WStringMap& logins,
    bool copyBackupData) {
  return withConnectionErrors([&]() -> std::shared_ptr<LongTask> {
    const basq::String id = basq::String::fromUTF8(planId);
    basq::P<strx::IBackupPlanBase> plan = findPlan(id);
    basq::P<basq::CFileSystemLoginManager> loginManager =
        strx::getLoginsForLocationAndPlan(plan->getLocation().get(), plan.get());
    const basq::CURI newUri(basq::String::fromUTF8(newLocationUri));
    addLoginMapToLoginManager(*loginManager, newUri, logins);
    auto task = std::make_shared<ChangeBackupLocationExceptInServiceRegistrationTask>(
        plan.get(), loginManager.get(), newUri, copyBackupData, id, m_serviceController.get(), m_planDirectory.get(),
        m_configuration.get());
    task->start();
    return task;
  });
}

namespace {

std::shared_ptr<LongTask> toRestoreTask(const StartedRestore& restore) {
  return std::make_shared<RestoreTask>(restore.client.get(), restore.tempFolder.get(), restore.makeResultJson);
}

}  // namespace

std::shared_ptr<LongTask> ApiCore::beginRestoreFileBackup(const basq::CURI& backupStorageUri,
                                                          const basq::String& backupEncryptionPassword,
                                                          const Ziza::WStringMap& logins,
                                                          const basq::CURI& destFolderUri, bool restorePermissions,
                                                          int64_t atTime,
                                                          const Ziza::FileRestoreSelectionEntryList& selectionRoots) {
  return toRestoreTask(startRestoreFileBackup(backupStorageUri, backupEncryptionPassword, logins, destFolderUri,
                                              restorePermissions, atTime, selectionRoots));
}

std::shared_ptr<LongTask> ApiCore::beginCopyFileBackupItemToFolder(const basq::CURI& backupStorageUri,
                                                                   const basq::String& backupEncryptionPassword,
                                                                   const Ziza::WStringMap& logins,
                                                                   const Ziza::BackupStorageFormat& storageFormat,
                                                                   const basq::String& itemId, int64_t atTime,
                                                                   const basq::String& destFolderPath) {
  return toRestoreTask(startCopyFileBackupItemToFolder(backupStorageUri, backupEncryptionPassword, logins,
                                                       storageFormat, itemId, atTime, destFolderPath));
}

std::shared_ptr<LongTask> ApiCore::beginRestoreImageBackupDisks(const basq::CURI& backupStorageUri,
                                                                const basq::String& backupEncryptionPassword,
                                                                const Ziza::WStringMap& logins,
                                                                const basq::String& revisionId,
                                                                const Ziza::ImageRestoreDiskMappingList& diskMappings) {
  return toRestoreTask(
      startRestoreImageBackupDisks(backupStorageUri, backupEncryptionPassword, logins, revisionId, diskMappings));
}

std::shared_ptr<LongTask> ApiCore::beginRestoreImageBackupVolumes(
    const basq::CURI& backupStorageUri, const basq::String& backupEncryptionPassword, const Ziza::WStringMap& logins,
    const basq::String& revisionId, const Ziza::ImageRestoreVolumeMappingList& volumeMappings) {
  return toRestoreTask(
      startRestoreImageBackupVolumes(backupStorageUri, backupEncryptionPassword, logins, revisionId, volumeMappings));
}

std::shared_ptr<LongTask> ApiCore::beginRestoreImageBackupVolumesToFakeStorage(
    const basq::CURI& backupStorageUri, const basq::String& backupEncryptionPassword, const Ziza::WStringMap& logins) {
  return toRestoreTask(startRestoreImageBackupVolumesToFakeStorage(backupStorageUri, backupEncryptionPassword, logins));
}

std::shared_ptr<LongTask> ApiCore::beginOauth(const basq::String& storageType) {
  return withConnectionErrors([&]() -> std::shared_ptr<LongTask> {
    const basq::P<strx::CAppConfig>& config = strx::CAppConfig::get();
    // As openWebBrowser opens it.
    auto opener = [](const basq::String& url) { basq::openWithDefaultApp(url); };
    basq::P<skyvault::COAuthClient> client =
        new skyvault::COAuthClient(config->getOAuthProxyBaseURI(), config->getOAuthAppID(), m_locale, storageType,
                                   skyvault::COAuthClient::purposeAppDataAccess(), opener);
    basq::String recordId, secret;
    client->beginAuthorize(recordId, secret);
    return std::make_shared<OauthTask>(client.get(), recordId, secret);
  });
}

std::shared_ptr<LongTask> ApiCore::beginCreateRescueSystem(const Ziza::CreateRescueSystemRequest& request) {
  return withConnectionErrors([&]() -> std::shared_ptr<LongTask> {
    const std::string media = request.getMediaType().getValue();
    const std::string architecture = request.getArchitecture().getValue();
    const int32_t mediaType = media == "usbDrive" ? 1 : media == "opticalDisc" ? 2 : 0;
    if (!mediaType) throw basq::CError("Unknown RescueSystemMediaType value: " + basq::String::fromUTF8(media));
    const int32_t cpu = architecture == "x86" ? RescueArchitecture::x86 : architecture == "x64" ? RescueArchitecture::x64 : 0;
    if (!cpu) throw basq::CError("Unknown RescueSystemArchitecture value: " + basq::String::fromUTF8(architecture));
    basq::P<RescueMediaCreator> creator = new RescueMediaCreator(
        m_locale, m_appFolder, mediaType, cpu,
        makeRescueBuildOptions(request.getDriverImport(), request.getCustomDriverImportFolder()),
        basq::String::fromUTF8(request.getTargetUsbDrive()), basq::String::fromUTF8(request.getTargetBurnDeviceId()));
    auto task = std::make_shared<CreateRescueSystemTask>(wrapRescueMediaCreator(creator.get()).get());
    task->startThread();
    return task;
  });
}

std::shared_ptr<LongTask> ApiCore::beginVerifyPlan(const basq::String& planId) {
  return withConnectionErrors([&]() -> std::shared_ptr<LongTask> {
    basq::P<strx::IBackupPlanBase> plan = findPlan(planId);
    const strx::BackupFormat format = plan->getBackupFormat();
    if (!isVerifiableBackupFormat(format)) throw ApiCoreError::notSupported();
    const WindowsPath controlFolder(plan->getControlFolder());
    basq::P<basq::CFileSystemLoginManager> logins = strx::loadBackupLogins(controlFolder);
    basq::P<basq::IFileSystem> fileSystem = makeStorageFileSystem(logins.get());
    const std::string password = readEncryptionPasswordFile(controlFolder);
    basq::P<strx::CFileSystemBackupLocation> location =
        fixPlanLocationAndRegistration(*fileSystem, *plan, *m_planDirectory);
    if (!location) throw ApiCoreError::planHasNoBackupData();
    location->updateParentFolder(fileSystem.get());
    return std::make_shared<VerifyTask>(location->getBackupFolderURI(), logins.get(), basq::String::fromUTF8(password),
                                        format);
  });
}

std::shared_ptr<LongTask> ApiCore::beginDeletePlanExceptServiceRegistration(const std::string& planId,
                                                                            bool deleteBackupData) {
  return withConnectionErrors([&]() -> std::shared_ptr<LongTask> {
    basq::P<strx::IBackupPlanBase> plan = findPlan(basq::String::fromUTF8(planId));
    return std::make_shared<DeletePlanExceptServiceRegistrationTask>(m_planDirectory.get(), m_plansFolder,
                                                                     m_serviceController.get(), m_configuration.get(),
                                                                     *plan, deleteBackupData);
  });
}

std::shared_ptr<LongTask> ApiCore::beginDetectBackupsInFolder(const basq::String& folderUri,
                                                              const basq::String& alternateFolderUri,
                                                              const Ziza::WStringMap& logins) {
  return withConnectionErrors([&]() -> std::shared_ptr<LongTask> {
    const basq::CURI folder(folderUri);
    const basq::CURI alternate = alternateFolderUri.empty() ? basq::CURI() : basq::CURI(alternateFolderUri);
    return std::make_shared<DetectBackupsTask>(folder, alternate, makeLoginManagerFromLoginMap(folder, logins).get());
  });
}

}  // namespace hgwy
