#include "strx/FileBasedAuthorization.h"

#include <random>

#include "basq/Log.h"
#include "strx/ServiceMessages.h"

namespace strx {

using basq::P;

namespace {

void send(basq::IConnection& connection, const CBackupMessage& message) {
  P<basq::IOutStream> out = connection.getOutStream();
  basq::CDataOutStream data(*out);
  CBackupMessage::writeMessage(data, message);
  out->flush();
}

template <class M>
P<M> expect(P<CBackupMessage> message, const char* expected) {
  P<M> typed = dynamic_cast<M*>(message.get());
  if (!typed) throw basq::CCastError("message type " + basq::toString(message->getType()), expected);
  return typed;
}

}  // namespace

CFileBasedAuthorizationServer::CFileBasedAuthorizationServer(basq::IConnection* connection,
                                                             basq::IFileSystem* fileSystem,
                                                             const basq::CURI& destination, int64_t timeoutMillis)
    : m_connection(connection), m_fileSystem(fileSystem), m_destination(destination), m_timeoutMillis(timeoutMillis) {}

void CFileBasedAuthorizationServer::performAuthorization() {
  // A name nobody has made yet; the service itself must not make it, or
  // every client would pass.
  basq::CURI file;
  std::random_device random;
  do {
    const uint64_t r = (static_cast<uint64_t>(random()) << 32) | random();
    file = m_destination << (u".strx-authorization-" + basq::toHexString(r));
  } while (m_fileSystem->pathExists(file));
  send(*m_connection, CBackupMessage_AuthorizationChallenge(file));
  P<basq::IInStream> in = m_connection->getInStream();
  expect<CBackupMessage_AuthorizationChallengeResponse>(readMessageWithTimeoutStrict(*in, m_timeoutMillis),
                                                        "CBackupMessage_AuthorizationChallengeResponse");
  const bool made = m_fileSystem->fileExists(file);
  if (made) m_fileSystem->deleteFile(file, true);
  send(*m_connection, CBackupMessage_AuthorizationResult(made));
  if (!made) {
    basq::CProps props;
    props.set("uri", m_destination.toString(true));
    throw CUnauthorizedError("The client did not prove that it may write to the restore destination.", props);
  }
}

void CFileBasedAuthorizationServer::abortAuthorization(const std::exception& error) {
  send(*m_connection, CBackupMessage_CompleteErrorResponse(error));
}

CFileBasedAuthorizationClient::CFileBasedAuthorizationClient(basq::IConnection* connection,
                                                             basq::IFileSystem* fileSystem, int64_t timeoutMillis)
    : m_connection(connection), m_fileSystem(fileSystem), m_timeoutMillis(timeoutMillis) {}

void CFileBasedAuthorizationClient::answerAuthorizationChallenge() {
  P<basq::IInStream> in = m_connection->getInStream();
  P<CBackupMessage> first = readMessageWithTimeoutStrict(*in, m_timeoutMillis);
  if (auto* error = dynamic_cast<CBackupMessage_ErrorResponse*>(first.get())) {
    const basq::CError& e = error->getError();
    throw CServerError(e.getMessage(), e.getDomain(), e.getCode(), e.getProps(), e.getCause().get());
  }
  P<CBackupMessage_AuthorizationChallenge> challenge =
      expect<CBackupMessage_AuthorizationChallenge>(first, "CBackupMessage_AuthorizationChallenge");
  m_fileSystem->createStream(challenge->getFileURI(), basq::IIOStream::accessWrite,
                             basq::TFlags<basq::IIOStream::Flags>(basq::IIOStream::flagCreate))
      ->close();
  send(*m_connection, CBackupMessage_AuthorizationChallengeResponse());
  P<CBackupMessage_AuthorizationResult> result = expect<CBackupMessage_AuthorizationResult>(
      readMessageWithTimeoutStrict(*in, m_timeoutMillis), "CBackupMessage_AuthorizationResult");
  if (!result->getAuthorized()) throw CUnauthorizedError();
}

}  // namespace strx
