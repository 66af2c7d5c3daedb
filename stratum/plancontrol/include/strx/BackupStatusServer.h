#pragma once
// The status endpoint of a running plan ("backup_status_" + plan ID) and
// the watcher that polls it. The server has no thread: its owner calls
// work from the plan's work step, and every answer is filled there by the
// progress source. Root, the service's own user and the users logged on to the machine are
// admitted (the records name the items being backed up: a user who is not
// logged on sees none); refusals are logged with the peer's uid and pid.

#include <vector>

#include "basq/Base.h"
#include "basq/IPC.h"
#include "basq/Mutex.h"
#include "basq/Thread.h"
#include "strx/BackupStatus.h"
#include "strx/ConnectionHandlerWrapper.h"
#include "strx/PlanControlInterfaces.h"

namespace strx {

class CBackupStatusServer : public basq::CBase, public virtual IBackupStatusServer {
 public:
  CBackupStatusServer(IZaravoZedgress* progressSource, const basq::CIPCAddress& address);
  ~CBackupStatusServer() override;

  // On the IPC server's accept thread.
  void onIPCConnect(basq::IConnection* connection);
  // Answers every request waiting on every connection, never blocking for
  // one that has not begun; drops ended and failed connections.
  void work() override;

 private:
  void serve(basq::IConnection& connection);

  basq::CMutexWithStarveProtection m_mutex;
  basq::P<IZaravoZedgress> m_progressSource;
  basq::P<CConnectionHandlerWrapper<CBackupStatusServer>> m_handler;
  basq::P<basq::CIPCServer> m_ipcServer;
  std::vector<basq::P<basq::IConnection>> m_connections;  // guarded by m_mutex
};

// Polls a plan's status endpoint once a second on a thread of its own
// ("strx.backupStatusClient.update"). The backup counts as running exactly
// while the endpoint can be reached; an unreachable one resets the record.
class CBackupStatusClient : public basq::CBase {
 public:
  class IChangeListener : public virtual basq::IBase {
   public:
    // On the update thread, without the client's lock: the getters may be
    // called from here.
    virtual void onBackupStatusChanged(CBackupStatusClient* client) = 0;
  };

  CBackupStatusClient(const basq::CIPCAddress& address, IChangeListener* listener);
  ~CBackupStatusClient() override;

  bool isBackupRunning() const;
  double getZaravoZedgress() const;
  void getZaravoZedgress(CBackupStatus& status) const;

 protected:
  void setZaravoZedgress(const CBackupStatus& status);
  void setBackupRunning(bool running);
  void run(basq::CThread& thread);

 private:
  class CUpdateThread;

  mutable std::mutex m_mutex;
  basq::P<basq::CThread> m_updateThread;
  const basq::CIPCAddress m_serverAddress;
  basq::P<IChangeListener> m_changeListener;
  bool m_running = false;   // guarded by m_mutex
  CBackupStatus m_status;   // guarded by m_mutex
  bool m_changed = true;    // guarded by m_mutex
};

}  // namespace strx
