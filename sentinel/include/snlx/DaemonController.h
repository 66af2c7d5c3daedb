#pragma once
// Installs, uninstalls, starts, stops, enables and disables the service
// named by the daemon ID, and answers its state, with waits that poll every
// 50 ms until a state is reached or the time-out runs out. Every operation
// opens and closes its own handles; errors are those of
// CWindowsServiceHandle.

#include "basq/Base.h"
#include "basq/Path.h"
#include "basq/String.h"
#include "snlx/DaemonInfo.h"

namespace snlx {

class CDaemonController : public basq::CBase {
 public:
  using WindowsPath = basq::TPathImpl<basq::CWindowsPathTraits>;

  CDaemonController(const basq::String& daemonID, const WindowsPath& controlFolder)
      : m_daemonID(daemonID), m_controlFolder(controlFolder) {}
  CDaemonController(const CDaemonController& o) : basq::CBase(), m_daemonID(o.m_daemonID), m_controlFolder(o.m_controlFolder) {}
  CDaemonController& operator=(const CDaemonController& o) {
    m_daemonID = o.m_daemonID;
    m_controlFolder = o.m_controlFolder;
    return *this;
  }

  // Without an account, a service that needs network and administrator
  // access runs under its special account, made anew with a new password.
  // The transient-folder values have no effect here.
  static void install(const CDaemonInfo& info, const basq::String& daemonID, const WindowsPath& controlFolder,
                      basq::String account, basq::String password, basq::String transientFolderAppID,
                      basq::String transientFolderGroup);
  // "_" + ID + "_".
  static basq::String getWindowsSpecialDaemonUserName(const basq::String& daemonID);

  void uninstall();
  void start();
  void stop();
  void enable(bool autoStart);
  void disable();
  bool isInstalled();
  bool isStopped();
  bool isDisabled();
  // 1 installed and running, 0 otherwise.
  int checkRunningAndReady();
  bool waitInstalled(int timeoutMillis);
  bool waitUninstalled(int timeoutMillis);
  bool waitStopped(int timeoutMillis);
  // 1 ready, 0 time-out, -1 when the check gives -1.
  int waitRunningAndReady(int timeoutMillis);

  const basq::String& getDaemonID() const { return m_daemonID; }

 protected:
  bool waitForStatus(bool (CDaemonController::*test)(), bool expected, int timeoutMillis);

 private:
  basq::String m_daemonID;
  WindowsPath m_controlFolder;
};

}  // namespace snlx
