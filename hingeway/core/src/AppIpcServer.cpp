/*
 * Keeps the application to one instance per user and passes messages from other processes to the
 * UI. start first looks for a running instance and asks it to show itself; failing that, it opens
 * a server at the same address. Whatever happens, start leaves a JSON message in the queue that
 * tells the UI to begin or to exit. Later requests reach ConnectHandler, which puts its messages
 * into the same queue, so the queue is guarded by a mutex.
 */
#include "hgwy/AppIpcServer.h"

#include <unistd.h>

#include "basq/AccessControl.h"
#include "basq/Log.h"
#include "basq/Process.h"
#include "basq/SystemAccountManager.h"
#include "hgwy/InterfaceRecords.h"
#include "hgwy/JsonText.h"
#include "strx/AppConfig.h"
#include "strx/ClientAppMessages.h"
#include "strx/ServiceMessages.h"

namespace hgwy {

using basq::P;
using basq::String;

namespace {

// Flushes after the message, so that it leaves before the caller drops the connection or waits for
// an answer.
void send(basq::IConnection& connection, const strx::CBackupMessage& message) {
  P<basq::IOutStream> stream = connection.getOutStream();
  basq::CDataOutStream out(*stream);
  strx::CBackupMessage::writeMessage(out, message);
  stream->flush();
}

}  // namespace

void AppIpcServer::MessageQueue::push(std::string message) {
  basq::CMutexLock lock(m_mutex);
  m_messages.push_back(std::move(message));
}

std::string AppIpcServer::MessageQueue::pop() {
  basq::CMutexLock lock(m_mutex);
  // An empty text stands for "nothing queued". It cannot be mistaken for a message, since
  // uiMessage returns a JSON object.
  if (m_messages.empty()) return std::string();
  std::string first = std::move(m_messages.front());
  m_messages.pop_front();
  return first;
}

class AppIpcServer::ConnectHandler : public basq::CBase, public basq::CIPCServer::IConnectHandler {
 public:
  explicit ConnectHandler(MessageQueue* queue) : m_queue(queue) {}

  // Exceptions end here: a broken or silent connection costs one log entry and does not reach the
  // server. Message types other than the two below are ignored.
  void onIPCConnect(basq::IConnection* connection) override {
    try {
      P<basq::IInStream> in = connection->getInStream();
      // 30 s for the message: a silent client cannot hold its thread.
      P<strx::CBackupMessage> message = strx::readMessageWithTimeoutStrict(*in, 30000);
      if (message->getType() == strx::msgQuitClientApp) {
        // The answer goes out before "exit" is queued. The other way round, the UI could end this
        // process before the caller had the ID it waits on. If sending fails, no exit is queued.
        send(*connection, strx::CBackupMessage_QuitClientAppResponse(basq::CProcess::getCurrentID()));
        m_queue->push(uiMessage("exit"));
      } else if (auto* show = dynamic_cast<strx::CBackupMessage_ShowClientApp*>(message.get())) {
        const Ziza::UiGoTarget target = show->getGoToWizard() == strx::CBackupMessage_ShowClientApp::goToBackupAndShutdown
                                            ? Ziza::UiGoTarget::BackupAndShutdown()
                                            : Ziza::UiGoTarget::Normal();
        m_queue->push(uiMessage("showUi", &target));
      }
    } catch (const std::exception& e) {
      basq::logInfo("Application IPC connection ended: " + String(e.what()));
    }
  }

 private:
  // Held as a counted reference, so the queue lives at least as long as the handler that pushes to
  // it.
  const P<MessageQueue> m_queue;
};

AppIpcServer::AppIpcServer(const String& nameSuffix) : m_address(makeAddress(nameSuffix)), m_queue(new MessageQueue()) {}

AppIpcServer::~AppIpcServer() {
  if (m_server) {
    try {
      m_server->stop();
    } catch (const std::exception&) {
      basq::onExceptionInDestructorIgnored("hgwy::AppIpcServer");
    }
  }
}

// Server and clients both build the address here, so they meet only with the same suffix. Suffix
// "2" and user "ann" give "client2-ann".
basq::CIPCAddress AppIpcServer::makeAddress(const String& nameSuffix) {
  // The user's own endpoint folder: other users can neither reach the
  // server nor squat its name, and a user can run it beside a service that
  // owns the shared endpoint folder of the application ID.
  return basq::CIPCAddress(strx::CAppConfig::get()->getIPCAppID(),
                           "client" + nameSuffix + "-" + basq::CSystemAccountManager::get().getProcessUserName(),
                           false);
}

std::string AppIpcServer::uiMessage(const char* type, const Ziza::UiGoTarget* goTarget) {
  Ziza::UiMessage message;
  Ziza::UiMessageType messageType;
  messageType.setValue(type);
  message.setMessageType(messageType);
  if (goTarget) {
    Ziza::UiShowPayload payload;
    payload.setGoTarget(*goTarget);
    // The payload is JSON text inside a JSON member, so the receiver has to parse it a second
    // time. Without a target, as for "exit", the member is not set.
    message.setPayloadJson(Ziza::toJsonText(payload.toJson()));
  }
  return Ziza::toJsonText(message.toJson());
}

// True means that this instance owns the server. False means either that a running instance took
// over or that no server could be created; in both cases "exit" is queued.
bool AppIpcServer::start(const Ziza::UiGoTarget& goTarget) {
  try {
    // An error while reaching the running instance is only logged. start then goes on as if there
    // were none and tries to create the server.
    if (P<basq::CIPCClientConnection> running = basq::CIPCClientConnection::connectIfServerAvailable(m_address)) {
      send(*running, strx::CBackupMessage_ShowClientApp(goTarget.EqualTo(Ziza::UiGoTarget::BackupAndShutdown())
                                                            ? strx::CBackupMessage_ShowClientApp::goToBackupAndShutdown
                                                            : strx::CBackupMessage_ShowClientApp::goToNormal));
      m_queue->push(uiMessage("exit"));
      return false;
    }
  } catch (const std::exception& e) {
    basq::logInfo("No running instance could be told to show itself: " + String(e.what()));
  }
  try {
    P<basq::CAccessControl> ownUserOnly(new basq::CAccessControl());
    // The effective user is the only one entered in the access list.
    ownUserOnly->allowUID(static_cast<int64_t>(::geteuid()));
    P<ConnectHandler> handler(new ConnectHandler(m_queue.get()));
    m_server = new basq::CIPCServer(m_address, handler.get(), false, ownUserOnly.get());
  } catch (const std::exception& e) {
    basq::logError("Error creating the application IPC server: " + String(e.what()));
    m_queue->push(uiMessage("exit"));
    return false;
  }
  // The caller's target goes to this instance's own UI, just as it would have been sent to a
  // running one.
  m_queue->push(uiMessage("startNormally", &goTarget));
  return true;
}

}  // namespace hgwy
