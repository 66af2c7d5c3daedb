#pragma once
// A semaphore other processes can reach at an IPC address: the server
// holds the value; clients raise it (and may read it or wait on it).

#include "basq/IPC.h"
#include "basq/Semaphore.h"

namespace basq {

class CIPCSemaphoreServer : public CBase, public virtual ISemaphore {
 public:
  CIPCSemaphoreServer(const CIPCAddress& address, int64_t initialValue);
  ~CIPCSemaphoreServer() override;

  void incValue() override { m_value->incValue(); }
  bool waitAndDec(int64_t timeoutMillis) override { return m_value->waitAndDec(timeoutMillis); }
  int64_t getValue() override { return m_value->getValue(); }
  const CIPCAddress& getAddress() const { return m_server->getAddress(); }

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

  // Returns once the server has applied the change.
  void incValue() override;
  bool waitAndDec(int64_t timeoutMillis) override;
  int64_t getValue() override;

 private:
  int64_t request(char op, int64_t arg);
  std::mutex m_mutex;
  P<CIPCClientConnection> m_connection;
};

}  // namespace basq
