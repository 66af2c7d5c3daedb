#include "hgwy/VorlaneLoginManager.h"

#include <map>

#include "basq/Log.h"
#include "basq/Registry.h"
#include "basq/SystemPaths.h"
#include "hgwy/ApiCoreError.h"
#include "hgwy/InterfaceRecords.h"
#include "hgwy/JsonText.h"
#include "strx/AppConfig.h"
#include "strx/BackupDaemonController.h"
#include "strx/BackupOptionsBase.h"
#include "strx/BackupPlanDirectory.h"
#include "strx/PlanInterfaces.h"
#include "strx/RemoteChestOwner.h"
#include "strx/RemoteClientSettings.h"

namespace hgwy {

using basq::P;
using basq::String;

namespace {

const String kAccountPrefix = u"vorlane";
const String kUserNameValueName = u"RemoteAccountUserName";

}  // namespace

VorlaneLoginManager::VorlaneLoginManager(const strx::CRemoteClientSettings* remoteClientSettings,
                                         strx::IBackupPlanDirectory* planDirectory,
                                         strx::IBackupDaemonController* serviceController)
    : m_remoteClientSettings(remoteClientSettings),
      m_planDirectory(planDirectory),
      m_serviceController(serviceController),
      m_registryKeyPath(u"SOFTWARE\\" + strx::CAppConfig::get()->getVendorIDForPaths() + u"\\" +
                        strx::CAppConfig::get()->getIDForPaths()) {}

VorlaneLoginManager::~VorlaneLoginManager() = default;

String VorlaneLoginManager::toAccountName(const String& userName) {
  return userName.isEmpty() ? String() : kAccountPrefix + u":" + userName;
}

String VorlaneLoginManager::getStoredUserName() const {
  String text;
  if (basq::CRegistryKey::keyExists(basq::CRegistryKey::hiveCurrentUser, m_registryKeyPath)) {
    const basq::CRegistryKey key(basq::CRegistryKey::hiveCurrentUser, m_registryKeyPath, basq::CRegistryKey::kRead);
    if (key.hasValue(kUserNameValueName)) text = key.getStringValue(kUserNameValueName);
  }
  const String prefix = kAccountPrefix + u":";
  return text.startsWith(prefix) ? text.substr(prefix.size()) : text;
}

String VorlaneLoginManager::getStoredAccountName() const { return toAccountName(getStoredUserName()); }

VorlaneLoginManager::WindowsPath VorlaneLoginManager::getStoredProfilePath() const {
  const String accountName = getStoredAccountName();
  return accountName.isEmpty() ? WindowsPath() : makeRemoteAccount(accountName)->getUserProfilePath();
}

P<strx::CRemoteAccount> VorlaneLoginManager::makeRemoteAccount(const String& accountName) const {
  const WindowsPath accounts =
      basq::CSystemPaths(strx::CAppConfig::get()->getIDForPaths()).getUserAppStateFolder(true) << "users";
  P<strx::CRemoteAccount> account(new strx::CRemoteAccount(m_remoteClientSettings.get(), accounts,
                                                           strx::CRemoteAccount::profilePathInAccountsFolder));
  account->setUserName(accountName);
  return account;
}

std::vector<std::string> VorlaneLoginManager::changeLoginAndUpdatePlans(const String& userName,
                                                                        const String& password) {
  basq::logInfo(u"Begin updating vorlane login...");
  const String accountName = toAccountName(userName);
  WindowsPath profile;
  if (accountName.isEmpty()) {
    basq::logInfo(u"Username is empty.");
  } else {
    basq::logInfo(u"Username is not empty. Checking login...");
    P<strx::CRemoteAccount> account = makeRemoteAccount(accountName);
    account->setUserName(accountName);
    account->setUserPassword(password);
    if (!account->areCredentialsOK()) {
      basq::logInfo(u"Login is incorrect.");
      throw ApiCoreError::invalidLogin();
    }
    basq::logInfo(u"Login is correct");
    profile = account->getUserProfilePath();
    account->saveUserPassword();
  }

  basq::logInfo(u"Examining installed plans to see if any require an update with the new login info...");
  std::map<String, P<strx::IBackupPlanBase>> marked;
  P<basq::ITEnum<P<strx::IBackupPlanBase>>> plans =
      m_planDirectory->getBackupPlanIEnum(strx::kQuietPlanLoad, strx::kNoLoadWarnings);
  for (P<strx::IBackupPlanBase> plan; plans->next(plan);) {
    P<strx::IBackupPlanBase> copy = plan->clonePlanBase();
    P<strx::CBackupOptionsBase> options = copy->getOptionsBase();
    if (options->getReportMailType() != strx::backupReportMailWebAccount) continue;
    const String id = copy->getID();
    if (options->getReportMailWebAccountParams().getUserName() == accountName) {
      basq::logInfo("Plan '" + id +
                    "' has email reports enabled, but it already uses the new login. Not marking for update.");
      continue;
    }
    basq::logInfo("Plan '" + id + "' has email reports enabled and does not yet use the new login. Marking for update.");
    options->setReportMailWebAccountParams(strx::CBackupOptionsBase::CReportMailWebAccountParams(accountName, profile));
    marked[id] = copy;
  }

  basq::logInfo("Updating " + basq::toString(int64_t(marked.size())) + " plans...");
  std::vector<std::string> updated;
  for (const auto& [id, copy] : marked) {
    basq::logInfo("Updating plan with id '" + id + "'...");
    updated.push_back(id.toUTF8());
    basq::logInfo(u"Updating plan in client directory...");
    m_planDirectory->add(copy.get());
  }

  basq::logInfo(u"Finished updating plans. Storing new login name in registry");
  basq::CRegistryKey key(basq::CRegistryKey::hiveCurrentUser, m_registryKeyPath, basq::CRegistryKey::KEY_WRITE, true);
  key.setStringValue(kUserNameValueName, accountName);
  basq::logInfo(u"Finished updating login. Daemon copies still need to be updated.");
  return updated;
}

ChangeVorlaneLoginAndUpdatePlansExceptServiceCopyTask::ChangeVorlaneLoginAndUpdatePlansExceptServiceCopyTask(
    VorlaneLoginManager* manager, const String& userName, const String& password)
    : ThreadTask(u"ChangeVorlaneLogin") {
  startThread([manager = P<VorlaneLoginManager>(manager), userName, password](basq::CSignal*) {
    Ziza::StringList ids;
    for (const std::string& id : manager->changeLoginAndUpdatePlans(userName, password)) ids.AddLast(id);
    Ziza::ChangeVorlaneLoginResult result;
    result.setUpdatedPlanIds(ids);
    result.knownToBeNotNull = true;
    return Ziza::toJsonText(result.toJson());
  });
}

}  // namespace hgwy
