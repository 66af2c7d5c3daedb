#include "strx/BackupDaemonStatus.h"

#include <unistd.h>

#include "basq/AccessControl.h"
#include "basq/Log.h"
#include "strx/EngineErrors.h"

namespace strx {

using basq::P;
using basq::String;

CBackupDaemonStatus::CBackupDaemonStatus(const CBackupDaemonStatus& o) : basq::CBase() { *this = o; }

CBackupDaemonStatus& CBackupDaemonStatus::operator=(const CBackupDaemonStatus& o) {
  if (this == &o) return *this;
  m_activePlanID = o.m_activePlanID;
  m_state = o.m_state;
  m_pauseReasons = o.m_pauseReasons;
  setAutoShutDownInfo(o.m_autoShutDownInfo.get());
  return *this;
}

void CBackupDaemonStatus::setAutoShutDownInfo(const CAutoShutDownInfo* info) {
  m_autoShutDownInfo = info ? new CAutoShutDownInfo(*info) : nullptr;
}

bool CBackupDaemonStatus::operator==(const CBackupDaemonStatus& o) const {
  if (m_activePlanID != o.m_activePlanID || m_state != o.m_state || m_pauseReasons != o.m_pauseReasons) return false;
  if (!m_autoShutDownInfo || !o.m_autoShutDownInfo) return !m_autoShutDownInfo && !o.m_autoShutDownInfo;
  return *m_autoShutDownInfo == *o.m_autoShutDownInfo;
}

void CBackupDaemonStatus::store(basq::CDataOutStream& out) const {
  out.writeUInt8(2);
  out.writeString(m_activePlanID);
  out.writeInt32(m_state);
  out.writeUInt32(m_pauseReasons);
  out.writeBool(m_autoShutDownInfo != nullptr);
  if (!m_autoShutDownInfo) return;
  const basq::CIPCAddress& a = m_autoShutDownInfo->getAbortSemaphoreAddress();
  out.writeString(a.getAppID());
  out.writeString(a.getName());
  out.writeBool(a.isGlobal());
  out.writeInt64(m_autoShutDownInfo->getLogOffTime().toMicros());
}

namespace {

// The record's fields straight from a connection, which has no length for
// a data stream to check against; a string is bounded before it is read.
class CConnectionReader {
 public:
  explicit CConnectionReader(basq::IInStream& stream) : m_stream(stream) {}
  uint8_t readUInt8() { return static_cast<uint8_t>(readLE(1)); }
  bool readBool() {
    const uint8_t b = readUInt8();
    if (b > 1) throw CStreamFormatError("Invalid 'backup daemon status' data.", CStreamFormatError::invalidContent);
    return b != 0;
  }
  int32_t readInt32() { return static_cast<int32_t>(readLE(4)); }
  uint32_t readUInt32() { return static_cast<uint32_t>(readLE(4)); }
  int64_t readInt64() { return static_cast<int64_t>(readLE(8)); }
  String readString() {
    const uint32_t units = readUInt32();
    if (units > kMaxUnits)
      throw CStreamFormatError("Invalid 'backup daemon status' data: a text of " + basq::toString(int64_t{units}) +
                                   " units.",
                               CStreamFormatError::invalidContent);
    std::u16string text(units, u'\0');
    for (uint32_t i = 0; i < units; ++i) text[i] = static_cast<char16_t>(readLE(2));
    return String(text);
  }

