#include "snlx/DaemonController.h"

#include "basq/Error.h"
#include "basq/Log.h"
#include "basq/Process.h"
#include "basq/SystemAccountManager.h"
#include "basq/Thread.h"
#include "basq/Time.h"
#include "snlx/WindowsServiceHandle.h"

namespace snlx {

namespace {

constexpr const char* kLogonRight = "SeServiceLogonRight";

bool isServiceMissing(const basq::CError& e) {
  return e.getDomain() == basq::sysErrorDomain() && e.getCode() == int(win::ERROR_SERVICE_DOES_NOT_EXIST);
}

void deleteAccountIfExists(const basq::String& name) {
  basq::CSystemAccountManager& accounts = basq::CSystemAccountManager::get();
  if (!accounts.accountExists(name)) return;
  accounts.removeRight(name, kLogonRight);
  accounts.deleteUserAccount(name);
}

}  // namespace

basq::String CDaemonController::getWindowsSpecialDaemonUserName(const basq::String& daemonID) {
  return "_" + daemonID + "_";
}

void CDaemonController::install(const CDaemonInfo& info, const basq::String& daemonID,
                                const WindowsPath& controlFolder, basq::String account, basq::String password,
                                basq::String, basq::String) {
  basq::logInfo("Installing daemon '" + daemonID + "'...");
  CWindowsServiceManagerHandle manager(win::SC_MANAGER_CREATE_SERVICE);
  if (!account.isEmpty()) {
    if (account.find(u'\\') == basq::String::npos) account = ".\\" + account;
  } else if (!info.getNeedsLANAccess()) {
    // LocalSystem: no account name.
  } else if (info.getNeedsAdminAccess()) {
    basq::CSystemAccountManager& accounts = basq::CSystemAccountManager::get();
    password = accounts.generateSecurePassword(14);
    const basq::String name = getWindowsSpecialDaemonUserName(daemonID);
    deleteAccountIfExists(name);
    accounts.createUserAccount(name, password, "Special account for " + info.getDisplayName(),
                               accounts.getLocalAdminGroupName());
    accounts.grantRight(name, kLogonRight);
    account = ".\\" + name;
  } else {
    account = "NT AUTHORITY\\NetworkService";
  }
  basq::CExecCommand command(info.getExePath().toAbsolute().toString());
  command.addArg("--controlFolder=" + controlFolder.toAbsolute().toString());
  command.addArg("--id=" + daemonID);
  command.addArg("daemon");
  for (size_t i = 0; i < info.getParams().size(); ++i) command.addArg(info.getParams()[i]);
  manager.installService(daemonID, info.getDisplayName(), info.getDescription(),
                         info.getAutoStart() ? win::SERVICE_AUTO_START : win::SERVICE_DEMAND_START,
                         command.getCommandLine(), info.getDependencies(), account, password,
                         win::SERVICE_WIN32_OWN_PROCESS);
  basq::logInfo("Done installing daemon '" + daemonID + "'.");
}

void CDaemonController::uninstall() {
  basq::logInfo("Uninstalling daemon '" + m_daemonID + "'...");
  if (!isInstalled()) {
    basq::logInfo("Nothing to do. Daemon not installed.");
    return;
  }
  try {
    CWindowsServiceHandle service(m_daemonID, win::DELETE | win::SERVICE_STOP);
    basq::logInfo("Stopping windows service '" + m_daemonID + "'...");
    service.stop();
    basq::logInfo("Uninstalling windows service '" + m_daemonID + "'...");
    service.uninstall();
    deleteAccountIfExists(getWindowsSpecialDaemonUserName(m_daemonID));
  } catch (const basq::CError& e) {
    basq::logError(e, "Error uninstalling daemon.", basq::String());
    if (isServiceMissing(e)) {
      basq::logInfo(
          "Got 'daemon does not exist' error. Daemon was uninstalled by another process within the last few seconds.");
      return;
    }
  }
  basq::logInfo("Finished uninstalling daemon.");
}

void CDaemonController::start() {
  basq::logInfo("Starting daemon '" + m_daemonID + "'...");
  CWindowsServiceHandle(m_daemonID, win::SERVICE_START).start();
  basq::logInfo("Done starting daemon '" + m_daemonID + "'.");
}

void CDaemonController::stop() {
  basq::logInfo("Stopping daemon '" + m_daemonID + "'...");
  CWindowsServiceHandle(m_daemonID, win::SERVICE_STOP).stop();
  basq::logInfo("Done stopping daemon '" + m_daemonID + "'.");
}

bool CDaemonController::isInstalled() {
  try {
    CWindowsServiceHandle service(m_daemonID, win::SERVICE_QUERY_STATUS);
    return true;
  } catch (const basq::CError& e) {
    if (isServiceMissing(e)) return false;
    throw;
  }
}

bool CDaemonController::isStopped() {
  if (!isInstalled()) return true;
  win::SERVICE_STATUS status {};
  CWindowsServiceHandle(m_daemonID, win::SERVICE_QUERY_STATUS).queryStatus(status);
  return status.dwCurrentState == win::SERVICE_STOPPED;
}

bool CDaemonController::isDisabled() {
  if (!isInstalled()) return false;
  basq::TBuffer<unsigned char> buffer;
  return CWindowsServiceHandle(m_daemonID, win::SERVICE_QUERY_CONFIG).queryConfig(buffer)->dwStartType ==
         win::SERVICE_DISABLED;
}

void CDaemonController::disable() {
  if (isDisabled()) return;
  CWindowsServiceHandle(m_daemonID, win::SERVICE_CHANGE_CONFIG)
      .changeConfig(win::SERVICE_NO_CHANGE, win::SERVICE_DISABLED, win::SERVICE_NO_CHANGE, nullptr, nullptr, nullptr,
                    nullptr, nullptr, nullptr, nullptr);
}

void CDaemonController::enable(bool autoStart) {
  if (!isDisabled()) return;
  CWindowsServiceHandle(m_daemonID, win::SERVICE_CHANGE_CONFIG)
      .changeConfig(win::SERVICE_NO_CHANGE, autoStart ? win::SERVICE_AUTO_START : win::SERVICE_DEMAND_START,
                    win::SERVICE_NO_CHANGE, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
}

int CDaemonController::checkRunningAndReady() {
  if (!isInstalled()) return 0;
  win::SERVICE_STATUS status {};
  CWindowsServiceHandle(m_daemonID, win::SERVICE_QUERY_STATUS).queryStatus(status);
  return status.dwCurrentState == win::SERVICE_RUNNING ? 1 : 0;
}

bool CDaemonController::waitForStatus(bool (CDaemonController::*test)(), bool expected, int timeoutMillis) {
  basq::CTime deadline = basq::CTime::now() + basq::CTimeSpan::fromMillis(timeoutMillis);
  if (!deadline.isValid()) deadline = basq::CTime::now();
  if ((this->*test)() == expected) return true;
  while (basq::CTime::now() < deadline) {
    // Chosen: 50 ms, soon after the change without spinning on the service manager.
    basq::CThread::sleep(50);
    if ((this->*test)() == expected) return true;
  }
  return false;
}

bool CDaemonController::waitInstalled(int timeoutMillis) {
  return waitForStatus(&CDaemonController::isInstalled, true, timeoutMillis);
}

bool CDaemonController::waitUninstalled(int timeoutMillis) {
  return waitForStatus(&CDaemonController::isInstalled, false, timeoutMillis);
}

bool CDaemonController::waitStopped(int timeoutMillis) {
  return waitForStatus(&CDaemonController::isStopped, true, timeoutMillis);
}

int CDaemonController::waitRunningAndReady(int timeoutMillis) {
  basq::CTime deadline = basq::CTime::now() + basq::CTimeSpan::fromMillis(timeoutMillis);
  if (!deadline.isValid()) deadline = basq::CTime::now();
  for (;;) {
    const int ready = checkRunningAndReady();
    if (ready != 0) return ready;
    if (basq::CTime::now() >= deadline) return 0;
    basq::CThread::sleep(50);
  }
}

}  // namespace snlx
