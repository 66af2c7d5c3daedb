#include "basq/IPCSemaphore.h"

#include "basq/Log.h"
#include "basq/Thread.h"

namespace basq {
namespace {

// Requests are one op byte and an int64; answers one int64.
void putInt64(IOutStream& out, int64_t v) {
  unsigned char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(static_cast<uint64_t>(v) >> (8 * i));
  out.write(b, 8);
}

int64_t getInt64(IInStream& in) {
  unsigned char b[8];
  in.read(b, 8);
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
  return static_cast<int64_t>(v);
}

class CSemaphoreSession : public CThread {
 public:
  CSemaphoreSession(IConnection* c, CSemaphore* value)
      : CThread(String("basq.ipcSemaphore.session"), nullptr, false), m_connection(c), m_value(value) {}

 void end() {
    signalStop();
    m_connection->close();  // wakes a read that waits for the client
  }

 protected:
  void runImpl() override {
    P<IInStream> in = m_connection->getInStream();
    P<IOutStream> out = m_connection->getOutStream();
    try {
      while (checkContinue()) {
        char op;
        if (in->readLax(&op, 1) != 1) return;
        int64_t arg = getInt64(*in);
        int64_t answer = 0;
        switch (op) {
          case 'i': m_value->incValue(); break;
          case 'g': answer = m_value->getValue(); break;
          case 'w': answer = m_value->waitAndDec(arg) ? 1 : 0; break;
          default: return;  // not one of ours: drop the client
        }
        putInt64(*out, answer);
      }
    } catch (const CError& e) {
      logDebug("IPC semaphore client went away: " + e.getMessage());
    }
  }

 private:
  P<IConnection> m_connection;
  P<CSemaphore> m_value;
};

}  // namespace

class CIPCSemaphoreServer::CHandler : public CBase, public CIPCServer::IConnectHandler {
 public:
  explicit CHandler(CSemaphore* value) : m_value(value) {}
  void onIPCConnect(IConnection* c) override {
    P<CSemaphoreSession> s(new CSemaphoreSession(c, m_value));
    s->start();
    std::lock_guard lock(m_mutex);
    m_sessions.push_back(s);
  }
  void stopAll() {
    std::vector<P<CSemaphoreSession>> sessions;
    {
      std::lock_guard lock(m_mutex);
      sessions.swap(m_sessions);
    }
    for (auto& s : sessions) s->end();
  }

 private:
  P<CSemaphore> m_value;
  std::mutex m_mutex;
  std::vector<P<CSemaphoreSession>> m_sessions;
};

CIPCSemaphoreServer::CIPCSemaphoreServer(const CIPCAddress& address, int64_t initialValue)
    : m_value(new CSemaphore(initialValue)), m_handler(new CHandler(m_value)) {
  m_server = new CIPCServer(address, m_handler, false);
}

CIPCSemaphoreServer::~CIPCSemaphoreServer() {
  m_server->stop();
  m_handler->stopAll();
}

CIPCSemaphoreClient::CIPCSemaphoreClient(const CIPCAddress& address, int) : m_connection(new CIPCClientConnection(address)) {}

int64_t CIPCSemaphoreClient::request(char op, int64_t arg) {
  std::lock_guard lock(m_mutex);
  P<IOutStream> out = m_connection->getOutStream();
  out->write(&op, 1);
  putInt64(*out, arg);
  return getInt64(*m_connection->getInStream());
}

void CIPCSemaphoreClient::incValue() { request('i', 0); }
bool CIPCSemaphoreClient::waitAndDec(int64_t timeoutMillis) { return request('w', timeoutMillis) != 0; }
int64_t CIPCSemaphoreClient::getValue() { return request('g', 0); }

}  // namespace basq