 private:
  // Chosen: no status text comes near 1 Mi units; a longer length is damage, not text.
  static constexpr uint32_t kMaxUnits = 1u << 20;
  uint64_t readLE(int bytes) {
    unsigned char b[8];
    m_stream.read(b, bytes);
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(b[i]) << (8 * i);
    return v;
  }
  basq::IInStream& m_stream;
};

}  // namespace

void CBackupDaemonStatus::load(basq::CDataInStream& in) { loadData(in, in.readUInt8()); }

void CBackupDaemonStatus::loadData(basq::CDataInStream& in, uint8_t version) { loadFields(in, version); }

template <class R>
void CBackupDaemonStatus::loadFields(R& in, uint8_t version) {
  if (version != 2)
    throw CStreamFormatError("Unknown version for 'backup daemon status' data.", CStreamFormatError::unsupportedVersion);
  m_activePlanID = in.readString();
  m_state = in.readInt32();
  m_pauseReasons = in.readUInt32();
  m_autoShutDownInfo = nullptr;
  if (in.readBool()) {
    const String appID = in.readString();
    const String name = in.readString();
    const bool flag = in.readBool();
    const basq::CTime logOff = basq::CTime::fromMicros(in.readInt64());
    m_autoShutDownInfo = new CAutoShutDownInfo(logOff, basq::CIPCAddress(appID, name, flag));
  }
}

bool CBackupDaemonStatus::loadIfAnyDataAvailable(basq::IInStream& stream) {
  if (!stream.waitReadable(basq::CTimeSpan::zero())) return false;
  uint8_t version = 0;
  if (stream.readAvailable(&version, 1) != 1) return false;
  CConnectionReader in(stream);
  loadFields(in, version);
  return true;
}

class CBackupDaemonStatusServer::CConnectionThread : public basq::CThread {
 public:
  explicit CConnectionThread(basq::IConnection* connection)
      : basq::CThread(u"strx.bacDmnStatServ.connection"), m_connection(connection) {}
  ~CConnectionThread() override { stop(true); }

  void post(const CBackupDaemonStatus& status) {
    basq::CMutexLock lock(m_mutex);
    m_status = status;
    m_statusChanged.set();
  }

 protected:
  void runImpl() override {
    const String prefix = "Daemon status thread " + basq::toString(static_cast<int64_t>(getCurrentID())) + ": ";
    try {
      while (checkContinue()) {
        // Wakes every 500 ms so a stop is seen while nothing changes.
        if (!m_statusChanged.wait(500)) continue;
        CBackupDaemonStatus copy;
        {
          basq::CMutexLock lock(m_mutex);
          copy = m_status;
          m_statusChanged.reset();
        }
        try {
          P<basq::IOutStream> out = m_connection->getOutStream();
          basq::CDataOutStream data(*out);
          copy.store(data);
          out->flush();
        } catch (const basq::CError& e) {
          basq::CThread::sleep(200);
          if (m_connection->getInStream()->isEndOfStream_NonBlocking())
            basq::logInfo(prefix + "Client has disconnected. Ending thread.");
          else
            basq::logError(e, prefix + "Error sending status to client. Ending thread.");
          break;
        }
      }
      basq::logInfo(prefix + "Loop ended. Closing connection...");
      try {
        m_connection->close();
      } catch (const basq::CError& e) {
        basq::logError(e, prefix + "Error closing connection. Ignoring.");
      }
      basq::logInfo(prefix + "Connection closed.");
      m_connection = nullptr;
    } catch (const basq::CError& e) {
      basq::logError(e, "Top level error in daemon status thread. Closing connection.");
      if (m_connection) {
        try {
          m_connection->close();
        } catch (const basq::CError&) {
        }
        basq::logInfo("Daemon status connection closed.");
      } else {
        basq::logInfo("Connection was already gone.");
      }
      m_connection = nullptr;
    }
  }

