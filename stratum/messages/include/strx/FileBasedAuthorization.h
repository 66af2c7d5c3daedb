#pragma once
// A client proves it may write to a restore destination by creating a file
// there that the service names: challenge (200), the client's answer (201),
// the service's verdict (202), on the connection of the request.

#include "basq/FileSystem.h"
#include "basq/IPC.h"
#include "basq/URI.h"
#include "strx/EngineErrors.h"

namespace strx {

// The service refused the client's proof.
class CUnauthorizedError : public basq::CError {
 public:
  explicit CUnauthorizedError(const basq::String& message = basq::String(), const basq::CProps& props = basq::CProps())
      : basq::CError(message, "unauthorized", 1, props) {}
  BASQ_ERROR_CLONE(CUnauthorizedError)
};

class CFileBasedAuthorizationServer : public basq::CBase {
 public:
  CFileBasedAuthorizationServer(basq::IConnection* connection, basq::IFileSystem* fileSystem,
                                const basq::CURI& destination, int64_t timeoutMillis);
  // Throws CUnauthorizedError when the file was not made in time.
  void performAuthorization();
  // Answers the request with the error in place of the challenge.
  void abortAuthorization(const std::exception& error);

 private:
  basq::P<basq::IConnection> m_connection;
  basq::P<basq::IFileSystem> m_fileSystem;
  const basq::CURI m_destination;
  const int64_t m_timeoutMillis;
};

class CFileBasedAuthorizationClient : public basq::CBase {
 public:
  CFileBasedAuthorizationClient(basq::IConnection* connection, basq::IFileSystem* fileSystem, int64_t timeoutMillis);
  // An error answer is thrown as CServerError; a refusal as CUnauthorizedError.
  void answerAuthorizationChallenge();

 private:
  basq::P<basq::IConnection> m_connection;
  basq::P<basq::IFileSystem> m_fileSystem;
  const int64_t m_timeoutMillis;
};

}  // namespace strx
