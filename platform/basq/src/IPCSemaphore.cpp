/*
 * Shares one counting semaphore between processes over an IPC socket. The count lives in the
 * server's process; each admitted connection gets a session thread that reads a request, acts on
 * the count and answers before it reads the next. The client turns each call into such an exchange
 * and makes a long wait out of several short ones. Sessions share the count and the uid of the
 * last raiser, and the server must stop accepting before it ends them.
 */
#include "basq/IPCSemaphore.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "basq/AccessControl.h"
#include "basq/Log.h"
#include "basq/Thread.h"

namespace basq {
namespace {

// Requests are one op byte and an int64; answers one int64.
void putInt64(IOutStream& out, int64_t v) {
  unsigned char b[8];
  // Least significant byte first on any machine: 258 goes out as 2, 1 and six zeros, and -1 as
  // eight bytes of 255.
  for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(static_cast<uint64_t>(v) >> (8 * i));
  out.write(b, 8);
}

int64_t getInt64(IInStream& in) {
  unsigned char b[8];
  in.read(b, 8);
  uint64_t v = 0;
  // Starts at the top byte, so the first one received ends up lowest: 2, 1 and six zeros give 258
  // again.
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
  return static_cast<int64_t>(v);
}

class CSemaphoreSession : public CThread {
 public:
  CSemaphoreSession(IConnection* c, CSemaphore* value, int64_t idleMillis, std::atomic<int64_t>* lastRaisingUID)
      : CThread(String("basq.ipcSemaphore.session"), nullptr, false),
        m_connection(c),
        m_value(value),
        m_idleMillis(idleMillis),
        m_lastRaisingUID(lastRaisingUID) {}

  // Only asks the session to finish; stopAll() calls stop() on it afterwards.
  void end() {
    signalStop();
    m_connection->close();  // wakes a read that waits for the client
  }
  int64_t getPeerUID() const { return m_connection->getPeerUID(); }

 protected:
  void runImpl() override {
    serve();
    // The session is released only at the next connection: a client dropped
    // for a request not of ours must see its end now, not wait for an answer.
    m_connection->close();
  }

 private:
  void serve() {
    P<IInStream> in = m_connection->getInStream();
    P<IOutStream> out = m_connection->getOutStream();
    try {
      while (checkContinue()) {
        // A client that says nothing for the time-out is dropped, so no one
        // keeps a thread of the server for ever.
        if (!in->waitReadable(CTimeSpan::fromMillis(m_idleMillis))) {
          logDebug("IPC semaphore: dropping a silent client (uid " + toString(getPeerUID()) + ")");
          m_connection->close();
          return;
        }
        char op;
        // A client that leaves between requests ends the session quietly here; one that leaves
        // inside the argument makes getInt64() throw.
        if (in->readLax(&op, 1) != 1) return;
        // Read for every op, even those that ignore it, or its bytes would be taken for the next
        // op.
        int64_t arg = getInt64(*in);
        int64_t answer = 0;
        switch (op) {
          case 'i':
            m_value->incValue();
            // Stored before the answer goes out, so it is in place when that client's incValue()
            // returns.
            m_lastRaisingUID->store(getPeerUID());
            logInfo("IPC semaphore raised by uid " + toString(getPeerUID()) + " (pid " +
                    toString(m_connection->getPeerPID()) + ")");
            break;
          case 'g': answer = m_value->getValue(); break;
          case 'w': {
            // A negative argument asks for no limit, yet gets one slice like any longer wait, so
            // the thread regularly returns to checkContinue(). Zero only tries.
            const int64_t slice = arg < 0 ? kIPCSemaphoreWaitSliceMillis : std::min(arg, kIPCSemaphoreWaitSliceMillis);
            answer = m_value->waitAndDec(slice) ? 1 : 0;
            break;
          }
          default: return;  // not one of ours: drop the client
        }
        putInt64(*out, answer);
      }
    } catch (const CError& e) {
      logDebug("IPC semaphore client went away: " + e.getMessage());
    }
  }

