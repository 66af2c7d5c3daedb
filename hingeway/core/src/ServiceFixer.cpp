// The backup service repaired on the user's request.

#include "basq/Error.h"
#include "basq/Files.h"
#include "basq/Log.h"
#include "hgwy/ServiceFixer.h"
#include "snlx/DaemonController.h"
#include "snlx/WindowsServiceHandle.h"
#include "strx/AppConfig.h"
#include "strx/DaemonInfo.h"
#include "strx/DefaultFolders.h"
#include "win/ServiceControl.h"

namespace hgwy {

using basq::P;
using basq::String;

namespace {

// 60 s to start, 30 s to stop and 60 s to uninstall or install: a healthy service needs far less.
constexpr int kStartMillis = 60000, kStopMillis = 30000, kInstallMillis = 60000;

snlx::CDaemonController controllerFor(const strx::CConfiguration& configuration) {
  return snlx::CDaemonController(strx::CAppConfig::get()->getDaemonID(), configuration.getControlFolder());
}

}  // namespace

ServiceFixer::ServiceFixer(strx::CConfiguration* configuration, const WindowsPath& appFolder)
    : m_configuration(configuration), m_appFolder(appFolder) {}

ServiceFixer::WindowsPath ServiceFixer::getServiceProgramPath() const {
  return m_appFolder << String(u"bin_x64") << String("wardsvc" + strx::getProductExeSuffix() + ".exe");
}

bool ServiceFixer::startsAutomatically() {
  try {
    basq::TBuffer<unsigned char> buffer;
    snlx::CWindowsServiceHandle service(strx::CAppConfig::get()->getDaemonID(), win::SERVICE_QUERY_CONFIG);
    return service.queryConfig(buffer)->dwStartType == win::SERVICE_AUTO_START;
  } catch (const basq::CError& e) {
    if (e.getDomain() == u"sys" && e.getCode() == int(win::ERROR_SERVICE_DOES_NOT_EXIST)) return false;
    throw;
  }
}

void ServiceFixer::fixService() {
  basq::logInfo("Beginning fixService. Checking if service is installed correctly.");
  snlx::CDaemonController service = controllerFor(*m_configuration);
  if (!service.isInstalled()) {
    basq::logInfo("Service is not installed.");
    return reinstall();
  }
  basq::logInfo("Service is installed.");
  if (service.isStopped()) {
    basq::logInfo("Service is not running. Trying to start it.");
    try {
      service.start();
      const int answer = service.waitRunningAndReady(kStartMillis);
      if (answer != 1) {
        basq::logError("Problem waiting for service to start (result: " + basq::toString(int64_t(answer)) +
                       "). Will reinstall.");
        return reinstall();
      }
      basq::logInfo("Service was successfully started.");
    } catch (const basq::CError& e) {
      basq::logError(e, "Error starting daemon. Will reinstall.");
      return reinstall();
    }
  } else {
    basq::logInfo("Service is running.");
  }
  basq::logInfo("Checking service autostart...");
  const bool automatic = startsAutomatically();
  basq::logInfo(String("Service autostart check result: ") + (automatic ? "true" : "false"));
  if (automatic) return;
  basq::logError("Service is not correctly installed. Will reinstall.");
  reinstall();
}

void ServiceFixer::reinstall() {
  basq::logInfo("Reinstalling service...");
  const WindowsPath program = getServiceProgramPath();
  if (!basq::fileExists(program))
    throw basq::CError(u"Daemon executable not found.", String(), -1, basq::CProps{{"path", program.toString()}});
  snlx::CDaemonController service = controllerFor(*m_configuration);
  const String id = strx::CAppConfig::get()->getDaemonID();
  if (service.isInstalled()) {
    basq::logInfo("Stopping service...");
    service.stop();
    if (!service.waitStopped(kStopMillis)) basq::logError("Timeout while waiting for service to stop. Ignoring.");
    basq::logInfo("Uninstalling service...");
    service.uninstall();
    if (!service.waitUninstalled(kInstallMillis))
      throw basq::CError(u"Timeout while waiting for service uninstallation to finish.");
  } else {
    basq::logInfo("service is not installed.");
  }
  basq::logInfo("Installing service again...");
  P<snlx::CDaemonInfo> info = strx::makeBackupDaemonInfo(program);
  snlx::CDaemonController::install(*info, id, m_configuration->getControlFolder(), String(), String(), String(),
                                   String());
  if (!service.waitInstalled(kInstallMillis))
    throw basq::CError(u"Timeout while waiting for service installation to finish.");
  basq::logInfo("Starting service...");
  service.start();
  const int answer = service.waitRunningAndReady(kStartMillis);
  if (answer != 1)
    throw basq::CError("Problem waiting for service to start (result: " + basq::toString(int64_t(answer)) + ").");
  basq::logInfo("Finished reinstalling service.");
}

}  // namespace hgwy
