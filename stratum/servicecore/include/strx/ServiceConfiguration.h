#pragma once
// Where the backup service keeps its files and how its endpoints are named:
// the control folder (with the plan folder "plans" and the marker
// "enableStealth"), five IPC addresses under one application ID, and the
// service's timings.
//
// Timings are the settings of "service.ini" in the control folder
// (section [timings], whole seconds; missing keys keep the defaults):
// initialWait 300, fullPauseDelay 300, planActivationPollInterval 300,
// sleepWakeDelay 30, restoreAuthorizationTimeout 30, checkLoginClientWait 60,
// and the watchdog's
// workDurationWarning 30, hang 600, noWork 300, actionDurationWarning 30.
// For tests, section [testing] may name a file of the control folder as
// runGate: while it holds a number N, a file run holds once it has handled
// N bytes (see CBackupPaceController::setRunGate).
// Only the service's own user can write the control folder.

#include "basq/Base.h"
#include "basq/IPC.h"
#include "basq/Path.h"
#include "basq/Time.h"
#include "strx/RemoteClientSettings.h"

namespace basq {
class CVisibleProcessesMonitor_Client;
}

namespace strx {

struct CServiceTimings {
  // The service's defaults, each overridable in its configuration: no plan is scanned in the
  // first 5 minutes; a pause held 5 minutes becomes a full pause; plans are rescanned every
  // 5 minutes; a sleep notice keeps its pause 30 s after the wake-up; the restore's
  // authorization answer gets 30 s.
  basq::CTimeSpan initialWait = basq::CTimeSpan::fromMinutes(5);
  basq::CTimeSpan fullPauseDelay = basq::CTimeSpan::fromMinutes(5);
  basq::CTimeSpan planActivationPollInterval = basq::CTimeSpan::fromMinutes(5);
  basq::CTimeSpan sleepWakeDelay = basq::CTimeSpan::fromSeconds(30);
  basq::CTimeSpan restoreAuthorizationTimeout = basq::CTimeSpan::fromSeconds(30);
  // How long a login check waits for its client to fetch the result.
  basq::CTimeSpan checkLoginClientWait = basq::CTimeSpan::fromSeconds(60);
  // Watchdog: a work call this long is logged; a running one this long is a
  // suspected hang; this long without a work call is an error; an action
  // longer than this is logged.
  // 30 s, 10 minutes and 30 s as the watchdog gives them; the no-work error fires at 5 minutes,
  // the span its own log text names.
  basq::CTimeSpan workDurationWarning = basq::CTimeSpan::fromSeconds(30);
  basq::CTimeSpan hang = basq::CTimeSpan::fromMinutes(10);
  basq::CTimeSpan noWork = basq::CTimeSpan::fromMinutes(5);
  basq::CTimeSpan actionDurationWarning = basq::CTimeSpan::fromSeconds(30);
};

class CConfiguration : public basq::CBase {
 public:
  using WindowsPath = basq::TPathImpl<basq::CWindowsPathTraits>;

  CConfiguration(const WindowsPath& controlFolder, const basq::String& idForPaths, const basq::String& productID,
                 const basq::String& edition, const basq::String& version, const basq::String& backupAPIURL,
                 const basq::String& ipcAppID, const WindowsPath& appBaseFolder);
  // The default control folder of the ID for paths.
  CConfiguration(const basq::String& idForPaths, const basq::String& productID, const basq::String& edition,
                 const basq::String& version, const basq::String& backupAPIURL, const basq::String& ipcAppID,
                 const WindowsPath& appBaseFolder);

  WindowsPath getControlFolder() const { return m_controlFolder; }
  WindowsPath getBackupPlansFolder() const { return m_controlFolder << "plans"; }
  WindowsPath getEnableStealthFilePath() const { return m_controlFolder << "enableStealth"; }
  WindowsPath getAppBaseFolder() const { return m_appBaseFolder; }
  WindowsPath getServiceSettingsFilePath() const { return m_controlFolder << "service.ini"; }
  const basq::String& getIDForPaths() const { return m_idForPaths; }
  basq::CIPCAddress getDaemonIPCAddress() const { return address("control"); }
  basq::CIPCAddress getDaemonStatusIPCAddress() const { return address("dmnStatus"); }
  basq::CIPCAddress getPauseDaemonIPCAddress() const { return address("pause"); }
  basq::CIPCAddress getDaemonDisableStealthIPCAddress() const { return address("disableStealth"); }
  basq::CIPCAddress getDaemonVisibleProcessInfoIPCAddress() const { return address("visProcInfo"); }
  basq::CTimeSpan getDaemonFullPauseDelay() const { return m_timings.fullPauseDelay; }
  basq::CTimeSpan getPlanActivationPollInterval() const { return m_timings.planActivationPollInterval; }
  void setPlanActivationPollInterval(basq::CTimeSpan interval) { m_timings.planActivationPollInterval = interval; }
  basq::PC<CRemoteClientSettings> getRemoteClientSettings() const { return m_remoteClientSettings; }
  // Empty unless "service.ini" names a run gate.
  WindowsPath getRunGateFilePath() const { return m_runGate; }

  const CServiceTimings& getTimings() const { return m_timings; }
  void setTimings(const CServiceTimings& timings) { m_timings = timings; }
  // Reads "service.ini" of the control folder over the timings; a missing
  // file changes nothing, a value that is not a whole number of seconds >= 0
  // or a run gate that is not a plain file name is a CInvalidArgError naming
  // the key.
  void loadServiceSettings();

 protected:
  void init(const basq::String& idForPaths, const basq::String& productID, const basq::String& edition,
            const basq::String& version, const basq::String& backupAPIURL, const basq::String& ipcAppID,
            const WindowsPath& appBaseFolder);

 private:
  basq::CIPCAddress address(const char* name) const { return basq::CIPCAddress(m_ipcAppID, name, true); }

  // All constant after construction but the timings and the run gate, which
  // the host sets before the service core starts.
  WindowsPath m_controlFolder;
  basq::String m_idForPaths;
  basq::String m_ipcAppID;
  CServiceTimings m_timings;
  WindowsPath m_runGate;
  WindowsPath m_appBaseFolder;
  basq::PC<CRemoteClientSettings> m_remoteClientSettings;
};

// Reports the visible processes of this session to the service for as long
// as it lives.
class CDaemonInfoFeeder : public basq::CBase {
 public:
  explicit CDaemonInfoFeeder(const CConfiguration* configuration);
  ~CDaemonInfoFeeder() override;

 private:
  basq::P<basq::CVisibleProcessesMonitor_Client> m_client;
};

}  // namespace strx
