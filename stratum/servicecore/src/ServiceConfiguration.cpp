#include "strx/ServiceConfiguration.h"

#include "basq/Files.h"
#include "basq/INIContent.h"
#include "basq/VisibleProcessesMonitor.h"
#include "strx/DefaultFolders.h"

namespace strx {

using basq::String;

CConfiguration::CConfiguration(const WindowsPath& controlFolder, const String& idForPaths, const String& productID,
                               const String& edition, const String& version, const String& backupAPIURL,
                               const String& ipcAppID, const WindowsPath& appBaseFolder)
    : m_controlFolder(controlFolder) {
  init(idForPaths, productID, edition, version, backupAPIURL, ipcAppID, appBaseFolder);
}

CConfiguration::CConfiguration(const String& idForPaths, const String& productID, const String& edition,
                               const String& version, const String& backupAPIURL, const String& ipcAppID,
                               const WindowsPath& appBaseFolder)
    : m_controlFolder(getDefaultBackupDaemonControlFolder(idForPaths)) {
  init(idForPaths, productID, edition, version, backupAPIURL, ipcAppID, appBaseFolder);
}

void CConfiguration::init(const String& idForPaths, const String& productID, const String& edition,
                          const String& version, const String& backupAPIURL, const String& ipcAppID,
                          const WindowsPath& appBaseFolder) {
  m_idForPaths = idForPaths;
  m_ipcAppID = ipcAppID;
  m_appBaseFolder = appBaseFolder;
  basq::P<CRemoteClientSettings> settings(new CRemoteClientSettings());
  settings->setBaseURL(backupAPIURL);
  settings->setClientProductID(productID);
  settings->setClientEdition(edition);
  settings->setClientVersion(version);
  m_remoteClientSettings = settings;
  m_timings = CServiceTimings();
}

void CConfiguration::loadServiceSettings() {
  const WindowsPath file = getServiceSettingsFilePath();
  if (!basq::fileExists(file)) return;
  basq::P<basq::CINIContent> ini = basq::CINIContent::parseFile(file.toString());
  auto read = [&](const char* key, basq::CTimeSpan& value) {
    const String text = ini->getValue(u"timings", String(key));
    if (text.isEmpty()) return;
    int64_t seconds = -1;
    try {
      seconds = basq::parseInt64(text);
    } catch (const basq::CError&) {
    }
    if (seconds < 0)
      throw basq::CInvalidArgError("service.ini",
                                   "The timing '" + String(key) + "' is not a whole number of seconds: '" + text + "'");
    value = basq::CTimeSpan::fromSeconds(seconds);
  };
  read("initialWait", m_timings.initialWait);
  read("fullPauseDelay", m_timings.fullPauseDelay);
  read("planActivationPollInterval", m_timings.planActivationPollInterval);
  read("sleepWakeDelay", m_timings.sleepWakeDelay);
  read("restoreAuthorizationTimeout", m_timings.restoreAuthorizationTimeout);
  read("checkLoginClientWait", m_timings.checkLoginClientWait);
  read("workDurationWarning", m_timings.workDurationWarning);
  read("hang", m_timings.hang);
  read("noWork", m_timings.noWork);
  read("actionDurationWarning", m_timings.actionDurationWarning);
  const String gate = ini->getValue(u"testing", u"runGate");
  if (!gate.isEmpty()) {
    const std::string name = gate.toUTF8();
    if (name == "." || name == ".." || name.find_first_of("\\/:") != std::string::npos)
      throw basq::CInvalidArgError("service.ini", "The run gate '" + gate + "' is not a plain file name");
    m_runGate = m_controlFolder << gate;
  } else {
    m_runGate = WindowsPath();
  }
}

CDaemonInfoFeeder::CDaemonInfoFeeder(const CConfiguration* configuration)
    : m_client(new basq::CVisibleProcessesMonitor_Client(configuration->getDaemonVisibleProcessInfoIPCAddress())) {}

CDaemonInfoFeeder::~CDaemonInfoFeeder() = default;

}  // namespace strx

#include "strx/AppConfig.h"
#include "strx/DaemonInfo.h"

namespace strx {

basq::P<snlx::CDaemonInfo> makeBackupDaemonInfo(const basq::TPathImpl<basq::CWindowsPathTraits>& exePath) {
  basq::P<CAppConfig> config = CAppConfig::get();
  basq::P<snlx::CDaemonInfo> info(new snlx::CDaemonInfo());
  info->setDefaultID(config->getDaemonID());
  info->setDisplayName(config->getDaemonName());
  info->setDescription(config->getDaemonDescription());
  info->setAutoStart(true);
  info->setNeedsAdminAccess(true);
  info->setNeedsLANAccess(true);
  info->setExePath(exePath);
  return info;
}

}  // namespace strx