 private:
  basq::CMutex m_mutex;
  P<basq::IConnection> m_connection;  // the thread's own
  basq::CSignal m_statusChanged;
  CBackupDaemonStatus m_status;  // guarded by m_mutex
};

CBackupDaemonStatusServer::CBackupDaemonStatusServer(const basq::CIPCAddress& address)
    : m_handler(new CConnectionHandlerWrapper<CBackupDaemonStatusServer>(this)) {
  basq::P<basq::CAccessControl> access = basq::CAccessControl::adminsProcessUserAndLoggedOnUsers();
  m_ipcServer = new basq::CIPCServer(address, m_handler.get(), false, access.get());
}

CBackupDaemonStatusServer::~CBackupDaemonStatusServer() {
  try {
    m_ipcServer->stop();
  } catch (const std::exception&) {
    basq::onExceptionInDestructorIgnored("strx::CBackupDaemonStatusServer");
  }
  m_ipcServer = nullptr;
  std::vector<P<CConnectionThread>> threads;
  {
    basq::CMutexLock lock(m_mutex);
    threads.swap(m_connectionThreads);
  }
  // Waited for: a connection thread notices the stop within its half-second wait and then logs, which must not
  // outlive the server (at a process's end, the logger it writes to is gone).
  for (auto& t : threads) t->signalStop();
  for (auto& t : threads) t->stop(true);
  threads.clear();
}

void CBackupDaemonStatusServer::onIPCConnect(basq::IConnection* connection) {
  P<CConnectionThread> thread;
  try {
    thread = new CConnectionThread(connection);
    thread->start();
    basq::CMutexLock lock(m_mutex);
    m_connectionThreads.push_back(thread);
    thread->post(m_status);
  } catch (const basq::CError& e) {
    basq::logError(e, "Error creating thread for daemon status connection.");
    if (!thread) connection->close();
  }
}

void CBackupDaemonStatusServer::setStatus(const CBackupDaemonStatus& status) {
  basq::CMutexLock lock(m_mutex);
  m_status = status;
  for (size_t i = m_connectionThreads.size(); i-- > 0;) {
    if (m_connectionThreads[i]->isAlive())
      m_connectionThreads[i]->post(m_status);
    else
      m_connectionThreads.erase(m_connectionThreads.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

CBackupDaemonStatusClient::CBackupDaemonStatusClient(const basq::CIPCAddress& address, IListener* listener)
    : basq::CThread(u"strx.backupDaemonStatusClient"), m_serverAddress(address) {
  m_listeners.add(listener);
  start();
}

CBackupDaemonStatusClient::~CBackupDaemonStatusClient() { stop(true); }

void CBackupDaemonStatusClient::addListener(IListener* listener) {
  basq::CMutexLock lock(m_mutex);
  m_listeners.add(listener);
}

bool CBackupDaemonStatusClient::hasListener(IListener* listener) {
  basq::CMutexLock lock(m_mutex);
  for (const P<IListener>& l : m_listeners)
    if (l.get() == listener) return true;
  return false;
}

CBackupDaemonStatus CBackupDaemonStatusClient::getStatus() {
  basq::CMutexLock lock(m_mutex);
  return m_status;
}

int64_t CBackupDaemonStatusClient::getStatusUpdateCount() {
  basq::CMutexLock lock(m_mutex);
  return m_statusUpdateCount;
}

void CBackupDaemonStatusClient::notifyError(const basq::CError& error) {
  basq::CMutexLock lock(m_mutex);
  for (size_t i = m_listeners.size(); i-- > 0;) m_listeners[i]->onStatusError(error);
}

bool CBackupDaemonStatusClient::waitStopping(int millis) {
  for (int waited = 0; waited < millis; waited += 100) {
    if (!checkContinue()) return false;
    basq::CThread::sleep(100);
  }
  return checkContinue();
}

void CBackupDaemonStatusClient::runImpl() {
  while (checkContinue()) {
    bool connected = false;
    try {
      P<basq::CIPCClientConnection> connection(new basq::CIPCClientConnection(m_serverAddress));
      connected = true;
      P<basq::IInStream> in = connection->getInStream();
      while (checkContinue()) {
        // 100 ms so that a stop is seen while the server is silent.
        if (!in->waitReadable(basq::CTimeSpan::fromMillis(100))) continue;
        if (in->isEndOfStream_NonBlocking()) break;
        basq::CMutexLock lock(m_mutex);
        if (m_status.loadIfAnyDataAvailable(*in)) {
          ++m_statusUpdateCount;
          for (size_t i = m_listeners.size(); i-- > 0;) m_listeners[i]->onStatusChanged(m_status);
        }
      }
    } catch (const basq::CError& e) {
      notifyError(e);
      if (connected) {
        basq::logError(e, "Error while communicating with daemon status server. Waiting and reconnecting.");
        // Reconnects 500 ms after a lost connection and 2 s after no server answered.
        waitStopping(500);
      } else {
        waitStopping(2000);
      }
    }
  }
}

}  // namespace strx
