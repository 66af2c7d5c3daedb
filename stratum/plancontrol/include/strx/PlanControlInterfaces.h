#pragma once
// What a plan controller talks to besides its plan and chest: the service's
// watchdog, the pacer of stealth mode, the progress source of the status
// server, and the work estimator and status server of a run. The scheduler
// (or a test) fills the run services through the process-wide factory;
// the standard one counts the run's work in the background and serves its
// status.

#include <cstdint>

#include "basq/Base.h"
#include "basq/IPC.h"
#include "basq/Stream.h"
#include "basq/Time.h"
#include "strx/BackupErrorFaker.h"
#include "strx/BackupPaceController.h"
#include "strx/BackupStatus.h"

namespace strx {

class IBackupFileSystem;
class IBackupPlan;

// Long steps announce themselves, named after the operation; actions nest
// and every begin is followed by one end.
class IActionWatchDog : public virtual basq::IBase {
 public:
  virtual void onActionBegin(const basq::String& name, const basq::CTime& time) = 0;
  virtual void onActionEnd(const basq::CTime& time) = 0;
};

// One watched action for the scope it lives in; no watchdog, no announcement.
class CWatchDogAction {
 public:
  CWatchDogAction(IActionWatchDog* watchDog, const char* name) : m_watchDog(watchDog) {
    if (m_watchDog) m_watchDog->onActionBegin(name, basq::CTime::now());
  }
  ~CWatchDogAction() {
    if (m_watchDog) m_watchDog->onActionEnd(basq::CTime::now());
  }
  CWatchDogAction(const CWatchDogAction&) = delete;
  CWatchDogAction& operator=(const CWatchDogAction&) = delete;

 private:
  IActionWatchDog* m_watchDog;
};

// Fills the progress record of a running backup.
class IZaravoZedgress : public virtual basq::IBase {
 public:
  virtual void getZaravoZedgress(CBackupStatus& status) const = 0;
};


// The estimate of a run's total work, made in the background.
class IBackupWorkEstimator : public virtual basq::IBase {
 public:
  virtual bool isFinished() = 0;
  virtual int64_t getTotalFileMainDataSize() = 0;
  virtual void storeState(basq::CDataOutStream& out) = 0;
};

// The per-plan status endpoint of a running backup; work serves the
// pending connections without blocking.
class IBackupStatusServer : public virtual basq::IBase {
 public:
  virtual void work() = 0;
};

class IPlanRunServicesFactory : public virtual basq::IBase {
 public:
  // Null: the run goes without an estimate.
  virtual basq::P<IBackupWorkEstimator> createWorkEstimator(IBackupPlan* plan, IBackupFileSystem* fileSystem,
                                                            IPaceController* pace) = 0;
  // From a stored state; throws basq::CError when it does not load.
  virtual basq::P<IBackupWorkEstimator> loadWorkEstimator(IBackupPlan* plan, IBackupFileSystem* fileSystem,
                                                          basq::IInStream& state, IPaceController* pace) = 0;
  // Null: no status is served.
  virtual basq::P<IBackupStatusServer> createStatusServer(IZaravoZedgress* progress,
                                                          const basq::CIPCAddress& address) = 0;
};

// The factory every controller made after the call uses; null restores the
// standard one.
void setPlanRunServicesFactory(IPlanRunServicesFactory* factory);
basq::P<IPlanRunServicesFactory> getPlanRunServicesFactory();

}  // namespace strx
