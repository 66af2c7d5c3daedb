/*
 * Sets up and takes down the core object behind the API and carries out its general calls. init
 * settles locale, application configuration, single-instance server and log, then hands over to
 * initEngine, which builds the engine's configuration, plan directory, service controller and
 * login manager. The plan search, the browser call and the message queue work on what these two
 * leave in the members, so init has to come first. quitRunningProcesses stands apart: it works
 * from its arguments alone and talks to another process.
 */
#include "hgwy/ApiCore.h"

#include "basq/Files.h"
#include "basq/IPC.h"
#include "basq/Log.h"
#include "basq/MTRand.h"
#include "basq/Process.h"
#include "basq/SystemPaths.h"
#include "hgwy/AppIpcServer.h"
#include "hgwy/ConnectionErrors.h"
#include "hgwy/ProcessInitializers.h"
#include "hgwy/RescueBrowser.h"
#include "hgwy/VorInetManager.h"
#include "hgwy/VorlaneLoginManager.h"
#include "strx/AppConfig.h"
#include "strx/BackupDaemonControllerAdmin.h"
#include "strx/BackupDaemonThread.h"
#include "strx/BackupParams.h"
#include "strx/BackupPlanDirectory.h"
#include "strx/ClientAppMessages.h"
#include "strx/DefaultFolders.h"
#include "strx/EngineErrors.h"
#include "strx/ServiceConfiguration.h"
#include "strx/ServiceMessages.h"

