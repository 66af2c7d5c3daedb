#include "paneli/AppBase.h"

#include <wx/filesys.h>
#include <wx/fs_inet.h>
#include <wx/image.h>
#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/xrc/xmlres.h>

#include "paneli/AppRegistry.h"
#include "basq/Files.h"
#include "basq/INIContent.h"
#include "basq/Log.h"
#include "basq/Process.h"
#include "basq/SystemSignal.h"
#include "basq/Thread.h"
#include "basq/TranslationService.h"
#include "paneli/ExitApp.h"
#include "paneli/TranslationService.h"
#include "paneli/UIUtils.h"
#include "paneli/WXString.h"
#include "paneli/XMLResourceHandlers.h"

namespace paneli {

// --- construction

wxBEGIN_EVENT_TABLE(CAppBase, wxApp)
  wx__DECLARE_EVT1(wxuEVT_ACTION, wxID_ANY, wxEventHandler(CAppBase::dispatchActionEvent))
wxEND_EVENT_TABLE()

CAppBase::CAppBase(ErrorReporting errorReporting)
    : m_errorReporting(errorReporting), m_mainThreadID(basq::CThread::getCurrentID()) {
  if (!basq::ITranslationService::isSet()) basq::ITranslationService::set(new CWXTranslationService);
  detail::registerApplication(this);
}

CAppBase::~CAppBase() {
  releaseProcessHooks();
  delete m_locale;
  m_locale = nullptr;
}

void CAppBase::releaseProcessHooks() {
  // Nothing registered on the object's behalf may reach it once it is gone.
  if (m_signalHandlerRegistered) {
    m_signalHandlerRegistered = false;
    try {
      basq::CSystemSignalReceiver::get().setHandler(basq::sysSignalTerminate, nullptr);
    } catch (const std::exception&) {
      basq::onExceptionInDestructorIgnored("paneli::CAppBase");
    }
  }
  detail::unregisterApplication(this);
  basq::P<basq::ITranslationService> service = basq::ITranslationService::get();
  if (dynamic_cast<CWXTranslationService*>(service.get())) basq::ITranslationService::set(nullptr);
}

CAppBase* CAppBase::get() {
  std::lock_guard lock(detail::applicationMutex());
  return static_cast<CAppBase*>(detail::registeredApplication());
}

uint64_t CAppBase::getMainThreadID() { return m_mainThreadID; }

wxLog* CAppBase::CAppTraits::CreateLogTarget() {
  if (m_errorReporting == erConsole) return new wxLogStderr;
  return wxGUIAppTraits::CreateLogTarget();
}

wxAppTraits* CAppBase::CreateTraits() { return new CAppTraits(m_errorReporting); }

void CAppBase::CStartedAction::performAction() {
  // Actions posted before the object could take events wait in the list
  // of a process without one; they were posted first, so they run first.
  pumpPostedActions();
  if (CAppBase* app = CAppBase::get()) app->onStarted();
}

// --- start-up

bool CAppBase::OnInit() {
  delete wxLog::SetActiveTarget(new wxLogStderr);
  if (!wxApp::OnInit()) return false;
  initSystemSignalHandlers();
  if (m_exitScheduled) return true;
  initCustomGlobalConfig();
  initResourceHandlers();
  initPaths();
  initLogging();
  initCrashHandler();
  initCustomAppFramework();
  initLocale(-1);
  wxImage::AddHandler(new wxPNGHandler);
  wxFileSystem::AddHandler(new wxInternetFSHandler);
  try {
    initResources();
  } catch (const basq::CError& e) {
    reportInitResourcesError(e);
    return false;
  }
  basq::P<CAction> started(new CStartedAction);
  started->post();
  return true;
}

void CAppBase::initSystemSignalHandlers() {
  basq::CSystemSignalReceiver::get().setHandler(basq::sysSignalTerminate, new CExitAppSystemSignalHandler(true));
  m_signalHandlerRegistered = true;
}

// --- folders and resources

void CAppBase::initPaths() {
  m_executablePath = basq::fromHostPath(basq::CProcess::getOwnExecutablePath().toUTF8());
  m_sharedAppFilesPath = findSharedAppFilesPath(m_executablePath);
  m_resourcesPath = m_sharedAppFilesPath << "res";
  m_langPath = m_sharedAppFilesPath << "lang";
}

CWindowsPath CAppBase::findSharedAppFilesPath(const CWindowsPath& executablePath) {
  CWindowsPath candidate = executablePath.getParent().getParent();
  if (!basq::folderExists(candidate << "res") && !basq::folderExists(candidate << "lang"))
    candidate = candidate.getParent();
  return candidate.toAbsolute();
}

void CAppBase::initResourceHandlers() {
  wxXmlResource* resources = wxXmlResource::Get();
  m_xmlResourceHandler = new CBasqXMLResourceHandler;
  resources->AddHandler(m_xmlResourceHandler);
  resources->AddHandler(new CBasqXMLResourceHandler_ListCtrl);
  resources->AddHandler(new CBasqXMLResourceHandler_Sizer);
  resources->InitAllHandlers();
}

void CAppBase::addResource(const CWindowsPath& path) {
  const CWindowsPath full = path.toAbsolute(m_resourcesPath);
  if (!wxXmlResource::Get()->Load(toWX(basq::String(basq::toHostPath(full)))))
    throw basq::CError("Cannot load resource", "app", 1, basq::CProps{{"PATH", full.getString()}});
}

void CAppBase::reportInitResourcesError(const basq::CError& error) {
  basq::logError(error, "Error during initResources");
  if (m_errorReporting == erConsole) {
    basq::printErrLine("CAppBase::initResources failed (path: " + m_resourcesPath.getString() +
                       "): " + error.getMessage());
    return;
  }
  auto translation = basq::ITranslationService::get();
  basq::String text = translation->translate(
      "Error loading application files from folder '%PATH%'.\nPlease reinstall the application to ensure that all "
      "necessary files are inplace.");
  text.replace("%PATH%", m_resourcesPath.getString());
  wxMessageDialog dialog(nullptr, toWX(text), toWX(translation->translate("Error Loading Application")),
                         wxOK | wxICON_ERROR | wxCENTRE);
  showModal(&dialog);
}

}  // namespace paneli
