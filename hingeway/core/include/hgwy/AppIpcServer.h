#pragma once
// The per-user application IPC server: it keeps the API process single per
// user (and name suffix), lets a second start hand its request over to the
// running process, answers the quit request of ApiCore::quitRunningProcesses
// and queues the messages that the user interface polls.
//
// The endpoint is "client" + suffix + "-" + the user's name under the
// configuration's IPC application ID, in the user's own endpoint folder; the
// server admits only this process's user (a refusal is logged with the
// peer's uid and pid), so no one else can make the interface quit or show.
//
// Queued messages are the compact JSON texts of Ziza::UiMessage records:
// "startNormally" and "showUi" with the payload {"goTarget":...}, "exit"
// without one.

#include <list>
#include <string>

#include "basq/Base.h"
#include "basq/IPC.h"
#include "basq/Mutex.h"
#include "hgwy/Enums.h"

namespace hgwy {

class AppIpcServer : public basq::CBase {
 public:
  class MessageQueue : public basq::CBase {
   public:
    void push(std::string message);
    // The oldest message, or empty text.
    std::string pop();

   private:
    basq::CMutex m_mutex;
    std::list<std::string> m_messages;  // guarded by m_mutex, oldest first
  };

  explicit AppIpcServer(const basq::String& nameSuffix);
  ~AppIpcServer() override;

  // True when this process is now the user's running instance ("startNormally"
  // queued). False when another instance answered (it was told to show
  // itself) or the server could not be made; "exit" is then queued. Never
  // throws.
  bool start(const Ziza::UiGoTarget& goTarget);

  std::string popMessage() { return m_queue->pop(); }
  const basq::CIPCAddress& getAddress() const { return m_address; }

  // The address of the user's server for a suffix, as quitRunningProcesses
  // reaches it too.
  static basq::CIPCAddress makeAddress(const basq::String& nameSuffix);
  static std::string uiMessage(const char* type, const Ziza::UiGoTarget* goTarget = nullptr);

 private:
  class ConnectHandler;

  const basq::CIPCAddress m_address;
  basq::P<basq::CIPCServer> m_server;  // the owner's: set by start, stopped by the destructor
  const basq::P<MessageQueue> m_queue;
};

}  // namespace hgwy
