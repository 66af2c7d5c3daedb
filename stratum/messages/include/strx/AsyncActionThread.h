#pragma once
// Work a client follows over time runs on an action thread with an IPC
// endpoint of its own (a unique name under the product's ID for paths).
// One client per thread: a second connection replaces the first. Only the
// user whose request made the thread may connect; others are refused and
// logged with their uid and pid.

#include <memory>

#include "basq/IPC.h"
#include "basq/Mutex.h"
#include "basq/Signal.h"
#include "basq/Thread.h"
#include "strx/BackupMessage.h"
#include "strx/ConnectionHandlerWrapper.h"

namespace strx {

class CAsyncActionThread : public basq::CThread {
 public:
  // addressWord names the endpoint (with the time and a random number, or
  // as it is when wordIsName: a client may have chosen it before the
  // thread exists); starveProtected picks the thread's mutex kind.
  CAsyncActionThread(const basq::String& threadName, const basq::String& addressWord, bool starveProtected,
                     int64_t admittedUID, bool wordIsName = false);
  ~CAsyncActionThread() override;

  // "async_action" for an empty word.
  static basq::String makeControlServerAddress(const basq::String& word);
  const basq::CIPCAddress& getControlServerAddress() const { return m_address; }

  // On the endpoint's accept thread.
  void onIPCConnect(basq::IConnection* connection);

 protected:
  // A negative time-out waits until a client comes or the thread is told
  // to stop.
  bool waitForIPCConnection(int64_t timeoutMillis, int64_t stepMillis);
  // Reads messages, each waiting up to a second; a time-out with
  // stopOnTimeout false reaches doHandleMessage as null. Returns after an
  // abort, or when doHandleMessage answers false.
  void handleNextMessage(bool unused, bool stopOnTimeout);
  // Reads what is waiting, at most every minIntervalMillis; always false.
  bool handleNextMessageNonBlocking(int64_t minIntervalMillis);
  // True: go on reading.
  virtual bool doHandleMessage(CBackupMessage* message) = 0;
  void sendIPCMessage(const CBackupMessage& message);
  bool isEndOfIPCInStream();
  void closeIPCConnection(bool throwErrors);
  void waitUntilAllDataTransmittedAndCloseIPCConnection(bool throwErrors);
  void setAnswerAbortWithOK(bool answer) { m_answerAbort = answer; }
  // The thread's mutex (plain or starvation-protected).
  basq::IMutex& mutex() { return *m_mutex; }

 private:
  void handleAbort();

  const basq::String m_name;
  basq::P<basq::IMutex> m_mutex;
  basq::CSignal m_connected;
  basq::P<basq::IConnection> m_connection;  // guarded by m_mutex
  bool m_answerAbort = true;
  basq::CTime m_lastNonBlockingRead;
  basq::CIPCAddress m_address;
  basq::P<CConnectionHandlerWrapper<CAsyncActionThread>> m_handler;
  basq::P<basq::CIPCServer> m_server;
};

}  // namespace strx
