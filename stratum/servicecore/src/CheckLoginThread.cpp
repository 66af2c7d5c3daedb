#include "basq/FileSystemLogin.h"
#include "basq/Log.h"
#include "basq/NetworkAutoMounter.h"
#include "basq/URISelector.h"
#include "strx/BackupDaemonCore.h"
#include "strx/StorageMessages.h"

namespace strx {

using basq::P;
using basq::String;

P<CBackupMessage> CBackupDaemonCore::handleStartAsyncCheckLogin(const CBackupMessage_StartAsyncCheckLogin& message,
                                                                basq::IConnection* connection) {
  P<CAsyncCheckLoginThread> thread = newAsyncCheckLoginThread(
      WindowsPath(message.getNetPath()), message.getUserName(), message.getPassword(),
      connection ? connection->getPeerUID() : -1);
  thread->start();
  basq::logInfo("Initiated check login thread.");
  return new CBackupMessage_StartAsyncCheckLoginResponse(thread->getControlServerAddress());
}

P<CBackupDaemonCore::CAsyncCheckLoginThread> CBackupDaemonCore::newAsyncCheckLoginThread(WindowsPath netPath,
                                                                                         String userName,
                                                                                         String password,
                                                                                         int64_t requesterUID) {
  basq::CMutexLock lock(m_threadListMutex);
  basq::logInfo("Starting new async check login thread (netPath: '" + netPath.toString() + "', userName: '" +
                userName + "').");
  P<CAsyncCheckLoginThread> thread(new CAsyncCheckLoginThread(netPath, userName, password, requesterUID,
                                                              m_configuration->getTimings().checkLoginClientWait));
  garbageCollect();
  m_checkLoginThreads.add(thread);
  return thread;
}

CBackupDaemonCore::CAsyncCheckLoginThread::CAsyncCheckLoginThread(WindowsPath netPath, String userName, String password,
                                                                  int64_t requesterUID, basq::CTimeSpan clientWait)
    : CAsyncActionThread("strx.daemonCore.asyncCheckLogin", "checklogin", true, requesterUID),
      m_netPath(std::move(netPath)),
      m_userName(std::move(userName)),
      m_password(basq::TCryptBuffer<char>::fromString(password.toUTF8())),
      m_clientWait(clientWait) {}

void CBackupDaemonCore::CAsyncCheckLoginThread::checkLogin() {
  try {
    const basq::CURI uri(m_netPath, false);
    P<basq::CFileSystemLoginManager> logins(new basq::CFileSystemLoginManager());
    const std::string password(m_password.getData(), m_password.getUsed());
    logins->setLoginInfo(basq::CURISelector::fromURI(uri, false),
                         basq::CProps{{u"user", m_userName}, {u"password", String::fromUTF8(password)}});
    P<basq::IBase> mount = basq::CNetworkAutoMounter::get().mount(uri, logins.get());
    m_result = wirekit::winNetCheckLoginOK;
    basq::logInfo("Network login is OK.");
  } catch (const basq::CError& e) {
    if (e.getDomain() == basq::sysErrorDomain() && e.getCode() == 1219) {
      basq::logWarning(e, "Network credential conflict.");
      m_result = wirekit::winNetCheckLoginCredentialConflict;
    } else if (basq::CFileSystemError::getProblem(e.getProps()) == basq::CFileSystemError::loginExpired) {
      basq::logWarning(e, "Network login incorrect.");
      m_result = wirekit::winNetCheckLoginIncorrect;
    } else {
      basq::logWarning(e, "Network login check error");
      m_error = e.clone();
    }
  }
}

void CBackupDaemonCore::CAsyncCheckLoginThread::runImpl() {
  basq::logInfo("Check login thread started (user: '" + m_userName +
                "', passwordEmpty: " + (m_password.getUsed() == 0 ? "true" : "false") + ")");
  checkLogin();
  // Bounded: the thread holds the password until it ends.
  if (waitForIPCConnection(m_clientWait.toMicros() / 1000, 500)) {
    while (checkContinue()) {
      if (m_error) {
        try {
          sendIPCMessage(CBackupMessage_ErrorResponse(*m_error));
        } catch (const std::exception& e) {
          basq::logError(e, "Error sending error response.");
        }
        break;
      }
      // A time-out reaches the handler, which decides whether to go on.
      constexpr bool kUnusedFlag = true, kNoStopOnTimeout = false;
      handleNextMessage(kUnusedFlag, kNoStopOnTimeout);
    }
  } else {
    basq::logWarning("No client fetched the network login check's result. Ending the check.");
  }
  closeIPCConnection(false);
  basq::logInfo("Check login thread stopped.");
}

bool CBackupDaemonCore::CAsyncCheckLoginThread::doHandleMessage(CBackupMessage* message) {
  if (!message) {
    if (isEndOfIPCInStream()) signalStop();
    return false;
  }
  switch (message->getType()) {
    case msgAsyncCheckLoginWaitFinished:
      if (!dynamic_cast<CBackupMessage_AsyncCheckLoginWaitFinished*>(message))
        throw basq::CCastError("message type 212", "CBackupMessage_AsyncCheckLoginWaitFinished");
      sendIPCMessage(CBackupMessage_AsyncCheckLoginWaitResponse(true, m_result));
      return false;
    case msgAsyncCheckLoginWaitAndGetResult:
      basq::logInfo("Received waitandgetresult request");
      basq::logInfo("Check login result: " + wirekit::winNetCheckLoginResultToString(m_result));
      sendIPCMessage(CBackupMessage_AsyncCheckLoginWaitResponse(true, m_result));
      signalStop();
      return false;
    default:
      basq::logWarning("Backup daemon received unexpected message during check login (type: " +
                       basq::toString(message->getType()) + ")");
      return true;
  }
}

}  // namespace strx