  P<IConnection> m_connection;
  P<CSemaphore> m_value;
  int64_t m_idleMillis;
  std::atomic<int64_t>* m_lastRaisingUID;  // the server's, which outlives its sessions' work
};

}  // namespace

class CIPCSemaphoreServer::CHandler : public CBase, public CIPCServer::IConnectHandler {
 public:
  CHandler(CSemaphore* value, const CIPCSessionLimits& limits) : m_value(value), m_limits(limits) {}
  void onIPCConnect(IConnection* c) override {
    std::lock_guard lock(m_mutex);
    auto& v = m_sessions;
    // Finished sessions go before the count below, or closed connections would still use up their
    // user's share.
    v.erase(std::remove_if(v.begin(), v.end(), [](const P<CSemaphoreSession>& x) { return x->hasFinished(); }), v.end());
    const int64_t uid = c->getPeerUID();
    const auto held = std::count_if(v.begin(), v.end(), [&](const P<CSemaphoreSession>& x) { return x->getPeerUID() == uid; });
    // With a limit of 2, a user's third connection is closed. The server has already sent its
    // admitting byte by then, so the client meets an end of stream, not a refusal.
    if (held >= m_limits.maxConnectionsPerUID) {
      logWarning("IPC semaphore: uid " + toString(uid) + " holds " + toString(int64_t(held)) +
                 " connections already; closing another");
      c->close();
      return;
    }
    P<CSemaphoreSession> s(new CSemaphoreSession(c, m_value, m_limits.idleTimeoutMillis, &m_lastRaisingUID));
    s->start();
    v.push_back(s);
  }
  void stopAll() {
    std::vector<P<CSemaphoreSession>> sessions;
    {
      std::lock_guard lock(m_mutex);
      // Taken out under the lock but ended outside it. All are told to end before the first
      // stop(), so they wind down side by side.
      sessions.swap(m_sessions);
    }
    for (auto& s : sessions) s->end();
    for (auto& s : sessions) s->stop(true);
  }
  int64_t lastRaisingUID() const { return m_lastRaisingUID.load(); }

 private:
  P<CSemaphore> m_value;
  CIPCSessionLimits m_limits;
  std::atomic<int64_t> m_lastRaisingUID{-1};
  std::mutex m_mutex;
  std::vector<P<CSemaphoreSession>> m_sessions;
};

CIPCSemaphoreServer::CIPCSemaphoreServer(const CIPCAddress& address, int64_t initialValue,
                                         const CIPCSessionLimits& limits)
    : m_value(new CSemaphore(initialValue)), m_handler(new CHandler(m_value, limits)) {
  // Comes last: its thread may call the handler before this constructor returns, so the count and
  // the handler must exist.
  m_server = new CIPCServer(address, m_handler, false, ownAndLoggedOnUsers());
}

P<CAccessControl> CIPCSemaphoreServer::ownAndLoggedOnUsers() {
  P<CAccessControl> access(new CAccessControl());
  access->allowUID(int64_t(::geteuid()));
  access->grantFullAccess(CAccessControl::interactiveSID());
  return access;
}

CIPCSemaphoreServer::~CIPCSemaphoreServer() {
  // Accepting ends first; a client let in after stopAll() emptied the list would get a session
  // that nobody ends.
  m_server->stop();
  m_handler->stopAll();
}

int64_t CIPCSemaphoreServer::getLastRaisingUID() const { return m_handler->lastRaisingUID(); }

CIPCSemaphoreClient::CIPCSemaphoreClient(const CIPCAddress& address, int)
    : m_address(address), m_connection(new CIPCClientConnection(address)) {}

int64_t CIPCSemaphoreClient::request(char op, int64_t arg) {
  // Held from request to answer, so threads sharing this client cannot read each other's answers.
  std::lock_guard lock(m_mutex);
  // The server drops connections that stay silent; such a one shows its end.
  if (m_connection->getInStream()->isEndOfStream_NonBlocking()) m_connection = new CIPCClientConnection(m_address);
  P<IOutStream> out = m_connection->getOutStream();
  out->write(&op, 1);
  putInt64(*out, arg);
  return getInt64(*m_connection->getInStream());
}

void CIPCSemaphoreClient::incValue() { request('i', 0); }

bool CIPCSemaphoreClient::waitAndDec(int64_t timeoutMillis) {
  // The server waits a slice per request; longer waits take several.
  const CTime deadline = timeoutMillis < 0 ? CTime() : CTime::now() + CTimeSpan::fromMillis(timeoutMillis);
  for (;;) {
    int64_t slice = kIPCSemaphoreWaitSliceMillis;
    // With a slice of 1000 and a time-out of 2500, the requests ask for about 1000, 1000 and 500.
    // A time-out of 0 still sends one request, which does not wait.
    if (timeoutMillis >= 0) slice = std::clamp<int64_t>((deadline - CTime::now()).toMillis(), 0, slice);
    if (request('w', slice) != 0) return true;
    if (timeoutMillis >= 0 && CTime::now() >= deadline) return false;
  }
}

int64_t CIPCSemaphoreClient::getValue() { return request('g', 0); }

}  // namespace basq