namespace hgwy {

using basq::P;
using basq::String;

ApiCore::ApiCore() = default;

// The in-process service is stopped first, while the configuration it was started with is still
// held. The remaining members are then released in a chosen order instead of the reverse order of
// their declaration.
ApiCore::~ApiCore() {
  if (m_inProcessService) {
    try {
      // An exception that left a destructor would end the process, so a failing stop is only
      // reported and the release goes on.
      m_inProcessService->stop(true);
    } catch (const std::exception&) {
      basq::onExceptionInDestructorIgnored("hgwy::ApiCore");
    }
    m_inProcessService = nullptr;
  }
  {
    // Each mutex is held in a block of its own, so the two are not held together here.
    basq::CMutexLock lock(m_statisticsCacheMutex);
    m_statisticsCache.clear();
  }
  m_ipcServer = nullptr;
  {
    basq::CMutexLock lock(m_temporaryFolderMutex);
    m_temporaryFolder = nullptr;
  }
  // The controller was created from the configuration's pointer and therefore goes before it.
  m_serviceController = nullptr;
  m_configuration = nullptr;
  m_planDirectory = nullptr;
}

void ApiCore::init(const String& locale, const String& overrideAppDir, const Ziza::UiGoTarget& goTarget,
                   bool runServiceInProcess, const String& logFileSuffix, const String& logFolder,
                   const String& ipcServerSuffix, const String& productVersion, bool enableInAppChannel,
                   bool isAdminHelper) {
  try {
    m_locale = locale;
    m_adminHelper = isAdminHelper;
    // Has to precede the IPC server: the server's address is built from the application
    // configuration. quitRunningProcesses keeps the same order.
    P<AppConfigInitializer> configInitializer = AppConfigInitializer::ensureInitialized(overrideAppDir);
    String workingLogFolder = logFolder;
    // The admin helper gets no server. m_ipcServer then stays null, and
    // nextMessageForUiIfAvailable answers with an empty text.
    if (!isAdminHelper) {
      m_ipcServer = new AppIpcServer(ipcServerSuffix);
      if (!m_ipcServer->start(goTarget)) {
        // The running instance keeps the log; this one writes beside it.
        workingLogFolder = basq::CWindowsPathTraits::toAPIPath(getTemporaryFolder());
        // start also returns false when the server could not be created, so the flag covers that
        // case too. The server object is kept either way, because its queue holds the "exit"
        // message for the UI.
        m_secondInstance = true;
      }
    }
    // Comes after the server's start, since its result settles which folder the log goes to.
    GlobalInitializer::ensureInitialized(logFileSuffix, workingLogFolder, productVersion);
    basq::logInfo("ApiCore initialization begins (locale: " + locale + ", goTarget: " + String(goTarget.getValue()) +
                  "')");
    P<strx::CAppConfig> config = strx::CAppConfig::get();
    m_productVersion = productVersion.isEmpty() ? config->getVersion() : productVersion;
    m_rescueSystem = config->getUserInterfaceType() == strx::userInterfaceRescueSystem;
    // The rescue system runs the service in process whatever the caller asked for.
    m_serviceInProcess = runServiceInProcess || m_rescueSystem;
    // The in-app channel (enableInAppChannel, not for the admin helper, the
    // rescue system or a second instance) comes with its manager.
    if (enableInAppChannel && !isAdminHelper && !m_rescueSystem && !m_secondInstance) {
      m_vorInetManager = new VorInetManager();
      m_vorInetManager->setProductLanguage(locale);
      m_vorInetManager->setProductVersion(m_productVersion);
    }
    // Like m_productVersion above, this is passed on by initEngine and has to be set before that
    // call.
    m_appFolder = configInitializer->getAppDir();
    initEngine(m_serviceInProcess);
  } catch (const basq::CError& e) {
    basq::logError(e, "Exception during ApiCore initialization");
    // Throws the API's own error for the errors it recognizes; for the others it returns, and the
    // original exception goes on unchanged.
    throwApiCoreErrorForConnectionErrors(e);
    throw;
  }
}

// In process, the control and plans folders lie in the user's state folder and the IPC ID is made
// unique. Otherwise the plans come from the user's default folder and m_controlFolder is not set
// here.
void ApiCore::initEngine(bool serviceInProcess) {
  P<strx::CAppConfig> config = strx::CAppConfig::get();
  const String idForPaths = config->getIDForPaths();
  String ipcAppID = config->getIPCAppID();
  if (serviceInProcess) {
    {
      // Endpoints of their own: they must never meet an installed service's.
      basq::CMutexLock lock(basq::CMTRand::getGlobalInstanceMutex());
      // The generator is shared by the whole process, hence its mutex for the draw. With an ID of
      // "app" and a draw of 42 the endpoints use "app42".
      ipcAppID += basq::toString(basq::CMTRand::getGlobal().rand64());
    }
    const WindowsPath stateFolder = basq::CSystemPaths(idForPaths).getUserAppStateFolder(true);
    m_controlFolder = stateFolder << "internal_daemon_control";
    m_plansFolder = stateFolder << "internal_daemon_client_plans";
    m_configuration = new strx::CConfiguration(m_controlFolder, idForPaths, config->getProductID(), config->getEdition(),
                                               m_productVersion, config->getBackupAPIURL(), ipcAppID, m_appFolder);
    // A service that fails to start is logged and init goes on: plan directory and controller are
    // still created. If start itself throws, m_inProcessService is already set, and the destructor
    // stops it.
    try {
      P<strx::CBackupParams> params(new strx::CBackupParams());
      params->setUseShadowFileSystem(false);
      // The in-process service's initial wait is 5 minutes, as it is started.
      m_inProcessService = new strx::CBackupDaemonThread(m_configuration.get(), params.get(), true,
                                                         basq::CTimeSpan::fromMinutes(5), true,
                                                         strx::CBackupDaemonCore::InProcess);
      m_inProcessService->start();
      // Holds init back until the service has initialized, before the controller is created below.
      m_inProcessService->waitUntilInitialized();
    } catch (const basq::CError& e) {
      basq::logError(e, String(), "Local Backup Daemon Start");
    }
  } else {
    m_plansFolder = strx::getDefaultUserPlansParentFolder(idForPaths);
    m_configuration = new strx::CConfiguration(idForPaths, config->getProductID(), config->getEdition(),
                                               m_productVersion, config->getBackupAPIURL(), ipcAppID, m_appFolder);
  }
  // The folder is made before the plan directory is opened on it, as on a first run there may be
  // none.
  basq::ensureFolderExists(m_plansFolder, 511);
  m_planDirectory = new strx::CBackupPlanDirectory(m_plansFolder);
  m_serviceController = strx::createBackupDaemonController_Admin(m_configuration.get());
  // Takes plain pointers from three members, so configuration, plan directory and controller all
  // have to be assigned by now.
  m_vorlaneLoginManager = new VorlaneLoginManager(m_configuration->getRemoteClientSettings().get(),
                                                  m_planDirectory.get(), m_serviceController.get());
}

// Returns false when no instance listens at the address and true once the instance has ended. A
// wrong answer or a timeout throws, so false never means that the process refused.
bool ApiCore::quitRunningProcesses(const String& overrideAppDir, const String& ipcServerSuffix) {
  AppConfigInitializer::ensureInitialized(overrideAppDir);
  P<basq::CIPCClientConnection> connection =
      basq::CIPCClientConnection::connectIfServerAvailable(AppIpcServer::makeAddress(ipcServerSuffix));
  if (!connection) return false;
  {
    P<basq::IOutStream> stream = connection->getOutStream();
    basq::CDataOutStream out(*stream);
    strx::CBackupMessage::writeMessage(out, strx::CBackupMessage_QuitClientApp());
    // Without the flush the request could stay in the buffer while this side already waits for its
    // answer.
    stream->flush();
  }
  P<basq::IInStream> in = connection->getInStream();
  // 30 s for the answer and 30 s for the process to end: a hung process does not hold this one.
  P<strx::CBackupMessage> answer = strx::readMessageWithTimeoutStrict(*in, 30000);
  // The cast yields null for any other message type, which is then reported together with the type
  // that came.
  auto* response = dynamic_cast<strx::CBackupMessage_QuitClientAppResponse*>(answer.get());
  if (!response)
    throw basq::CCastError("message type " + basq::toString(answer->getType()), "CBackupMessage_QuitClientAppResponse");
  // The answer is sent before the other instance's UI is told to exit, so it does not mean that
  // the process has ended. Its process ID is what makes the wait possible.
  P<basq::CProcess> process = basq::CProcess::open(response->getProcessID());
  if (!process->waitFinished(30000)) throw strx::CTimeoutError();
  return true;
}

void ApiCore::log(const Ziza::LogLevel& level, const String& text) {
  withConnectionErrors([&] {
    // A level other than these two, an unknown one included, is logged as information.
    if (level.getValue() == "error")
      basq::logError(text);
    else if (level.getValue() == "warning")
      basq::logWarning(text);
    else
      basq::logInfo(text);
  });
}

void ApiCore::changeLanguage(const String& languageId) {
  withConnectionErrors([&] {
    basq::logInfo("Changing ApiCore language to " + languageId);
    m_locale = languageId;
    // Null unless init enabled the in-app channel; then only m_locale changes.
    if (m_vorInetManager) m_vorInetManager->setProductLanguage(languageId);
  });
}

// Reads the application configuration, not this object's members. A type without a UI mode is an
// error and does not fall back to the standard mode.
std::shared_ptr<Ziza::BackupConfig> ApiCore::getConfig() {
  return withConnectionErrors([] {
    auto config = std::make_shared<Ziza::BackupConfig>();
    const int type = strx::CAppConfig::get()->getUserInterfaceType();
    if (type == strx::userInterfaceStandard)
      config->setUiMode(Ziza::BackupUiMode::BackupGen());
    else if (type == strx::userInterfaceRescueSystem)
      config->setUiMode(Ziza::BackupUiMode::RescueSystem());
    else
      throw basq::CError("Unknown user interface type: " + basq::toString(type), String(), -1);
    return config;
  });
}

// Does not wait: an empty text means that no message is queued or that there is no server.
std::string ApiCore::nextMessageForUiIfAvailable() {
  return withConnectionErrors([&] { return m_ipcServer ? m_ipcServer->popMessage() : std::string(); });
}

// The rescue system opens the page in a RescueBrowser made for this one call. It gets the current
// m_locale, so a changed language counts from the next page on.
void ApiCore::openWebBrowser(const String& url) {
  withConnectionErrors([&] {
    if (!m_rescueSystem) return basq::openWithDefaultApp(url);
    RescueBrowser(m_appFolder, m_locale,
                  basq::CSystemPaths(m_configuration->getIDForPaths()).getUserAppStateFolder(true))
        .openUrl(url);
  });
}

// Goes through the directory's plans anew on each call and stops at the first match. Null means
// that no plan has the ID; findPlan turns that into an error.
P<strx::IBackupPlanBase> ApiCore::tryFindPlan(const String& planId) {
  P<basq::ITEnum<P<strx::IBackupPlanBase>>> plans =
      m_planDirectory->getBackupPlanIEnum(strx::kLogPlanLoadErrors, strx::kNoLoadWarnings);
  for (P<strx::IBackupPlanBase> plan; plans->next(plan);)
    if (plan->getID() == planId) return plan;
  return nullptr;
}

P<strx::IBackupPlanBase> ApiCore::findPlan(const String& planId) {
  P<strx::IBackupPlanBase> plan = tryFindPlan(planId);
  if (!plan) throw ApiCoreError::planNotFound();
  return plan;
}

// Made on the first call and kept, so later calls return the same path. The destructor gives up
// m_temporaryFolder, so the path should not be used beyond this object's life.
ApiCore::WindowsPath ApiCore::getTemporaryFolder() {
  basq::CMutexLock lock(m_temporaryFolderMutex);
  if (!m_temporaryFolder) m_temporaryFolder = new basq::CTempFolder(basq::CSystemPaths::getTempFolder(true), String());
  return m_temporaryFolder->getPath();
}

}  // namespace hgwy
