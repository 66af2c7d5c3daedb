#pragma once

#include "basq/IPC.h"

namespace strx {

// Forwards the IPC server's connect calls to an owner that is not itself
// a connect handler, without a reference back to it: the owner outlives
// the server (it stops the server before it goes).
template <class T>
class CConnectionHandlerWrapper : public basq::CBase, public virtual basq::CIPCServer::IConnectHandler {
 public:
  explicit CConnectionHandlerWrapper(T* owner /* not kept */) : m_owner(owner) {}
  void onIPCConnect(basq::IConnection* connection) override { m_owner->onIPCConnect(connection); }

 private:
  T* const m_owner;
};

}  // namespace strx
