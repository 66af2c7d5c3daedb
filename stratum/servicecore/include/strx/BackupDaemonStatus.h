#pragma once
// The service status: the active plan, the service state and pause reasons,
// and a pending automatic shutdown. The status server pushes the record to
// every client on connect and on each change, as bare records (no message
// framing); it admits root, the service's own user and the logged-on users.
//
// Record (version 2): uint8 2, string active plan ID, int32 state, uint32
// pause reasons, bool shutdown info present, then when present: string
// abort address application ID, string its name, bool its flag, int64
// log-off time (microseconds).

#include <vector>

#include "basq/Array.h"
#include "basq/IPC.h"
#include "basq/Mutex.h"
#include "basq/Signal.h"
#include "basq/Stream.h"
#include "basq/Thread.h"
#include "strx/AutoShutDown.h"
#include "strx/ConnectionHandlerWrapper.h"

namespace strx {

class CBackupDaemonStatus : public basq::CBase {
 public:
  CBackupDaemonStatus() = default;
  CBackupDaemonStatus(const CBackupDaemonStatus& o);
  CBackupDaemonStatus& operator=(const CBackupDaemonStatus& o);

  const basq::String& getActivePlanID() const { return m_activePlanID; }
  int32_t getState() const { return m_state; }
  uint32_t getPauseReasons() const { return m_pauseReasons; }
  basq::PC<CAutoShutDownInfo> getAutoShutDownInfo() const { return m_autoShutDownInfo; }
  void setActivePlanID(const basq::String& id) { m_activePlanID = id; }
  void setState(int32_t state) { m_state = state; }
  void setPauseReasons(uint32_t reasons) { m_pauseReasons = reasons; }
  void setAutoShutDownInfo(const CAutoShutDownInfo* info);

  bool operator==(const CBackupDaemonStatus& o) const;
  bool operator!=(const CBackupDaemonStatus& o) const { return !(*this == o); }

  void store(basq::CDataOutStream& out) const;
  // A version other than 2 is a CStreamFormatError.
  void load(basq::CDataInStream& in);
  // Reads a record only when its first byte is already waiting; the rest
  // is then waited for.
  bool loadIfAnyDataAvailable(basq::IInStream& stream);

 protected:
  void loadData(basq::CDataInStream& in, uint8_t version);

 private:
  // From a data stream or straight from a connection.
  template <class R>
  void loadFields(R& in, uint8_t version);

  basq::String m_activePlanID;
  int32_t m_state = 0;
  uint32_t m_pauseReasons = 0;
  basq::P<CAutoShutDownInfo> m_autoShutDownInfo;
};

class CBackupDaemonStatusServer : public basq::CBase {
 public:
  explicit CBackupDaemonStatusServer(const basq::CIPCAddress& address);
  ~CBackupDaemonStatusServer() override;

  // On the IPC server's accept thread.
  void onIPCConnect(basq::IConnection* connection);
  void setStatus(const CBackupDaemonStatus& status);

 private:
  class CConnectionThread;

  basq::CMutex m_mutex;
  CBackupDaemonStatus m_status;                             // guarded by m_mutex
  std::vector<basq::P<CConnectionThread>> m_connectionThreads;  // guarded by m_mutex
  basq::P<CConnectionHandlerWrapper<CBackupDaemonStatusServer>> m_handler;
  basq::P<basq::CIPCServer> m_ipcServer;
};

// Follows the service status on a thread of its own, reconnecting while
// the service is away.
class CBackupDaemonStatusClient : public basq::CThread {
 public:
  class IListener : public virtual basq::IBase {
   public:
    // On the client's thread, with its mutex held.
    virtual void onStatusChanged(const CBackupDaemonStatus& status) = 0;
    virtual void onStatusError(const basq::CError& error) = 0;
  };

  CBackupDaemonStatusClient(const basq::CIPCAddress& address, IListener* listener);
  ~CBackupDaemonStatusClient() override;

  void addListener(IListener* listener);
  bool hasListener(IListener* listener);
  CBackupDaemonStatus getStatus();
  int64_t getStatusUpdateCount();

 protected:
  void runImpl() override;

 private:
  void notifyError(const basq::CError& error);
  bool waitStopping(int millis);

  basq::CMutex m_mutex;
  CBackupDaemonStatus m_status;   // guarded by m_mutex
  int64_t m_statusUpdateCount = 0;  // guarded by m_mutex
  const basq::CIPCAddress m_serverAddress;
  basq::TArray<basq::P<IListener>> m_listeners;  // guarded by m_mutex
};

}  // namespace strx
