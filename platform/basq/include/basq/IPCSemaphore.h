#pragma once
// A semaphore other processes can reach at an IPC address: the server
// holds the value; clients raise it (and may read it or wait on it). The
// server admits processes of its own user and of the users logged on to the
// machine (CAccessControl::interactiveSID) and refuses the others; it
// bounds the connections of each uid, drops silent ones, and logs the uid
// of every raise.
//
// Requests are one op byte and an int64; answers one int64. A wait asks
// for at most kWaitSliceMillis; the client repeats it for longer waits.

#include "basq/IPC.h"
#include "basq/Semaphore.h"

namespace basq {

constexpr int64_t kIPCSemaphoreWaitSliceMillis = 1000;

class CIPCSemaphoreServer : public CBase, public virtual ISemaphore {
 public:
  CIPCSemaphoreServer(const CIPCAddress& address, int64_t initialValue,
                      const CIPCSessionLimits& limits = CIPCSessionLimits());
  // Who the server admits: its own user and the logged-on users.
  static P<CAccessControl> ownAndLoggedOnUsers();
  ~CIPCSemaphoreServer() override;

  void incValue() override { m_value->incValue(); }
  bool waitAndDec(int64_t timeoutMillis) override { return m_value->waitAndDec(timeoutMillis); }
  int64_t getValue() override { return m_value->getValue(); }
  const CIPCAddress& getAddress() const { return m_server->getAddress(); }
  // The uid of the client that raised the value last; -1 before any.
  int64_t getLastRaisingUID() const;

 private:
  class CHandler;
  P<CSemaphore> m_value;
  P<CHandler> m_handler;
  P<CIPCServer> m_server;
};

class CIPCSemaphoreClient : public CBase, public virtual ISemaphore {
 public:
  // Connects at once (a CIPCError when no server listens). accessMode has
  // no meaning on this platform.
  explicit CIPCSemaphoreClient(const CIPCAddress& address, int accessMode = 1);

  // Returns once the server has applied the change. A connection the
  // server dropped while it was idle is made again first.
  void incValue() override;
  bool waitAndDec(int64_t timeoutMillis) override;
  int64_t getValue() override;

 private:
  int64_t request(char op, int64_t arg);
  CIPCAddress m_address;
  std::mutex m_mutex;
  P<CIPCClientConnection> m_connection;
};

}  // namespace basq
