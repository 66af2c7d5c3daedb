#include "strx/BackupStatusServer.h"

#include <unistd.h>

#include <algorithm>

#include "basq/AccessControl.h"
#include "basq/Log.h"
#include "strx/BackupStatusMessages.h"
#include "strx/StorageMessages.h"

namespace strx {

namespace {

void send(basq::IOutStream& stream, const CBackupMessage& message) {
  basq::CDataOutStream out(stream);
  CBackupMessage::writeMessage(out, message);
  stream.flush();
}

}  // namespace

CBackupStatusServer::CBackupStatusServer(IZaravoZedgress* progressSource, const basq::CIPCAddress& address)
    : m_progressSource(progressSource), m_handler(new CConnectionHandlerWrapper<CBackupStatusServer>(this)) {
  basq::P<basq::CAccessControl> access = basq::CAccessControl::adminsProcessUserAndLoggedOnUsers();
  m_ipcServer = new basq::CIPCServer(address, m_handler.get(), false, access.get());
}

CBackupStatusServer::~CBackupStatusServer() {
  try {
    // The accept thread must be gone before the handler's owner is.
    m_ipcServer->stop();
  } catch (const std::exception& e) {
    (void)e;
    basq::onExceptionInDestructorIgnored("CBackupStatusServer");
  }
  m_ipcServer = nullptr;
  basq::CMutexLock lock(m_mutex);
  m_connections.clear();
}

void CBackupStatusServer::onIPCConnect(basq::IConnection* connection) {
  basq::CMutexLock lock(m_mutex);
  m_connections.push_back(connection);
}

void CBackupStatusServer::serve(basq::IConnection& connection) {
  basq::P<basq::IInStream> in = connection.getInStream();
  basq::P<basq::IOutStream> out = connection.getOutStream();
  for (;;) {
    int unknownType = -1;
    basq::P<CBackupMessage> message = CBackupMessage::readAvailableMessage(*in, &unknownType);
    if (!message && unknownType < 0) break;
    if (message && message->getType() == msgGetBackupStatus) {
      CBackupStatus status;
      m_progressSource->getZaravoZedgress(status);
      send(*out, CBackupMessage_GetBackupStatusResponse(status));
      continue;
    }
    const int type = message ? message->getType() : unknownType;
    try {
      throw basq::CError("Invalid message type for backup status server: " + basq::toString(type));
    } catch (const basq::CError& e) {
      send(*out, CBackupMessage_ErrorResponse(e));
    }
  }
}

void CBackupStatusServer::work() {
  basq::CMutexLock lock(m_mutex);
  for (size_t i = m_connections.size(); i-- > 0;) {
    bool drop = false;
    try {
      serve(*m_connections[i]);
      drop = m_connections[i]->getInStream()->isEndOfStream_NonBlocking();
    } catch (const std::exception& e) {
      basq::logError(e, u"Error handling backup plan controller status connection. Closing connection.");
      drop = true;
    }
    if (drop) {
      m_connections[i]->close();
      m_connections.erase(m_connections.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
}

class CBackupStatusClient::CUpdateThread : public basq::CThread {
 public:
  explicit CUpdateThread(CBackupStatusClient* client /* not kept */)
      : basq::CThread(u"strx.backupStatusClient.update"), m_client(client) {}
  ~CUpdateThread() override { stop(true); }

 protected:
  void runImpl() override { m_client->run(*this); }

 private:
  CBackupStatusClient* const m_client;
};

CBackupStatusClient::CBackupStatusClient(const basq::CIPCAddress& address, IChangeListener* listener)
    : m_serverAddress(address), m_changeListener(listener) {
  m_updateThread = new CUpdateThread(this);
  m_updateThread->start();
}

CBackupStatusClient::~CBackupStatusClient() {
  try {
    m_updateThread->stop(true);
  } catch (const std::exception& e) {
    (void)e;
    basq::onExceptionInDestructorIgnored("CBackupStatusClient");
  }
  m_updateThread = nullptr;
}

bool CBackupStatusClient::isBackupRunning() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_running;
}

double CBackupStatusClient::getZaravoZedgress() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_status.getProgress();
}

void CBackupStatusClient::getZaravoZedgress(CBackupStatus& status) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  status = m_status;
}

void CBackupStatusClient::setZaravoZedgress(const CBackupStatus& status) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (status != m_status) {
    m_status = status;
    m_changed = true;
  }
}

void CBackupStatusClient::setBackupRunning(bool running) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (running == m_running) return;
  m_running = running;
  if (!running) m_status = CBackupStatus();
  m_changed = true;
}

void CBackupStatusClient::run(basq::CThread& thread) {
  basq::P<basq::CIPCClientConnection> connection;
  bool requestSent = false;
  while (thread.checkContinue()) {
    if (!connection) {
      requestSent = false;
      try {
        connection = basq::CIPCClientConnection::connectIfServerAvailable(m_serverAddress);
      } catch (const std::exception&) {
        connection = nullptr;
      }
    }
    if (!connection) {
      setBackupRunning(false);
    } else {
      try {
        {
          std::lock_guard<std::mutex> lock(m_mutex);
          if (!m_running) {
            m_running = true;
            m_changed = true;
          }
        }
        if (requestSent) {
          basq::P<basq::IInStream> in = connection->getInStream();
          basq::P<CBackupMessage> message = CBackupMessage::readAvailableMessage(*in);
          if (message) {
            auto response = basq::castTo<CBackupMessage_GetBackupStatusResponse>(message);
            setZaravoZedgress(response->getStatus());
            requestSent = false;
          }
        } else {
          send(*connection->getOutStream(), CBackupMessage_GetBackupStatus());
          requestSent = true;
        }
        if (connection->getInStream()->isEndOfStream_NonBlocking()) connection = nullptr;
      } catch (const std::exception&) {
        connection = nullptr;
        setBackupRunning(false);
      }
    }
    bool tell = false;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      tell = std::exchange(m_changed, false);
    }
    if (tell && m_changeListener) m_changeListener->onBackupStatusChanged(this);
    // Chosen: asks for a new status a second after the last answer and looks for an answer
    // every 100 ms, in steps short enough that a stop is seen at once.
    const int steps = requestSent ? 1 : 10;
    for (int i = 0; i < steps; ++i) {
      if (!thread.checkContinue()) return;
      thread.sleepInterruptible(100);
    }
  }
}

}  // namespace strx
