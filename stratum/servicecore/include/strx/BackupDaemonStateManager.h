#pragma once
// Decides at each work step whether the service runs (0), is quick-paused
// (1) or full-paused (2), and why: bit 2 a client holds the "pause" switch,
// 4 stealth (the user is busy and stealth is in use), 8 the computer goes
// to sleep or has just woken up. A quick pause becomes a full pause once
// reasons have lasted the full-pause delay, never while the computer
// sleeps. The two switches admit root, the service's own user and the
// logged-on users.
//
// updateState, setStealthGenerallyEnabled and the getters run on the work
// thread under the service core's mutex; sleep notices come from another
// thread and meet updateState under the sleep mutex.

#include "basq/IPC.h"
#include "basq/Mutex.h"
#include "basq/Signal.h"
#include "basq/Stealth.h"
#include "basq/SystemSleep.h"
#include "basq/VisibleProcessesMonitor.h"
#include "strx/BackupPaceController.h"

namespace strx {

class CBackupDaemonStateManager : public basq::CBase, public virtual basq::ISystemSleepListener {
 public:
  enum PauseReason : uint32_t { pausedByClient = 2, pausedByStealth = 4, pausedByComputerSleep = 8 };

  class CStealthReceiver : public basq::CBase, public virtual basq::IStealthOp {
   public:
    void pauseStealthOp() override;
    void resumeStealthOp() override;
    bool isPaused();

   private:
    basq::CMutex m_mutex;
    bool m_paused = false;  // guarded by m_mutex
  };

  class CStealthLogHandler : public basq::CBase, public virtual basq::CStealthOpController::ILogHandler {
   public:
    void onStealthPause(const basq::String& reasons) override;
    void onStealthNewReasonsWhilePaused(const basq::String& reasons) override;
    bool getStealthInUse();
    void setStealthInUse(bool inUse);

   private:
    basq::CMutex m_mutex;
    bool m_stealthInUse = true;  // guarded by m_mutex
  };

  CBackupDaemonStateManager(const basq::CIPCAddress& pauseAddress, const basq::CIPCAddress& disableStealthAddress,
                            const basq::CIPCAddress& visibleProcessInfoAddress, basq::CTimeSpan fullPauseDelay,
                            bool stealthDisabled, basq::CTimeSpan sleepWakeDelay);
  ~CBackupDaemonStateManager() override;

  void updateState();
  void setStealthGenerallyEnabled(bool enabled);
  void onSystemGoingToSleep() override;
  void onSystemWakeUp() override;

  int32_t getState() const { return m_state; }
  int32_t getPreviousState() const { return m_previousState; }
  uint32_t getPauseReasons() const { return m_pauseReasons; }
  bool getStealthGenerallyEnabled() const { return m_stealthGenerallyEnabled; }
  CBackupPaceController* getPaceController() const { return m_paceController.get(); }
  // Null unless the product enables stealth backups.
  basq::CStealthOpController* getStealthController() const { return m_stealthOpController.get(); }
  CStealthReceiver* getStealthReceiver() const { return m_stealthReceiver.get(); }

 protected:
  bool shouldUseStealth();

 private:
  basq::CTimeSpan m_fullPauseDelay;
  basq::CTime m_fullPauseTime;
  basq::P<basq::CIPCPressureSwitch> m_pauseSwitch;
  bool m_stealthGenerallyEnabled = true;
  basq::P<basq::CIPCPressureSwitch> m_disableStealthSwitch;
  basq::P<CStealthReceiver> m_stealthReceiver;
  basq::P<basq::IVisibleProcessesMonitor> m_visibleProcessesMonitor;
  basq::P<basq::CStealthUsageMonitor> m_stealthUsageMonitor;
  basq::P<basq::CStealthOpController> m_stealthOpController;
  basq::P<CStealthLogHandler> m_stealthLogHandler;
  int32_t m_state = 0;
  int32_t m_previousState = 0;
  uint32_t m_pauseReasons = 0;
  bool m_stealthDisabled = false;
  basq::CSignal m_sleepSignal;
  basq::CMutexWithStarveProtection m_sleepMutex;
  int32_t m_sleepState = 0;  // guarded by m_sleepMutex
  basq::CTime m_sleepTime;   // guarded by m_sleepMutex
  basq::CTimeSpan m_sleepWakeDelay;
  basq::P<CBackupPaceController> m_paceController;
};

}  // namespace strx
