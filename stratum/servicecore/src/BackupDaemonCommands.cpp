// The control connections, the command handlers, plan loading and restore
// requests of the service core.
#include <pwd.h>
#include <unistd.h>

#include <wx/xml/xml.h>

#include "basq/AnchoredFileSystem.h"
#include "basq/Files.h"
#include "basq/Log.h"
#include "basq/URISelector.h"
#include "paneli/XMLLoader.h"
#include "strx/AppConfig.h"
#include "strx/BackupDaemonCore.h"
#include "strx/BackupObjectsXMLSerializer.h"
#include "strx/BackupParams.h"
#include "strx/BackupPlanControllerBase.h"
#include "strx/BackupPlanDirectory.h"
#include "strx/FileBasedAuthorization.h"
#include "strx/FolderNotEmptyError.h"
#include "strx/PlanFiles.h"
#include "strx/SecretFiles.h"
#include "strx/StorageFileSystems.h"
#include "strx/WindowsFileSystemAccessManager.h"

namespace strx {

using basq::CTime;
using basq::CTimeSpan;
using basq::P;
using basq::String;

namespace {

// Who the service makes a client's restored items for: the client's user
// and primary group. None (-1) where the service makes them as that user
// anyway, or cannot give them away (it runs as another user than root),
// and for a client of unknown user.
basq::CEntryOwner clientOwner(int64_t uid) {
  basq::CEntryOwner owner;
  if (uid < 0 || ::geteuid() != 0 || static_cast<uid_t>(uid) == ::geteuid()) return owner;
  owner.uid = uid;
  passwd pw {}, *found = nullptr;
  char buf[4096];
  if (::getpwuid_r(static_cast<uid_t>(uid), &pw, buf, sizeof buf, &found) == 0 && found) owner.gid = found->pw_gid;
  return owner;
}

const char* boolText(bool b) { return b ? "true" : "false"; }

P<IBackupLocation> locationOf(const CBackupMessage_Restore& message) {
  wxXmlDocument doc;
  const std::string bytes = message.getLocationXML().toUTF8();
  std::string why;
  if (!paneli::loadXMLDocument(doc, bytes.data(), bytes.size(), {}, &why)) {
    const basq::CParseError cause(String::fromUTF8(why));
    throw basq::CError("The restore request's backup location is no XML document the service reads.", String(), -1,
                       basq::CProps(), &cause);
  }
  if (!doc.GetRoot()) throw basq::CError("The restore request names no backup location.");
  return CBackupObjectsXMLSerializer::createLocationFromXML(doc.GetRoot());
}

void writeAnswer(basq::IConnection& connection, const CBackupMessage& answer) {
  P<basq::IOutStream> out = connection.getOutStream();
  basq::CDataOutStream data(*out);
  CBackupMessage::writeMessage(data, answer);
  out->flush();
}

template <class M>
M& as(CBackupMessage& message, const char* name) {
  M* typed = dynamic_cast<M*>(&message);
  if (!typed) throw basq::CCastError("message type " + basq::toString(message.getType()), name);
  return *typed;
}

}  // namespace

CBackupDaemonCore::CControlConnection::CControlConnection(CBackupDaemonCore* core, basq::IConnection* connection)
    : basq::CThread(u"strx.daemonCore.controlConn"), m_core(core), m_connection(connection) {}

CBackupDaemonCore::CControlConnection::~CControlConnection() {
  stop(false);
  join();
  m_connection = nullptr;
}

void CBackupDaemonCore::CControlConnection::runImpl() {
  try {
    P<basq::IInStream> in = m_connection->getInStream();
    while (checkContinue()) {
      int unknownType = -1;
      P<CBackupMessage> message = CBackupMessage::readAvailableMessage(*in, &unknownType);
      if (!message && unknownType < 0) {
        if (in->isEndOfStream_NonBlocking()) return;
        // 100 ms so that a stop is seen while the client is silent.
        while (checkContinue() && !in->waitReadable(CTimeSpan::fromMillis(100))) {
        }
        continue;
      }
      try {
        if (!message) {
          basq::logWarning("Backup daemon received unknown message (type: " + basq::toString(unknownType) + ")");
          throw basq::CError("Unknown message type: " + basq::toString(unknownType), String(), -1);
        }
        P<CBackupMessage> answer = m_core->dispatch(*message, m_connection.get());
        if (answer) writeAnswer(*m_connection, *answer);
      } catch (const std::exception& e) {
        basq::logError(e, "Error while handling message.");
        writeAnswer(*m_connection, CBackupMessage_CompleteErrorResponse(e));
      }
    }
  } catch (const std::exception& e) {
    basq::logError(e, "Error during control connection message handling. Closing control connection.");
    try {
      m_connection->close();
    } catch (const std::exception&) {
    }
  }
}

P<CBackupMessage> CBackupDaemonCore::dispatch(CBackupMessage& message, basq::IConnection* connection) {
  switch (message.getType()) {
    case msgReloadPlans: {
      auto& m = as<CReloadPlansMessage>(message, "CReloadPlansMessage");
      return handleReloadPlans(m.getOnlyPlanID(), m.getOnlyUpdatePlan(), m.getShutdownAfterBackup());
    }
    case msgRestore:
      return handleRestore(as<CBackupMessage_Restore>(message, "CBackupMessage_Restore"), connection);
    case msgStartBackup:
      return handleStartBackup(as<CStartBackupMessage>(message, "CStartBackupMessage").getBackupPlanID());
    case msgStopBackupIfNecessary:
      as<CBackupMessage_StopBackupIfNecessary>(message, "CBackupMessage_StopBackupIfNecessary");
      return handleStopBackupIfNecessary();
    case msgQueryStorageSystemInfo:
      as<CBackupMessage_QueryStorageSystemInfo>(message, "CBackupMessage_QueryStorageSystemInfo");
      return handleQueryStorageSystemInfo();
    case msgGetBackupPlanStatus:
      return handleGetBackupPlanStatus(
          as<CBackupMessage_GetBackupPlanStatus>(message, "CBackupMessage_GetBackupPlanStatus").getPlanID());
    case msgAbortBackup:
      return handleAbortBackup(as<CBackupMessage_AbortBackup>(message, "CBackupMessage_AbortBackup").getPlanID());
    case msgShouldStartBackup: {
      auto& m = as<CBackupMessage_ShouldStartBackup>(message, "CBackupMessage_ShouldStartBackup");
      return handleShouldStartBackup(m.getPlanID(), m.getRefTime());
    }
    case msgStartBatchModeBackups: {
      auto& m = as<CBackupMessage_StartBatchModeBackups>(message, "CBackupMessage_StartBatchModeBackups");
      return handleStartBatchModeBackupsMessage(m.getPlanIDs(), m.doShutdownAfterAll());
    }
    case msgGetBatchModeStatus:
      as<CBackupMessage_GetBatchModeStatus>(message, "CBackupMessage_GetBatchModeStatus");
      return handleGetBatchModeStatusMessage();
    case msgStartAsyncCheckLogin:
      return handleStartAsyncCheckLogin(
          as<CBackupMessage_StartAsyncCheckLogin>(message, "CBackupMessage_StartAsyncCheckLogin"), connection);
    default:
      basq::logWarning("Backup daemon received unknown message (type: " + basq::toString(message.getType()) + ")");
      throw basq::CError("Unknown message type: " + basq::toString(message.getType()), String(), -1);
  }
}

P<CBackupMessage> CBackupDaemonCore::handleStartBackup(const String& planID) {
  basq::logInfo("Received start backup request for plan '" + planID + "'.");
  P<basq::CError> error;
  const BackupActivateResult result = tryStartBackupSync(planID, &error);
  P<CBackupMessage> answer(new CStartBackupResponse(result, error.get()));
  const String text = "Finished start backup request (result: " + CBackupStarter::activateResultToString(result) + ")";
  if (error)
    basq::log(basq::LogError, text, String(), error.get());
  else
    basq::logInfo(text);
  return answer;
}

P<CBackupMessage> CBackupDaemonCore::handleStopBackupIfNecessary() {
  basq::logInfo("Received 'stop backup if necessary' request.");
  stopBackupIfNecessarySync();
  basq::logInfo("Finished 'stop backup if necessary' request.");
  return new CBackupMessage_OKResponse();
}

P<CBackupMessage> CBackupDaemonCore::handleQueryStorageSystemInfo() {
  basq::logInfo("Got QueryStorageSystemInfo request.");
  P<CStorageSystemInfo> info = CStorageSystemInfo::fromSystem();
  basq::logInfo("Successfully read storage system info.");
  return new CBackupMessage_QueryStorageSystemInfoResponse(info.get());
}

P<CBackupMessage> CBackupDaemonCore::handleGetBackupPlanStatus(const String& planID) {
  basq::logInfo("Received 'get backup plan status' request for plan '" + planID + "'.");
  bool found = false;
  {
    basq::CMutexLock lock(m_coreMutex);
    found = m_backupStarter->hasPlan(planID);
  }
  basq::logInfo(String("Finished 'get backup plan status' request (planFound: ") + boolText(found) + ")");
  return new CBackupMessage_GetBackupPlanStatusResponse(found);
}

P<CBackupMessage> CBackupDaemonCore::handleAbortBackup(const String& planID) {
  basq::logInfo("Received ABORT backup request for plan '" + planID + "'.");
  {
    basq::CMutexLock lock(m_coreMutex);
    m_backupStarter->abortBackup(planID);
  }
  basq::logInfo("Finished abort backup request.");
  return new CBackupMessage_OKResponse();
}

P<CBackupMessage> CBackupDaemonCore::handleShouldStartBackup(const String& planID, CTime refTime) {
  const bool verbose = CAppConfig::isInVerboseLogMode();
  if (verbose) basq::logInfo("Received shouldStart backup message for plan '" + planID + "'.");
  bool should = false;
  {
    basq::CMutexLock lock(m_coreMutex);
    should = m_backupStarter->planShouldStart(planID, refTime);
  }
  if (verbose)
    basq::logInfo("Finished shouldStart backup message ('" + planID + "' shouldStart=" + boolText(should) + ").");
  if (should) return new CBackupMessage_OKResponse();
  return new CBackupMessage_CompleteErrorResponse(basq::CError("Plan should not start at refTime.", String(), -1));
}

P<CBackupMessage> CBackupDaemonCore::handleStartBatchModeBackupsMessage(const basq::TArray<String>& planIDs,
                                                                       bool shutdownAfterAll) {
  if (planIDs.empty()) {
    basq::logWarning("Received startBatchModeBackups request with NO plan ids");
    return new CBackupMessage_OKResponse();
  }
  String joined;
  for (const String& id : planIDs) joined += (joined.isEmpty() ? String() : String(", ")) + id;
  basq::logInfo("Received startBatchModeBackups request for plans '" + joined + "'.");
  if (shutdownAfterAll && !CAppConfig::get()->backupAndShutDownEnabled()) {
    basq::logWarning("Finished startBatchModeBackups request (result: not supported shutdown feature)");
    basq::CProps props;
    props.set("action", "CBackupDaemonCore::handleStartBatchModeBackupsMessage");
    props.set("func", "backupAndShutDownEnabled");
    P<basq::CError> error = basq::createSysError(50, String(), props);
    return new CBackupMessage_ErrorResponse(*error);
  }
  BackupActivateResult result;
  {
    basq::CMutexLock lock(m_coreMutex);
    result = m_backupStarter->startBackupBatchMode(planIDs, shutdownAfterAll);
  }
  const String text =
      "Finished StartBatchModeBackups request (result: " + CBackupStarter::activateResultToString(result) + ")";
  if (result != ActivateOk) {
    basq::logError(text);
    return new CBackupMessage_ErrorResponse(basq::CError(text, String(), -1));
  }
  basq::logInfo(text);
  return new CBackupMessage_OKResponse();
}

P<CBackupMessage> CBackupDaemonCore::handleGetBatchModeStatusMessage() {
  // The starter is made in init, after the control server accepts clients.
  m_initDone.wait();
  if (!m_backupStarter) throw basq::CError("The backup service did not start up.", String(), -1);
  basq::TArray<String> planIDs;
  bool shutdownAfterAll = false;
  m_backupStarter->getBatchModeStatus(planIDs, shutdownAfterAll);
  return new CBackupMessage_StartBatchModeBackups(planIDs, shutdownAfterAll);
}

template <class F>
bool CBackupDaemonCore::runPlanSteps(IBackupPlanBase* plan, bool adding, F&& starterStep) {
  const String id = plan->getID();
  try {
    CBackupPlanControllerBase::fixPlanMetaPermissions(plan);
  } catch (const basq::CError& e) {
    basq::logError(e, "Error fixing meta permissions of backup plan '" + id + "'. Ignoring.");
  }
  try {
    WindowsPath folder(plan->getControlFolder());
    if (basq::CWindowsPathTraits::pathNeedsToBeNormalizedToBeValid(folder.toString())) folder = folder.normalized();
    setBackupPlanCachedInstalledFlag(folder, true);
  } catch (const basq::CError& e) {
    basq::logError(e, "Error updating the 'installed' flag of backup plan '" + id + "'. Ignoring.");
  }
  try {
    starterStep();
    return true;
  } catch (const std::exception& e) {
    basq::logError(e, String(adding ? "Error adding" : "Error updating") + " backup plan with ID '" + id +
                          "' and name '" + plan->getName() + "'. Ignoring.");
    return false;
  }
}

void CBackupDaemonCore::updatePlans() {
  basq::logInfo("Loading backup plans (plan folder: '" + m_planFolder.toString() + "')...");
  if (!basq::folderExists(m_planFolder)) {
    basq::logWarning("Plan folder does not exist.");
  } else {
    P<CBackupPlanDirectory> directory(new CBackupPlanDirectory(m_planFolder));
    P<basq::ITEnum<P<IBackupPlanBase>>> plans = directory->getBackupPlanIEnum(kLogPlanLoadErrors, kWarnOnLoad);
    m_backupStarter->removeAllPlans();
    P<IBackupPlanBase> plan;
    while (plans->next(plan)) runPlanSteps(plan.get(), true, [&] { m_backupStarter->addPlan(plan.get()); });
  }
  basq::logInfo("Finished loading " + basq::toString(m_backupStarter->getPlanCount()) + " backup plans");
}

void CBackupDaemonCore::reloadPlans() {
  basq::CMutexLock lock(m_coreMutex);
  updatePlans();
}

template <class F>
void CBackupDaemonCore::withPlansOfID(const String& id, F&& f) {
  if (!basq::folderExists(m_planFolder)) {
    basq::logWarning("Plan folder does not exist.");
    return;
  }
  P<CBackupPlanDirectory> directory(new CBackupPlanDirectory(m_planFolder));
  P<basq::ITEnum<P<IBackupPlanBase>>> plans = directory->getBackupPlanIEnum(kLogPlanLoadErrors, kWarnOnLoad);
  bool found = false;
  P<IBackupPlanBase> plan;
  while (plans->next(plan)) {
    if (plan->getID() != id) continue;
    found = true;
    f(plan.get());
  }
  if (!found) basq::logInfo("Plan does not exist anymore.");
}

void CBackupDaemonCore::reloadPlan(const String& id) {
  basq::CMutexLock lock(m_coreMutex);
  basq::logInfo("Reloading backup plan '" + id + "' (plan folder: '" + m_planFolder.toString() + "')...");
  basq::logInfo("Removing any existing old version of plan from starter.");
  m_backupStarter->removePlan(id);
  basq::logInfo("Searching for updated plan in plan folder.");
  withPlansOfID(id, [&](IBackupPlanBase* plan) {
    basq::logInfo("Found new plan. Adding it to starter.");
    if (runPlanSteps(plan, true, [&] { m_backupStarter->addPlan(plan); }))
      basq::logInfo("Plan successfully added to starter.");
  });
  basq::logInfo("Finished reloading backup plan");
}

void CBackupDaemonCore::updatePlan(const String& id, bool shutdownAfterBackup) {
  basq::CMutexLock lock(m_coreMutex);
  basq::logInfo("Updating backup plan " + id + " (plan folder: '" + m_planFolder.toString() + "')...");
  basq::logInfo("Searching for updating plan in plan folder.");
  withPlansOfID(id, [&](IBackupPlanBase* plan) {
    basq::logInfo("Found to update plan. Updating it in starter.");
    if (runPlanSteps(plan, false, [&] { m_backupStarter->updatePlan(id, shutdownAfterBackup); }))
      basq::logInfo("Plan successfully updated in starter.");
  });
  basq::logInfo("Finished updating backup plan");
}

P<CBackupMessage> CBackupDaemonCore::handleReloadPlans(const String& onlyPlanID, bool onlyUpdatePlan,
                                                       bool shutdownAfterBackup) {
  if (onlyPlanID.isEmpty()) {
    basq::logInfo("Received reload all plans request.");
    reloadPlans();
    basq::logInfo("Finished reloading plans.");
  } else if (onlyUpdatePlan) {
    const String tail = String("\" bOnlyUpdatePlan:true\" bShutdownAfterBackup:") + boolText(shutdownAfterBackup) + ".";
    basq::logInfo("Received reloading request for plan \"" + onlyPlanID + tail);
    updatePlan(onlyPlanID, shutdownAfterBackup);
    basq::logInfo("Finished reloading plan \"" + onlyPlanID + tail);
  } else {
    basq::logInfo("Received reload request for plan '" + onlyPlanID + "'.");
    reloadPlan(onlyPlanID);
    basq::logInfo("Finished reloading plan.");
  }
  return new CBackupMessage_OKResponse();
}

P<CBackupMessage> CBackupDaemonCore::handleRestore(CBackupMessage_Restore& message, basq::IConnection* connection) {
  const basq::CURI destination = message.getDestinationFolderURI();
  const WindowsPath controlFolder(message.getControlFolder());
  P<basq::IFileSystem> fileSystem = createFileSystemForBackup();
  P<basq::CFileSystemLoginManager> logins = loadBackupLogins(controlFolder);
  logins->setLoginInfo(basq::CURISelector::fromURI(destination, !destination.getUserName().isEmpty()),
                       message.getDestinationLoginInfo());
  fileSystem->setLoginManager(logins.get());
  CWindowsFileSystemAccessManager accessManager(CWindowsFileSystemAccessManager::getDefaultRegKeyPath());
  const bool localDestination = destination.isFileURI() && destination.getHost().isEmpty();
  // A local destination is opened once and held: the client proves it may
  // write into that very folder, the restore writes only through it, and
  // what it makes belongs to the client, not to the service.
  const int64_t timeoutMillis = m_configuration->getTimings().restoreAuthorizationTimeout.toMicros() / 1000;
  P<basq::IFileSystem> held = fileSystem;
  try {
    if (localDestination)
      held = basq::anchorFileSystem(fileSystem.get(), destination, clientOwner(connection->getPeerUID()));
  } catch (const basq::CError& e) {
    P<CFileBasedAuthorizationServer>(new CFileBasedAuthorizationServer(connection, fileSystem.get(), destination,
                                                                       timeoutMillis))
        ->abortAuthorization(e);
    throw;
  }
  P<CFileBasedAuthorizationServer> authorization(
      new CFileBasedAuthorizationServer(connection, held.get(), destination, timeoutMillis));
  try {
    if (!held->isFolderEmpty(destination)) {
      basq::CProps props;
      props.set("uri", destination.toString(true));
      throw CFolderNotEmptyError(props);
    }
  } catch (const basq::CError& e) {
    authorization->abortAuthorization(e);
    throw;
  }
  // Only a client that has proven it may write there makes the service
  // open the destination to itself.
  authorization->performAuthorization();
  // The location is read only now: what a client sends is parsed only once
  // it has proven who it is.
  P<IBackupLocation> location = locationOf(message);
  basq::logInfo("Received restore request (backup: " + location->getDescription() +
                ", dest: " + destination.toString(true) + ")");
  // The permission walks stop at 10 s, as the plan controller's do.
  accessManager.forceGrantFolderAccess(controlFolder, -1, CTime::now() + CTimeSpan::fromSeconds(10));
  P<IBackupChest> chest = m_chestFactory->createChestObject(location.get(), controlFolder, static_cast<BackupFormat>(-1));
  P<CAsyncActionThread> thread =
      newFileBasedRestoreThread(chest.get(), controlFolder, held.get(), destination,
                                message.getSelectionBaseItem().get(), message.getRestorePermissions(),
                                message.getIgnoreStartTime(), connection->getPeerUID());
  thread->start();
  basq::logInfo("Initiated restore.");
  return new CBackupMessage_RestoreResponse(thread->getControlServerAddress());
}

P<CAsyncActionThread> CBackupDaemonCore::newFileBasedRestoreThread(IBackupChest* chest,
                                                                   const WindowsPath& controlFolder,
                                                                   basq::IFileSystem* fileSystem,
                                                                   const basq::CURI& destination, CBackupItem* item,
                                                                   bool restorePermissions, CTime ignoreStartTime,
                                                                   int64_t requesterUID) {
  basq::CMutexLock lock(m_threadListMutex);
  garbageCollect();
  P<IRestoreThreadFactory> factory = getRestoreThreadFactory();
  P<CAsyncActionThread> thread =
      factory->newFileBasedRestoreThread(chest, controlFolder, fileSystem, destination, item, restorePermissions,
                                         m_backupParams->getIDCipher().get(), ignoreStartTime, String(), true,
                                         requesterUID);
  m_restoreThreads.add(thread);
  return thread;
}

}  // namespace strx
