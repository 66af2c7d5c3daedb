/*
 * Sets up the XML log as the global log and routes wxWidgets messages into it. initLogging
 * prepares the folder and registers the factory before it asks for the global log; the factory
 * finds the application object through the registry and lets it create the log, with retries while
 * the file is locked.
 */
#include <wx/log.h>

#include "paneli/AppRegistry.h"
#include "basq/Files.h"
#include "basq/SystemPaths.h"
#include "basq/TranslationService.h"
#include "paneli/AppBase.h"
#include "paneli/BASQLogHolder.h"
#include "paneli/WXString.h"
#include "paneli/XMLLogWXAdapter.h"

namespace paneli {

namespace {
constexpr int64_t kLogSizeLimit = 10485760;
}

void CAppBase::initLogging() {
  if (m_loggingInitialized) return;
  // Errors are kept until the log target is in place and onLoggingInitialized has run, and only
  // then reported.
  basq::String errorText;
  try {
    // A log path that is already set wins over one built from the file name.
    if (!m_logFileName.isEmpty() && m_logFilePath.isEmpty()) {
      basq::CSystemPaths paths(fromWX(GetAppName()));
      m_logFilePath = m_logFileName.toAbsolute(paths.getUserAppLogFolder(true));
    }
    CWindowsPath folder = m_logFilePath.getParent();
    if (!folder.isEmpty()) basq::ensureFolderExists(folder, 511);
    // A factory registered earlier is kept.
    if (!basq::CXMLLog::haveGlobalCreateFunc()) basq::CXMLLog::setGlobalCreateFunc(&staticCreateGlobalXMLLog);
  } catch (const std::exception& e) {
    errorText = basq::ITranslationService::get()->translate("Error initializing logging.") + "\n\n" + e.what();
  }
  // wxWidgets owns the holder; it puts itself in front of the active target.
  new CBASQLogHolder(new CXMLLogWXAdapter(basq::CXMLLog::getGlobal().get()));
  m_loggingInitialized = true;
  onLoggingInitialized();
  if (!errorText.isEmpty()) onInitError(errorText);
}

// SetActiveTarget hands back the old target and leaves its deletion to the caller. Calling this
// again with no target set deletes null, which does nothing.
void CAppBase::deinitLogging() { delete wxLog::SetActiveTarget(nullptr); }

basq::P<basq::CXMLLog> CAppBase::createGlobalXMLLog() {
  return new basq::CXMLLog(m_logFilePath.getString(), new basq::CXMLLog::CDefaultSessionHeaderFactory("unknownApp", "", ""),
                           true, kLogSizeLimit, false, true);
}

int CAppBase::handleLogLockingError(const basq::CLockFileError&, int) { return 0; }

basq::P<basq::CXMLLog> CAppBase::outerCreateGlobalXMLLog() {
  for (int attempt = 0;; ++attempt) {
    try {
      return createGlobalXMLLog();
    } catch (const basq::CLockFileError& e) {
      // -1 gives a log without a file name, 0 passes the error on, and any other value tries again
      // with a higher attempt number. The default handler returns 0.
      const int decision = handleLogLockingError(e, attempt);
      if (decision == -1) return new basq::CXMLLog(basq::String(), nullptr, true, kLogSizeLimit, false, true);
      if (decision == 0) throw;
    }
  }
}

basq::P<basq::CXMLLog> CAppBase::staticCreateGlobalXMLLog() {
  // Held while the log is made, so that the object cannot be cleaned up
  // under a thread that logs first.
  std::lock_guard lock(detail::applicationMutex());
  auto* app = static_cast<CAppBase*>(detail::registeredApplication());
  if (!app) throw basq::CError("Internal error: the application log factory was called without an application object");
  return app->outerCreateGlobalXMLLog();
}

}  // namespace paneli
