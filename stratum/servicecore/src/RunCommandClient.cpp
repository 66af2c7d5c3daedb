#include "strx/RunCommandClient.h"

#include "strx/RunCommandChkDsk.h"

#include "basq/Log.h"
#include "basq/Thread.h"
#include "strx/EngineErrors.h"
#include "strx/ServiceMessages.h"

namespace strx {

using basq::P;
using basq::String;

CRunCommandClient::CRunCommandClient(const basq::CIPCAddress& address, IListener* listener, basq::IBase* kept)
    : m_listener(listener), m_kept(kept) {
  construct(P<basq::IConnection>(new basq::CIPCClientConnection(address)).get());
}

CRunCommandClient::CRunCommandClient(basq::IConnection* connection, IListener* listener, basq::IBase* kept)
    : m_listener(listener), m_kept(kept) {
  construct(connection);
}

void CRunCommandClient::construct(basq::IConnection* connection) {
  m_connection = connection;
  m_aborted = m_userAborted = m_finished = false;
  m_exitCode = -1;
  m_resultData = String();
  m_progress = -1.0;
}

P<CRunCommandClient> CRunCommandClient::createFromMessage(const CBackupMessage_RunCommandResponse& response,
                                                          IListener* listener, basq::IBase* kept) {
  if (response.getCommandType() == CBackupMessage_RunCommand::ChkDsk)
    return new CRunCommandChkDskClient(response.getControlServerAddress(), listener, kept);
  if (response.getCommandType() == CBackupMessage_RunCommand::Custom)
    return new CRunCommandClient(response.getControlServerAddress(), listener, kept);
  return nullptr;
}

void CRunCommandClient::sendIPCMessage(const CBackupMessage& message) {
  if (!m_connection) throw basq::CError("Unable to send response because connection is null.", String(), -1);
  basq::CDataOutStream out(*m_connection->getOutStream());
  CBackupMessage::writeMessage(out, message);
}

void CRunCommandClient::doAbort() {
  basq::logInfo("CRunCommandClient: sending abort message.");
  sendIPCMessage(CAbortMessage());
}

void CRunCommandClient::abort() {
  m_userAborted = true;
  doAbort();
}

void CRunCommandClient::onCommandProgress() {
  double progress = m_progress;
  if (m_listener && !m_listener->onProgress(progress)) {
    m_userAborted = true;
    doAbort();
  }
}

void CRunCommandClient::onCommandEnded(const CBackupMessage_RunCommandEnded& message) {
  if (m_listener) m_listener->onEnded(message.getAborted(), message.getExitCode());
}

bool CRunCommandClient::handleCommandQuestion(const CBackupMessage_RunCommandQuestion*) { return false; }

bool CRunCommandClient::onCommandError(const CBackupMessage_ErrorResponse* response) {
  if (response) m_error = response->getError().clone();
  return true;
}

void CRunCommandClient::handle(CBackupMessage& message) {
  switch (message.getType()) {
    case msgErrorResponse: {
      basq::logInfo("Command client received error response message. Throwing error.");
      auto* response = dynamic_cast<CBackupMessage_ErrorResponse*>(&message);
      if (!response) throw basq::CCastError("message type 100", "CBackupMessage_ErrorResponse");
      m_finished = m_aborted = true;
      m_exitCode = -1;
      m_resultData = response->getError().getProp(u"command.ResultData");
      basq::logWarning(response->getError(), "Received 'error' message.");
      if (onCommandError(response)) response->throwErrorAsServerError();
      m_error = nullptr;
      if (m_listener) m_listener->onEnded(m_aborted, m_exitCode);
      return;
    }
    case msgRunCommandStatus:
      m_progress = static_cast<CBackupMessage_RunCommandStatus&>(message).getProgress();
      onCommandProgress();
      return;
    case msgRunCommandEnded: {
      auto& ended = static_cast<CBackupMessage_RunCommandEnded&>(message);
      m_aborted = ended.getAborted();
      if (!m_aborted) m_progress = 1.0;
      m_exitCode = ended.getExitCode();
      m_resultData = ended.getResultData();
      onCommandEnded(ended);
      m_finished = true;
      basq::logInfo(String("Received 'run command ended' message (aborted: ") + (m_aborted ? "true" : "false") +
                    ", exitCode: " + basq::toString(m_exitCode) + ")");
      return;
    }
    case msgRunCommandQuestion: {
      auto& question = static_cast<CBackupMessage_RunCommandQuestion&>(message);
      if (!handleCommandQuestion(&question)) {
        doAbort();
        basq::logError("Unhandled question type: " + basq::toString(int(question.getQuestionType())));
      }
      return;
    }
    default:
      basq::logError("Unknown message received by command client. Type: " + basq::toString(message.getType()));
  }
}

void CRunCommandClient::work() {
  if (m_error) {
    m_finished = true;
    m_error->throwClone();
  }
  try {
    P<basq::IInStream> in = m_connection->getInStream();
    for (int read = 0;; ++read) {
      P<CBackupMessage> message = CBackupMessage::readAvailableMessage(*in);
      if (!message) {
        // 250 ms when nothing came, so an idle wait turns about every 300 ms.
        if (read == 0) basq::CThread::sleep(250);
        if (in->isEndOfStream_NonBlocking() && !m_finished) {
          basq::logError("Lost the connection to the background command process.");
          throw basq::CError("Lost the connection to the background command process.", String(), -1);
        }
        return;
      }
      handle(*message);
    }
  } catch (const basq::CError& e) {
    basq::logError(e, "Error in CRunCommandClient::work.");
    m_error = e.clone();
    m_finished = m_aborted = true;
    m_exitCode = -1;
    m_resultData = e.getMessage();
    throw;
  }
}

bool CRunCommandClient::waitFinished(int32_t timeoutMillis) {
  if (m_finished) return true;
  const basq::CTime deadline =
      timeoutMillis < 0 ? basq::CTime::invalid() : basq::CTime::now() + basq::CTimeSpan::fromMillis(timeoutMillis);
  work();
  while (!m_finished) {
    // Chosen: short enough that the end is seen soon, long enough not to spin.
    int64_t pause = 50;
    if (deadline.isValid()) {
      const int64_t left = (deadline - basq::CTime::now()).toMicros() / 1000;
      if (left <= 0) return false;
      pause = std::min<int64_t>(left, 50);
    }
    basq::CThread::sleep(pause);
    work();
  }
  return true;
}

}  // namespace strx
