#include "strx/RestoreClient.h"

#include <typeinfo>

#include "basq/Log.h"
#include "basq/Stream.h"
#include "basq/Thread.h"
#include "strx/ServiceMessages.h"

namespace strx {

using basq::P;
using basq::String;

namespace {

template <class M>
M& castMessage(CBackupMessage& message) {
  M* typed = dynamic_cast<M*>(&message);
  if (!typed) throw basq::CCastError(String(typeid(message).name()), String(typeid(M).name()));
  return *typed;
}

}  // namespace

CRestoreClient::CRestoreClient(const basq::CIPCAddress& address) : m_connection(new basq::CIPCClientConnection(address)) {}

CRestoreClient::CRestoreClient(basq::IConnection* connection) : m_connection(connection) {}

void CRestoreClient::work() {
  if (m_error) m_error->throwClone();
  try {
    readMessages();
  } catch (const basq::CError& e) {
    basq::logError(e, "Error in CRestoreClient::work.");
    m_error = e.clone();
    throw;
  }
}

void CRestoreClient::readMessages() {
  P<basq::IInStream> stream = m_connection->getInStream();
  for (int reads = 0;; ++reads) {
    P<CBackupMessage> message = CBackupMessage::readAvailableMessage(*stream);
    if (!message) {
      // 250 ms when nothing came, as the restore client polls: idle, not busy.
      if (reads == 0) basq::CThread::sleep(250);
      if (stream->isEndOfStream_NonBlocking() && !m_finished) {
        basq::logError("Connection to restore process was lost unexpectedly.");
        throw basq::CError("Connection to restore process lost unexpectedly.", String(), -1);
      }
      return;
    }
    switch (message->getType()) {
      case msgErrorResponse:
        basq::logInfo("Restore client received error response message. Throwing error.");
        castMessage<CBackupMessage_ErrorResponse>(*message).throwErrorAsServerError();
      case msgRestoreStatus: {
        auto& status = castMessage<CBackupMessage_RestoreStatus>(*message);
        m_progress = status.getProgress();
        m_stateInfo = status.getStateInfo();
        break;
      }
      case msgRestoreEnded: {
        auto& ended = castMessage<CBackupMessage_RestoreEnded>(*message);
        m_aborted = ended.getAborted();
        m_errorCount = ended.getErrorCount();
        m_finished = true;
        basq::logInfo(String("Received 'restore ended' message (aborted: ") + (m_aborted ? "true" : "false") +
                      ", errors: " + basq::toString(m_errorCount) + ")");
        break;
      }
      default:
        basq::logError("Unknown message received by restore client. Type: " + basq::toString(message->getType()));
        break;
    }
  }
}

void CRestoreClient::abort() {
  basq::logInfo("CRestoreClient: sending abort message.");
  try {
    P<basq::IOutStream> out = m_connection->getOutStream();
    basq::CDataOutStream data(*out);
    CBackupMessage::writeMessage(data, CAbortMessage());
    out->flush();
  } catch (const basq::CError& e) {
    // A restore that has ended has nothing left to abort.
    if (!m_finished) throw;
    basq::logInfo("CRestoreClient: restore already ended; abort not delivered.");
  }
}

}  // namespace strx
