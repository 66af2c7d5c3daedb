#pragma once
// The client of a restore thread in the service: connected to the thread's
// own endpoint from construction on. It holds the connection; following
// the restore's progress over it belongs to the restore thread's protocol.

#include "basq/IPC.h"

namespace strx {

class CRestoreClient : public basq::CBase {
 public:
  // Connects at once; the base library's error when it cannot.
  explicit CRestoreClient(const basq::CIPCAddress& address) : m_connection(new basq::CIPCClientConnection(address)) {}
  basq::IConnection* getConnection() const { return m_connection.get(); }

 private:
  basq::P<basq::IConnection> m_connection;
};

}  // namespace strx
