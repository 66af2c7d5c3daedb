// The core's plan operations: the client plan directory, plans in their
// storages, and where a plan's backups and logins are.

#include <stdexcept>

#include "basq/Error.h"
#include "basq/Files.h"
#include "basq/Log.h"
#include "basq/URISelector.h"
#include "basq/UniqueID.h"
#include "hgwy/ApiCore.h"
#include "hgwy/ApiCoreHelpers.h"
#include "hgwy/ConnectionErrors.h"
#include "hgwy/FixedDefaultExclusions.h"
#include "hgwy/JsonText.h"
#include "hgwy/PlanConverter.h"
#include "hgwy/PlanStore.h"
#include "hgwy/VorlaneLoginManager.h"
#include "strx/BackupDaemonController.h"
#include "strx/BackupOptionsBase.h"
#include "strx/BackupPlan.h"
#include "strx/BackupPlanDirectory.h"
#include "strx/FileSystemBackupLocation.h"
#include "strx/PlanInterfaces.h"
#include "strx/PlanLogins.h"
#include "strx/Rule.h"
#include "strx/SecretFiles.h"
#include "strx/ServiceConfiguration.h"

namespace hgwy {

using basq::CURI;
using basq::P;
using basq::String;

namespace {

std::shared_ptr<Ziza::Plan> withSourceLogins(const strx::IBackupPlanBase& plan) {
  P<basq::CFileSystemLoginManager> sources = strx::getSourceLoginsForPlan(&plan);
  return toApiPlan(&plan, toApiUriLogins(*sources));
}

}  // namespace

// --- the client plan directory

Ziza::PlanList ApiCore::listPlans() {
  Ziza::PlanList plans;
  P<basq::ITEnum<P<strx::IBackupPlanBase>>> all =
      m_planDirectory->getBackupPlanIEnum(strx::kLogPlanLoadErrors, strx::kNoLoadWarnings);
  for (P<strx::IBackupPlanBase> plan; all->next(plan);) plans.AddLast(withSourceLogins(*plan));
  return plans;
}

std::shared_ptr<Ziza::Plan> ApiCore::getPlan(const String& planId) { return withSourceLogins(*findPlan(planId)); }

std::shared_ptr<Ziza::Plan> ApiCore::tryGetPlan(const String& planId) {
  P<strx::IBackupPlanBase> plan = tryFindPlan(planId);
  return plan ? withSourceLogins(*plan) : nullptr;
}

std::shared_ptr<Ziza::Plan> ApiCore::createPlanExceptRegisteringWithService(const Ziza::CreatePlanRequest& request) {
  return withConnectionErrors([&] {
    Ziza::Plan record = request.getPlan();
    if (isEmptyPlanRecord(record)) throw ApiCoreError::invalidRequestData("The plan is empty.");
    // New plans come without an id: the service refuses a registration of
    // one that has none, and an id never names two plans.
    if (record.getId().empty()) record.setId(basq::CUniqueID::newID().toString().toUTF8());
    if (tryFindPlan(String::fromUTF8(record.getId()))) throw ApiCoreError::planAlreadyExists();
    P<strx::IBackupPlanBase> plan = toEnginePlanForStorageUrl(record, request.getStorageUrl(), String());
    P<basq::CFileSystemLoginManager> logins = toEngineLoginManager(record.getSourceUriLogins());
    if (!request.getStorageLoginInfo().empty()) {
      const CURI root = CURI(String::fromUTF8(request.getStorageUrl())).getRoot();
      logins->setLoginInfo(basq::CURISelector::fromURI(root, false), toEngineLoginInfo(request.getStorageLoginInfo()));
    }
    applyStoredWebAccount(*plan);
    createPlanExceptRegisteringWithService(*plan, String::fromUTF8(request.getEncryptionPassword()),
                                           String::fromUTF8(record.getReportSendParams().getSmtp().getPassword()),
                                           *logins);
    return toApiPlan(plan.get(), record.getSourceUriLogins());
  });
}

void ApiCore::createPlanExceptRegisteringWithService(strx::IBackupPlanBase& plan, const String& encryptionPassword,
                                                     const String& smtpPassword,
                                                     basq::CFileSystemLoginManager& logins) {
  withConnectionErrors([&] {
    PlanStore(m_planDirectory.get(), m_serviceController.get(), m_configuration.get())
        .createPlan(plan, encryptionPassword.toUTF8(), logins, smtpPassword.toUTF8());
  });
}

std::shared_ptr<Ziza::Plan> ApiCore::updatePlanExceptServiceRegistration(const std::string& planId,
                                                                         const Ziza::Plan& record) {
  return withConnectionErrors([&] {
    // Both refusals are the client's mistake: a standard argument error.
    if (record.getId() != planId)
      throw std::invalid_argument("Plan ID in plan object does not match specified plan id.");
    P<strx::IBackupPlanBase> current = findPlan(String::fromUTF8(planId));
    const int format = current->getBackupFormat();
    const std::string currentType = format == 3 || format == 4 || format == 6 ? "image" : "file";
    const std::string type = record.getPlanType().getValue();
    if ((type == "file" || type == "image") && type != currentType)
      throw std::invalid_argument("The plan " + planId + " is " + (currentType == "image" ? "an image" : "a file") +
                                  " plan; a record of " + (type == "image" ? "an image" : "a file") +
                                  " plan cannot change it");
    P<basq::CFileSystemLoginManager> stored = strx::loadBackupLogins(WindowsPath(current->getControlFolder()));
    P<basq::IFileSystem> fileSystem = makeStorageFileSystem(stored.get());
    P<strx::CFileSystemBackupLocation> location =
        fixPlanLocationAndRegistration(*fileSystem, *current, *m_planDirectory);
    P<strx::IBackupPlanBase> plan = toEnginePlanAtLocation(record, location.get(), current->getControlFolder());
    applyStoredWebAccount(*plan);
    // The storage login stays; the source logins are the record's.
    const CURI storageRoot = strx::getRootURINeedingLoginFromLocation(location.get());
    basq::CProps storageLogin;
    if (!storageRoot.isEmpty()) stored->getLoginInfo(storageRoot, storageLogin);
    P<basq::CFileSystemLoginManager> logins =
        makePlanLoginManager(storageRoot, storageLogin, record.getSourceUriLogins());
    PlanStore(m_planDirectory.get(), m_serviceController.get(), m_configuration.get())
        .updatePlan(location.get(), *plan, *logins, record.getReportSendParams().getSmtp().getPassword());
    return std::make_shared<Ziza::Plan>(record);
  });
}

void ApiCore::deletePlanExceptServiceRegistration(const std::string& planId, bool deleteBackupData) {
  withConnectionErrors([&] {
    P<strx::IBackupPlanBase> plan = findPlan(String::fromUTF8(planId));
    PlanDeleter(m_planDirectory.get(), m_plansFolder, m_serviceController.get(), m_configuration.get())
        .deletePlan(*plan, deleteBackupData);
  });
}

std::shared_ptr<Ziza::Plan> ApiCore::importPlanExceptServiceRegistration(const CURI& storageUri,
                                                                         const Ziza::NameValuePairList& storageLogin,
                                                                         const String& encryptionPassword,
                                                                         const Ziza::UriLoginList& sourceLogins) {
  return withConnectionErrors([&] {
    P<basq::CFileSystemLoginManager> logins = makePlanLoginManager(strx::getRootURINeedingLoginFromURI(storageUri),
                                                                   toEngineLoginInfo(storageLogin), sourceLogins);
    P<strx::IBackupPlanBase> plan = loadPlanFromLocationWithLogins(storageUri, encryptionPassword, logins.get());
    return importEnginePlan(storageUri, storageLogin, encryptionPassword, *plan, sourceLogins);
  });
}

std::shared_ptr<Ziza::Plan> ApiCore::importPlanFromObjectExceptServiceRegistration(
    const CURI& storageUri, const Ziza::NameValuePairList& storageLogin, const String& encryptionPassword,
    const Ziza::Plan& record) {
  return withConnectionErrors([&] {
    // The engine would give the plan a new id: this is no import then.
    if (record.getId().empty()) throw ApiCoreError::invalidRequestData("Plan to import has no ID.");
    P<strx::IBackupPlanBase> plan = toEnginePlanForStorageUrl(record, storageUri.toString(false).toUTF8(), String());
    return importEnginePlan(storageUri, storageLogin, encryptionPassword, *plan, record.getSourceUriLogins());
  });
}

std::shared_ptr<Ziza::Plan> ApiCore::importEnginePlan(const CURI& storageUri,
                                                      const Ziza::NameValuePairList& storageLogin,
                                                      const String& encryptionPassword, strx::IBackupPlanBase& plan,
                                                      const Ziza::UriLoginList& sourceLogins) {
  P<basq::CFileSystemLoginManager> logins = makePlanLoginManager(strx::getRootURINeedingLoginFromURI(storageUri),
                                                                 toEngineLoginInfo(storageLogin), sourceLogins);
  if (plan.getID().isEmpty()) throw ApiCoreError::invalidRequestData("Plan to import has no ID.");
  if (tryFindPlan(plan.getID())) throw ApiCoreError::planAlreadyExists();
  PlanStore(m_planDirectory.get(), m_serviceController.get(), m_configuration.get())
      .importPlan(plan, encryptionPassword.toUTF8(), *logins, std::string());
  return toApiPlan(&plan, sourceLogins);
}

std::string ApiCore::getPlanControlFolder(const String& planId) {
  return withConnectionErrors([&] { return findPlan(planId)->getControlFolder().toUTF8(); });
}

std::string ApiCore::getBackupPlanDirectoryPath() { return basq::CWindowsPathTraits::toAPIPath(m_plansFolder).toUTF8(); }

void ApiCore::backupPlanDirectoryChanged() { m_planDirectory->clearCache(); }

Ziza::FileBackupRuleList ApiCore::getRecommendedExcludesForNewPlans() {
  return withConnectionErrors([] {
    P<strx::CBackupPlan> plan(new strx::CBackupPlan(String()));
    plan->restoreDefaultRules();
    Ziza::FileBackupRuleList rules;
    for (P<basq::ITEnum<P<strx::CRule>>> e = plan->getExclusionRules()->getIEnum(); e->hasMore();) {
      const P<strx::CRule> rule = e->next();
      if (!FixedDefaultExclusionManager::isFixedDefaultExclusionRule(*rule)) rules.AddLast(toApiRule(*rule));
    }
    return rules;
  });
}

void ApiCore::applyStoredWebAccount(strx::IBackupPlanBase& plan) const {
  P<strx::CBackupOptionsBase> options = plan.getOptionsBase();
  if (options->getReportMailType() != strx::backupReportMailWebAccount) return;
  options->setReportMailWebAccountParams(strx::CBackupOptionsBase::CReportMailWebAccountParams(
      m_vorlaneLoginManager->getStoredAccountName(), m_vorlaneLoginManager->getStoredProfilePath()));
}

// --- plan locations and plans in storages

P<strx::CFileSystemBackupLocation> ApiCore::openPlanLocation(strx::IBackupPlanBase& plan) {
  P<basq::CFileSystemLoginManager> logins = strx::loadBackupLogins(WindowsPath(plan.getControlFolder()));
  P<basq::IFileSystem> fileSystem = makeStorageFileSystem(logins.get());
  P<strx::CFileSystemBackupLocation> location = fixPlanLocationAndRegistration(*fileSystem, plan, *m_planDirectory);
  if (!location) throw basq::CError(u"The plan has no backup location: " + plan.getID());
  return location;
}

std::shared_ptr<Ziza::BackupLocation> ApiCore::getPlanLocation(const std::string& planId) {
  return withConnectionErrors([&] {
    auto result = std::make_shared<Ziza::BackupLocation>();
    result->setUri(openPlanLocation(*findPlan(String::fromUTF8(planId)))->getBackupFolderURI().toString(false).toUTF8());
    return result;
  });
}

CURI ApiCore::getCurrentPlanStorageURIById(const String& planId) {
  return openPlanLocation(*findPlan(planId))->getBackupFolderURI();
}

std::shared_ptr<Ziza::BackupLocationAndCredentials> ApiCore::getPlanLocationAndCredentials(const std::string& planId) {
  return withConnectionErrors([&] {
    P<strx::IBackupPlanBase> plan = findPlan(String::fromUTF8(planId));
    const CURI uri = openPlanLocation(*plan)->getBackupFolderURI();
    const WindowsPath controlFolder(plan->getControlFolder());
    basq::CProps login;
    strx::loadBackupLogins(controlFolder)->getLoginInfo(uri, login);
    auto result = std::make_shared<Ziza::BackupLocationAndCredentials>();
    result->setUri(uri.toString(false).toUTF8());
    result->setLoginInfo(toApiLoginInfo(login));
    result->setEncryptionPassword(readEncryptionPasswordFile(controlFolder));
    return result;
  });
}

std::string ApiCore::getPlanLogins(const std::string& planId) {
  P<strx::IBackupPlanBase> plan = findPlan(String::fromUTF8(planId));
  const Ziza::UriLoginList logins = toApiUriLogins(*strx::loadBackupLogins(WindowsPath(plan->getControlFolder())));
  nlohmann::json list = nlohmann::json::array();
  for (const Ziza::UriLogin& login : logins) list.push_back(login.toJson());
  return Ziza::toJsonText(list);
}

Ziza::UriLoginList ApiCore::getNeededPlanSourceLogins(const std::shared_ptr<Ziza::Plan>& plan) {
  if (!plan) throw ApiCoreError::invalidRequestData("No plan given.");
  return getNeededSourceLoginsOfPlan(*toEnginePlanOrRefuse(*plan, u"file", String()));
}

Ziza::UriLoginList ApiCore::getNeededPlanSourceLoginsFromStorage(const CURI& storageUri, const Ziza::WStringMap& logins,
                                                                 const String& password) {
  return withConnectionErrors(
      [&] { return getNeededSourceLoginsOfPlan(*loadPlanFromStorageUri(storageUri, password, logins)); });
}

std::shared_ptr<Ziza::Plan> ApiCore::loadPlanFromStorage(const CURI& storageUri, const String& password,
                                                         const Ziza::WStringMap& logins) {
  return withConnectionErrors([&] {
    P<strx::IBackupPlanBase> plan = loadPlanFromStorageUri(storageUri, password, logins);
    std::set<String> roots;
    strx::getRootURIsNeedingLoginForPlanSources(roots, plan.get());
    Ziza::UriLoginList sources;
    for (const String& root : roots) {
      Ziza::UriLogin login;
      login.setBaseUri(root.toUTF8());
      sources.AddLast(login);
    }
    return toApiPlan(plan.get(), sources);
  });
}

std::string ApiCore::loadStoreTimeLocationInfoFromPlanInStorage(const CURI& storageUri, const String& password,
                                                                const Ziza::WStringMap& logins) {
  return withConnectionErrors([&] {
    P<strx::IBackupPlanBase> plan = loadPlanFromStorageUri(storageUri, password, logins);
    P<strx::CFileSystemBackupLocation> location =
        basq::castTo<strx::CFileSystemBackupLocation>(plan->getLocation());
    return (location->getStaticParentFolderURI().toString(false) + u"," + location->getSubFolderName()).toUTF8();
  });
}

}  // namespace hgwy
