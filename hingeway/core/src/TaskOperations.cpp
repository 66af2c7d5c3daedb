// The core's operations that start long tasks.

#include "basq/Error.h"
#include "hgwy/ApiCore.h"
#include "hgwy/BackupAndShutdownTask.h"
#include "hgwy/ApiCoreHelpers.h"
#include "hgwy/ConnectionErrors.h"
#include "hgwy/PlanStore.h"
#include "hgwy/PlanTasks.h"
#include "hgwy/VerifyTask.h"
#include "strx/BackupDaemonController.h"
#include "strx/BackupPlanDirectory.h"
#include "strx/PlanInterfaces.h"
#include "strx/PlanLogins.h"
#include "strx/FileSystemBackupLocation.h"
#include "strx/SecretFiles.h"
#include "strx/ServiceConfiguration.h"
#include "strx/StorageFileSystems.h"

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

std::shared_ptr<LongTask> ApiCore::beginVerifyPlan(const basq::String& planId) {
  return withConnectionErrors([&]() -> std::shared_ptr<LongTask> {
    basq::P<strx::IBackupPlanBase> plan = findPlan(planId);
    const strx::BackupFormat format = plan->getBackupFormat();
    if (format != strx::backupFormatStandard && format != strx::backupFormatImage &&
        format != strx::backupFormatImageGrist && format != strx::backupFormatImageVDKE)
      throw ApiCoreError::notSupported();
    const WindowsPath controlFolder(plan->getControlFolder());
    basq::P<basq::CFileSystemLoginManager> logins = strx::loadBackupLogins(controlFolder);
    basq::P<basq::IFileSystem> fileSystem = strx::createFileSystemForBackup();
    fileSystem->setLoginManager(logins.get());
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

}  // namespace hgwy
