#pragma once
// Runs one daemon on the calling thread, once: marks the run with a PID file
// in the control folder (named after the daemon ID), drives the daemon's
// init and run, keeps the run status and reports it to the services control
// manager when a status handle is set (console mode: none). Its last report
// is stop pending; the stopped state is the host's to report.
//
// Lock order: the entry's or signal handler's mutex, then this one, then
// the daemon's.

#include "basq/Base.h"
#include "basq/Mutex.h"
#include "snlx/Daemon.h"
#include "win/ServiceControl.h"

namespace snlx {

class CDaemonManager : public basq::CBase, public virtual IDaemonOperationProgress {
 public:
  enum Status { STARTING = 0, RUNNING = 1, STOPPING = 2, STOPPED = 3 };

  CDaemonManager();
  ~CDaemonManager() override;
  CDaemonManager(const CDaemonManager&) = delete;
  CDaemonManager& operator=(const CDaemonManager&) = delete;

  // Stores the handle and reports the current status at once.
  void _setWinServiceStatusHandle(win::SERVICE_STATUS_HANDLE handle);
  void runDaemon(CDaemon* daemon);
  // From any thread.
  void signalStop();
  // Advances the start-up check point; on the run thread only (no lock).
  void onOperationStepDone() override;

  Status getStatus() const;

 protected:
  void setStatus(Status status);
  // With the mutex held or from the run thread.
  void updateWinServiceStatus();

 private:
  mutable basq::CMutex m_mutex;
  Status m_status = STARTING;
  basq::P<CDaemon> m_daemon;
  win::SERVICE_STATUS_HANDLE m_statusHandle = nullptr;
  win::SERVICE_STATUS m_serviceStatus;
};

}  // namespace snlx
