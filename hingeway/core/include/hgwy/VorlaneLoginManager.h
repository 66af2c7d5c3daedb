#pragma once
// VorlaneLoginManager: the web-account login of the current Windows user,
// kept as "vorlane:" + user name in the registry value
// "RemoteAccountUserName" below the user's software key. A new login is
// checked with the web service first and its password kept by the engine;
// then every plan of the client plan directory that mails its reports
// through the web account is given the new account, and last the registry
// value is written. An empty user name signs the user out. The service's
// copies of the plans are the caller's to update.

#include <string>
#include <vector>

#include "basq/Base.h"
#include "basq/Path.h"
#include "basq/String.h"
#include "hgwy/LongTask.h"

namespace strx {
class CRemoteAccount;
class CRemoteClientSettings;
class IBackupDaemonController;
class IBackupPlanDirectory;
}  // namespace strx

namespace hgwy {

class VorlaneLoginManager : public basq::CBase {
 public:
  using WindowsPath = basq::TPathImpl<basq::CWindowsPathTraits>;

  VorlaneLoginManager(const strx::CRemoteClientSettings* remoteClientSettings,
                      strx::IBackupPlanDirectory* planDirectory, strx::IBackupDaemonController* serviceController);
  ~VorlaneLoginManager() override;

  // Without the prefix; empty when none is stored.
  basq::String getStoredUserName() const;
  basq::String getStoredAccountName() const;
  // Empty without a stored user.
  WindowsPath getStoredProfilePath() const;
  static basq::String toAccountName(const basq::String& userName);
  basq::P<strx::CRemoteAccount> makeRemoteAccount(const basq::String& accountName) const;
  // The ids of the plans changed, in ascending order; "invalidLogin" when
  // the service refuses the login (nothing is changed then).
  std::vector<std::string> changeLoginAndUpdatePlans(const basq::String& userName, const basq::String& password);

  basq::String getRegistryKeyPath() const { return m_registryKeyPath; }

 private:
  const basq::PC<strx::CRemoteClientSettings> m_remoteClientSettings;
  const basq::P<strx::IBackupPlanDirectory> m_planDirectory;
  const basq::P<strx::IBackupDaemonController> m_serviceController;  // kept, not used
  const basq::String m_registryKeyPath;
};

// Answers Ziza::ChangeVorlaneLoginResult ("updatedPlanIds").
class ChangeVorlaneLoginAndUpdatePlansExceptServiceCopyTask : public ThreadTask {
 public:
  ChangeVorlaneLoginAndUpdatePlansExceptServiceCopyTask(VorlaneLoginManager* manager, const basq::String& userName,
                                                        const basq::String& password);
};

}  // namespace hgwy
