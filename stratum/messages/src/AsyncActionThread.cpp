#include "strx/AsyncActionThread.h"

#include <random>

#include "basq/AccessControl.h"
#include "basq/Log.h"
#include "strx/AppConfig.h"
#include "strx/EngineErrors.h"
#include "strx/ServiceMessages.h"

namespace strx {

using basq::P;
using basq::String;

CAsyncActionThread::CAsyncActionThread(const String& threadName, const String& addressWord, bool starveProtected,
                                       int64_t admittedUID, bool wordIsName)
    : basq::CThread(threadName), m_name(threadName) {
  if (starveProtected)
    m_mutex = new basq::CMutexWithStarveProtection();
  else
    m_mutex = new basq::CMutex();
  m_address = basq::CIPCAddress(CAppConfig::get()->getIDForPaths(),
                                wordIsName ? addressWord : makeControlServerAddress(addressWord), true);
  P<basq::CAccessControl> access(new basq::CAccessControl());
  access->allowUID(admittedUID);
  m_handler = new CConnectionHandlerWrapper<CAsyncActionThread>(this);
  m_server = new basq::CIPCServer(m_address, m_handler.get(), false, access.get());
}

CAsyncActionThread::~CAsyncActionThread() {
  try {
    m_server->stop();
  } catch (const std::exception&) {
    basq::onExceptionInDestructorIgnored("strx::CAsyncActionThread");
  }
  stop(true);
}

String CAsyncActionThread::makeControlServerAddress(const String& word) {
  std::random_device device;
  const uint64_t r = (static_cast<uint64_t>(device()) << 32) | device();
  return (word.isEmpty() ? String("async_action") : word) + "_" + basq::toString(basq::CTime::now().toMicros()) + "_" +
         basq::toHexString(r);
}

void CAsyncActionThread::onIPCConnect(basq::IConnection* connection) {
  basq::CMutexLock lock(*m_mutex);
  if (m_connection) {
    basq::logWarning("Got second client connect in " + m_name + " thread. Closing existing connection.");
    m_connection->close();
  }
  m_connection = connection;
  m_connected.set();
}

bool CAsyncActionThread::waitForIPCConnection(int64_t timeoutMillis, int64_t stepMillis) {
  const basq::CTime end = basq::CTime::now() + basq::CTimeSpan::fromMillis(timeoutMillis);
  while (checkContinue()) {
    if (m_connected.wait(stepMillis)) return true;
    if (timeoutMillis >= 0 && basq::CTime::now() >= end) return false;
  }
  return false;
}

void CAsyncActionThread::handleAbort() {
  basq::logInfo("Received abort request");
  signalStop();
  if (m_answerAbort) sendIPCMessage(CBackupMessage_OKResponse());
}

void CAsyncActionThread::handleNextMessage(bool, bool stopOnTimeout) {
  while (checkContinue()) {
    P<basq::IInStream> in;
    {
      basq::CMutexLock lock(*m_mutex);
      if (m_connection) in = m_connection->getInStream();
    }
    if (!in) throw basq::CError("Unable to read a message because connection is null.", String(), -1);
    P<CBackupMessage> message;
    try {
      // Each read waits at most a second, so a stop or a time-out step comes at least that often.
      message = readMessageWithTimeoutStrict(*in, 1000);
    } catch (const CTimeoutError&) {
      if (stopOnTimeout) return;
      if (!doHandleMessage(nullptr)) return;
      continue;
    }
    if (message->getType() == msgAbort) {
      handleAbort();
      return;
    }
    if (!doHandleMessage(message.get())) return;
  }
}

bool CAsyncActionThread::handleNextMessageNonBlocking(int64_t minIntervalMillis) {
  const basq::CTime now = basq::CTime::now();
  if (minIntervalMillis > 0 && m_lastNonBlockingRead.isValid() &&
      (now - m_lastNonBlockingRead).toMicros() < minIntervalMillis * 1000)
    return false;
  m_lastNonBlockingRead = now;
  basq::CMutexLock lock(*m_mutex);
  if (!m_connection) return false;
  P<basq::IInStream> in = m_connection->getInStream();
  while (checkContinue()) {
    P<CBackupMessage> message = CBackupMessage::readAvailableMessage(*in);
    if (!message) break;
    if (message->getType() == msgAbort) {
      handleAbort();
      break;
    }
    if (!doHandleMessage(message.get())) break;
  }
  return false;
}

void CAsyncActionThread::sendIPCMessage(const CBackupMessage& message) {
  basq::CMutexLock lock(*m_mutex);
  if (!m_connection) throw basq::CError("Unable to send response because connection is null.", String(), -1);
  P<basq::IOutStream> out = m_connection->getOutStream();
  basq::CDataOutStream data(*out);
  CBackupMessage::writeMessage(data, message);
  out->flush();
}

bool CAsyncActionThread::isEndOfIPCInStream() {
  basq::CMutexLock lock(*m_mutex);
  return !m_connection || m_connection->getInStream()->isEndOfStream_NonBlocking();
}

void CAsyncActionThread::closeIPCConnection(bool throwErrors) {
  basq::CMutexLock lock(*m_mutex);
  if (!m_connection) return;
  try {
    m_connection->close();
  } catch (const basq::CError& e) {
    if (throwErrors) throw;
    basq::logError(e, "Error closing connection. Ignoring.");
  }
  m_connection = nullptr;
}

void CAsyncActionThread::waitUntilAllDataTransmittedAndCloseIPCConnection(bool throwErrors) {
  basq::CMutexLock lock(*m_mutex);
  // Writes go straight to the socket: nothing waits in a queue here.
  if (m_connection) m_connection->getOutStream()->flush();
  closeIPCConnection(throwErrors);
}

}  // namespace strx
