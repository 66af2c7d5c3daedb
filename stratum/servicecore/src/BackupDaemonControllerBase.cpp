#include "strx/BackupDaemonControllerBase.h"

#include <wx/xml/xml.h>

#include <cerrno>

#include "basq/Files.h"
#include "basq/Log.h"
#include "paneli/XMLUtils.h"
#include "strx/BackupObjectsXMLSerializer.h"
#include "strx/PlanInterfaces.h"
#include "strx/EngineErrors.h"
#include "strx/FileBasedAuthorization.h"
#include "strx/RestoreClient.h"
#include "strx/ServiceMessages.h"
#include "strx/StorageMessages.h"

namespace strx {

using basq::P;
using basq::String;

namespace {

// The platform reports a failing socket as a system error where Windows
// pipes give CIOError: both mean the connection failed.
bool isConnectionFailure(const basq::CError& e) {
  return dynamic_cast<const basq::CIOError*>(&e) != nullptr || e.getDomain() == basq::sysErrorDomain() ||
         e.getDomain() == basq::CIPCError::errorCodeDomain();
}

basq::CIOError lostConnection(const char* text) {
  return basq::CIOError(basq::CIOError::unexpectedEndOfData, text);
}

// Waits without limit; null when the stream ended before a message began.
P<CBackupMessage> readAnswer(basq::IInStream& stream) {
  if (stream.isEndOfStream()) return nullptr;
  return CBackupMessage::readAvailableMessage(stream);
}

[[noreturn]] void throwServerError(const CBackupMessage& answer) {
  static_cast<const CBackupMessage_ErrorResponse&>(answer).throwErrorAsServerError();
}

}  // namespace

CBackupDaemonConnectionError::CBackupDaemonConnectionError(const basq::CError* cause)
    : basq::CError("Error connecting to backup service", "basqbck", 21, basq::CProps(), cause) {}

CStartBackupError::CStartBackupError(BackupActivateResult result, const basq::CProps& props, const basq::CError* cause)
    : basq::CError(getTextFromCode(result), errorCodeDomain(), static_cast<int64_t>(result), props, cause) {}

String CStartBackupError::getTextFromCode(BackupActivateResult result) {
  return "Backup activation error: " + CBackupStarter::activateResultToString(result);
}

CBackupDaemonControllerBase::CBackupDaemonControllerBase(const CConfiguration* configuration)
    : m_configuration(configuration) {}

CBackupDaemonControllerBase::~CBackupDaemonControllerBase() {
  m_stealthDisableConnection = nullptr;
  m_pauseConnection = nullptr;
  m_configuration = nullptr;
}

bool CBackupDaemonControllerBase::handleNewDaemonConnectionError(const basq::CError&, int) { return false; }

P<basq::IConnection> CBackupDaemonControllerBase::newConnection() {
  for (int attempt = 0;; ++attempt) {
    try {
      return new basq::CIPCClientConnection(m_configuration->getDaemonIPCAddress());
    } catch (const basq::CError& e) {
      if (!handleNewDaemonConnectionError(e, attempt)) throw CBackupDaemonConnectionError(&e);
    }
  }
}

P<basq::IConnection> CBackupDaemonControllerBase::open(std::unique_ptr<basq::CDataOutStream>& out) {
  P<basq::IConnection> connection = newConnection();
  out = std::make_unique<basq::CDataOutStream>(*connection->getOutStream());
  return connection;
}

P<basq::IConnection> CBackupDaemonControllerBase::open(std::unique_ptr<basq::CDataOutStream>& out, std::unique_ptr<basq::CDataInStream>& in) {
  P<basq::IConnection> connection = open(out);
  in = std::make_unique<basq::CDataInStream>(*connection->getInStream());
  return connection;
}

P<CBackupMessage> CBackupDaemonControllerBase::sendMessageReceiveResponse(const CBackupMessage& message) {
  std::unique_ptr<basq::CDataOutStream> out;
  std::unique_ptr<basq::CDataInStream> in;
  P<basq::IConnection> connection = open(out, in);
  P<CBackupMessage> answer;
  try {
    CBackupMessage::writeMessage(*out, message);
  } catch (const basq::CError& e) {
    if (!isConnectionFailure(e)) throw;
    throw CBackupDaemonConnectionError(&e);
  }
  try {
    answer = readAnswer(*connection->getInStream());
    if (!answer) throw lostConnection("Connection to service lost while waiting for message response");
  } catch (const basq::CError& e) {
    if (!isConnectionFailure(e)) throw;
    throw CBackupDaemonConnectionError(&e);
  }
  if (answer->getType() == msgErrorResponse) throwServerError(*answer);
  return answer;
}

void CBackupDaemonControllerBase::sendMessageExpectOKResponse(const CBackupMessage& message) {
  P<CBackupMessage> answer = sendMessageReceiveResponse(message);
  if (answer->getType() != msgOKResponse)
    throw basq::CError("Unexpected response message type: " + basq::toString(answer->getType()), String(), -1);
}

template <class M>
P<M> CBackupDaemonControllerBase::sendMessageReceive(const CBackupMessage& message, const char* expected) {
  P<CBackupMessage> answer = sendMessageReceiveResponse(message);
  P<M> typed(dynamic_cast<M*>(answer.get()));
  if (!typed) throw basq::CCastError("message type " + basq::toString(answer->getType()), expected);
  return typed;
}

void CBackupDaemonControllerBase::reloadAllPlans() {
  sendMessageExpectOKResponse(
      CReloadPlansMessage(String(), CReloadPlansMessage::kFullReload, CReloadPlansMessage::kNoShutdown));
}

void CBackupDaemonControllerBase::reloadPlan(const String& planID) {
  sendMessageExpectOKResponse(
      CReloadPlansMessage(planID, CReloadPlansMessage::kFullReload, CReloadPlansMessage::kNoShutdown));
}

void CBackupDaemonControllerBase::updatePlan(const String& planID, bool shutdownAfterBackup) {
  sendMessageExpectOKResponse(CReloadPlansMessage(planID, CReloadPlansMessage::kOnlyUpdatePlan, shutdownAfterBackup));
}

bool CBackupDaemonControllerBase::isBackupPlanActivated(const String& planID) {
  return sendMessageReceive<CBackupMessage_GetBackupPlanStatusResponse>(
             CBackupMessage_GetBackupPlanStatus(planID), "CBackupMessage_GetBackupPlanStatusResponse")
      ->getPlanFound();
}

bool CBackupDaemonControllerBase::shouldStart(const String& planID, basq::CTime refTime) {
  return sendMessageReceiveResponse(CBackupMessage_ShouldStartBackup(planID, refTime))->getType() == msgOKResponse;
}

void CBackupDaemonControllerBase::startBackup(const String& planID) {
  P<CStartBackupResponse> answer =
      sendMessageReceive<CStartBackupResponse>(CStartBackupMessage(planID), "CStartBackupResponse");
  if (answer->getResult() != ActivateOk)
    throw CStartBackupError(static_cast<BackupActivateResult>(answer->getResult()), basq::CProps(),
                            answer->getError().get());
}

void CBackupDaemonControllerBase::startBackupsAndShutDown(const basq::TArray<String>& planIDs) {
  sendMessageExpectOKResponse(CBackupMessage_StartBatchModeBackups(planIDs, true));
}

const basq::TArray<String> CBackupDaemonControllerBase::getPendingBatchModeBackups(bool& shutdownAfterAll) {
  shutdownAfterAll = false;
  if (!isDaemonOk()) return basq::TArray<String>();
  P<CBackupMessage_StartBatchModeBackups> answer = sendMessageReceive<CBackupMessage_StartBatchModeBackups>(
      CBackupMessage_GetBatchModeStatus(), "CBackupMessage_StartBatchModeBackups");
  shutdownAfterAll = answer->doShutdownAfterAll();
  return answer->getPlanIDs();
}

void CBackupDaemonControllerBase::abortBackup(const String& planID) {
  sendMessageExpectOKResponse(CBackupMessage_AbortBackup(planID));
}

void CBackupDaemonControllerBase::abortShutDownBackup() {
  sendMessageExpectOKResponse(CBackupMessage_AbortBackup(String(backupAndShutDownTaskID())));
}

void CBackupDaemonControllerBase::stopBackupIfNecessary() {
  sendMessageExpectOKResponse(CBackupMessage_StopBackupIfNecessary());
}

basq::PC<CStorageSystemInfo> CBackupDaemonControllerBase::queryStorageSystemInfo() {
  return sendMessageReceive<CBackupMessage_QueryStorageSystemInfoResponse>(
             CBackupMessage_QueryStorageSystemInfo(), "CBackupMessage_QueryStorageSystemInfoResponse")
      ->getStorageSystemInfo();
}

void CBackupDaemonControllerBase::pause() {
  P<basq::IConnection> held(new basq::CIPCClientConnection(m_configuration->getPauseDaemonIPCAddress()));
  m_pauseConnection = held;
}

void CBackupDaemonControllerBase::unpause() { m_pauseConnection = nullptr; }

void CBackupDaemonControllerBase::disableStealth() {
  P<basq::IConnection> held(new basq::CIPCClientConnection(m_configuration->getDaemonDisableStealthIPCAddress()));
  m_stealthDisableConnection = held;
}

void CBackupDaemonControllerBase::reenableStealth() { m_stealthDisableConnection = nullptr; }

P<CRestoreClient> CBackupDaemonControllerBase::restoreBackup(IBackupLocation* location, const WindowsPath& controlFolder,
                                                             basq::IFileSystem* fileSystem, const basq::CURI& destination,
                                                             const basq::CProps& destinationLoginInfo,
                                                             CBackupItem* selectionBaseItem, bool restorePermissions,
                                                             basq::CTime ignoreStartTime) {
  std::unique_ptr<basq::CDataOutStream> out;
  std::unique_ptr<basq::CDataInStream> in;
  P<basq::IConnection> connection = open(out, in);
  // The service must find it empty, and the client makes its challenge
  // file there.
  fileSystem->ensureFolderExists(destination, 511);
  CBackupMessage_Restore request;
  wxXmlDocument doc;
  doc.SetRoot(CBackupObjectsXMLSerializer::createXMLNodeFromLocation(location));
  request.setLocationXML(paneli::saveXMLDocumentToString(doc));
  request.setControlFolder(controlFolder.toString());
  request.setDestinationFolderURI(destination);
  request.setDestinationLoginInfo(destinationLoginInfo);
  request.setSelectionBaseItem(selectionBaseItem);
  request.setRestorePermissions(restorePermissions);
  request.setIgnoreStartTime(ignoreStartTime);
  try {
    CBackupMessage::writeMessage(*out, request);
  } catch (const basq::CError& e) {
    if (!isConnectionFailure(e)) throw;
    throw CBackupDaemonConnectionError(&e);
  }
  // The service gives the authorization 30 s; the answer after it gets as long.
  P<CFileBasedAuthorizationClient> authorization(new CFileBasedAuthorizationClient(connection.get(), fileSystem, 30000));
  authorization->answerAuthorizationChallenge();
  P<CBackupMessage> answer;
  try {
    answer = readMessageWithTimeoutStrict(*connection->getInStream(), 30000);
  } catch (const CTimeoutError&) {
    throw;
  } catch (const basq::CError& e) {
    if (!isConnectionFailure(e)) throw;
    throw CBackupDaemonConnectionError(&e);
  }
  if (answer->getType() == msgErrorResponse) throwServerError(*answer);
  auto* response = dynamic_cast<CBackupMessage_RestoreResponse*>(answer.get());
  if (!response) throw basq::CCastError("message type " + basq::toString(answer->getType()), "CBackupMessage_RestoreResponse");
  return new CRestoreClient(response->getRestoreServerAddress());
}

P<CBackupDaemonAsyncCheckLogin> CBackupDaemonControllerBase::startAsyncCheckLogin(WindowsPath netPath, String userName,
                                                                                 String password) {
  P<CBackupMessage_StartAsyncCheckLoginResponse> answer = sendMessageReceive<CBackupMessage_StartAsyncCheckLoginResponse>(
      CBackupMessage_StartAsyncCheckLogin(netPath, userName, password), "CBackupMessage_StartAsyncCheckLoginResponse");
  return new CBackupDaemonAsyncCheckLogin(answer->getServerAddress());
}

CBackupDaemonControllerBase::WindowsPath CBackupDaemonControllerBase::getActiveBackupPlanPath(const String& planID) {
  const WindowsPath folder = m_configuration->getBackupPlansFolder();
  basq::ensureFolderExists(folder, 511);
  return folder << ("backupplan-" + planID + ".xml");
}

CBackupDaemonControllerBase::WindowsPath CBackupDaemonControllerBase::getActiveBackupPlanPath(const IBackupPlanBase* plan) {
  return getActiveBackupPlanPath(plan->getID());
}

CBackupDaemonAsyncCheckLogin::CBackupDaemonAsyncCheckLogin(const basq::CIPCAddress& address)
    : m_connection(new basq::CIPCClientConnection(address)) {}

CBackupDaemonAsyncCheckLogin::~CBackupDaemonAsyncCheckLogin() = default;

P<CBackupMessage> CBackupDaemonAsyncCheckLogin::sendMessageReceiveResponse(const CBackupMessage& message) {
  basq::CDataOutStream out(*m_connection->getOutStream());
  P<CBackupMessage> answer;
  try {
    CBackupMessage::writeMessage(out, message);
  } catch (const basq::CError& e) {
    // A check that failed sends its error unasked and closes: when that came
    // before the request, the error waits to be read although the request
    // could not go.
    if (e.getDomain() != basq::sysErrorDomain() || (e.getCode() != EPIPE && e.getCode() != ECONNRESET)) throw;
    answer = readAnswer(*m_connection->getInStream());
    if (!answer) throw;
  }
  if (!answer) answer = readAnswer(*m_connection->getInStream());
  if (!answer) throw lostConnection("Service connection lost during async network login check.");
  if (answer->getType() == msgErrorResponse) throwServerError(*answer);
  return answer;
}

namespace {
P<CBackupMessage_AsyncCheckLoginWaitResponse> asWaitResponse(const P<CBackupMessage>& answer) {
  P<CBackupMessage_AsyncCheckLoginWaitResponse> typed(dynamic_cast<CBackupMessage_AsyncCheckLoginWaitResponse*>(answer.get()));
  if (!typed)
    throw basq::CCastError("message type " + basq::toString(answer->getType()), "CBackupMessage_AsyncCheckLoginWaitResponse");
  return typed;
}
}  // namespace

bool CBackupDaemonAsyncCheckLogin::waitFinished(int timeout) {
  return asWaitResponse(sendMessageReceiveResponse(CBackupMessage_AsyncCheckLoginWaitFinished(timeout)))->getWaitDone();
}

wirekit::WinNetCheckLoginResult CBackupDaemonAsyncCheckLogin::waitAndReturnResult() {
  return asWaitResponse(sendMessageReceiveResponse(CBackupMessage_AsyncCheckLoginWaitAndGetResult()))->getCheckResult();
}

void CBackupDaemonAsyncCheckLogin::cancel() {
  try {
    sendMessageReceiveResponse(CAbortMessage());
  } catch (const basq::CIOError& e) {
    if (e.getCode() != basq::CIOError::unexpectedEndOfData) throw;
  }
}

}  // namespace strx
