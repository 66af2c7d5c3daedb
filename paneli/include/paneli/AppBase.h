#pragma once
// The application object of a program with a user interface. A program
// derives its application class from it, sets its log file name and
// translation domains, and overrides the empty hooks. Start-up runs in a
// fixed order (command line, termination signal, resource handlers,
// folders, log, crash handler, locale, resources); onStarted runs once the
// main loop runs.
//
// Everything runs on the main thread (the one that constructs the object)
// except getMainThreadID and CAction::post. Errors are reported on standard
// error or in message boxes, by the mode chosen at construction. Every
// event handler runs guarded: an exception is reported and the program goes
// on; an exception that is no std::exception, or a fault while a crash
// handler is installed (initCrashHandler), ends the process with exit code
// 121.

#include <wx/app.h>
#include <wx/apptrait.h>
#include <wx/intl.h>

#include <cstdint>
#include <vector>

#include "basq/Array.h"
#include "basq/Error.h"
#include "basq/Path.h"
#include "basq/String.h"
#include "basq/XMLLog.h"
#include "paneli/Action.h"
#include "paneli/PaneliInit.h"

class wxWindow;

namespace paneli {

class CBasqXMLResourceHandler;
using CWindowsPath = basq::TPathImpl<basq::CWindowsPathTraits>;

class CAppBase : public wxApp {
 public:
  enum ErrorReporting : int32_t { erConsole = 0, erGUI = 1 };

  // The exit code of a process ended by a crash inside an event handler.
  static constexpr int kCrashExitCode = 121;

  class CAppTraits : public wxGUIAppTraits {
   public:
    explicit CAppTraits(ErrorReporting mode) : m_errorReporting(mode) {}
    wxLog* CreateLogTarget() override;

   private:
    ErrorReporting m_errorReporting;
  };

  class CStartedAction : public CAction {
   public:
    void performAction() override;
  };

  explicit CAppBase(ErrorReporting errorReporting = erGUI);
  ~CAppBase() override;
  CAppBase(const CAppBase&) = delete;
  CAppBase& operator=(const CAppBase&) = delete;

  // The running application object; null when there is none or it is of
  // another class, and once it has been cleaned up at exit.
  static CAppBase* get();

  // Closes the top-level windows (without letting them refuse when force
  // is set); true, and the exit scheduled, when none refused.
  virtual bool scheduleExit(bool force);
  // Any thread.
  virtual uint64_t getMainThreadID();

  virtual int getStartupLocaleID();
  virtual void setStartupLocaleID(int language);
  virtual void changeLocale(wxWindow* parent, int language);
  virtual bool doLanguageDialog(wxWindow* parent);
  virtual void getSupportedLanguages(std::vector<int>& languages);
  virtual void addRequiredTranslationDomain(const basq::String& domain);
  virtual void addOptionalTranslationDomain(const basq::String& domain);
  // A path below the language folder of that language ("" for the locale's)
  // or of a fallback; empty when none exists.
  virtual CWindowsPath findLocalizedFileOrFolder(const CWindowsPath& relative, const basq::String& language) const;

  // Only once start-up has made the locale (hasLocale).
  const wxLocale& getLocale() const { return *m_locale; }
  bool hasLocale() const { return m_locale != nullptr; }
  basq::String getLocaleISOLangID() const;

  CWindowsPath getAppExecuteablePath() const { return m_executablePath; }
  CWindowsPath getSharedAppFilesPath() const { return m_sharedAppFilesPath; }
  CWindowsPath getResourcesPath() const { return m_resourcesPath; }
  CWindowsPath getLangPath() const { return m_langPath; }
  CWindowsPath getLogFilePath() const { return m_logFilePath; }

  int getOverrideExitCode() const { return m_overrideExitCode; }
  // Replaces the main loop's exit code; -1 for none.
  void setOverrideExitCode(int code) { m_overrideExitCode = code; }
  bool isExitScheduled() const { return m_exitScheduled; }
  bool closeAllTopLevelWindows(bool force);

  // The folder of the installation's shared files for that executable: the
  // folder holding the executable's folder, or the one above it when that
  // has neither "res" nor "lang".
  static CWindowsPath findSharedAppFilesPath(const CWindowsPath& executablePath);

  // Dispatches at most one pending event of the active event loop.
  static void doEventLoopOnce();
  // Dispatches until no event is pending, then runs the posted actions.
  static void doEventLoopUntilEmpty();

  bool OnInit() override;
  int OnRun() override;
  int OnExit() override;
  void CleanUp() override;
  void HandleEvent(wxEvtHandler* handler, wxEventFunction func, wxEvent& event) const override;
  // Handlers bound as functors (Bind with a lambda) get the same guard.
  void CallEventHandler(wxEvtHandler* handler, wxEventFunctor& functor, wxEvent& event) const override;
  void ProcessPendingEvents() override;

 protected:
  virtual void initCustomGlobalConfig() {}
  virtual void onStarted() {}
  virtual void initPaths();
  virtual void initResources() {}
  virtual void initLogging();
  virtual void deinitLogging();
  virtual void onLoggingInitialized() {}
  virtual void initCrashHandler() {}
  virtual void initCustomAppFramework() {}
  virtual wxLocale* createAndInitLocaleObject(int language);
  // language -1: the stored choice.
  virtual void initLocale(int language);
  virtual void initResourceHandlers();
  virtual void onInitError(const basq::String& message);
  virtual bool haveTranslation(const basq::String& language, const basq::String& domain,
                               const std::vector<basq::String>* folders);
  virtual void initSystemSignalHandlers();
  virtual void handleEventInternal(wxEvtHandler* handler, wxEventFunction func, wxEvent& event) const;
  virtual basq::P<basq::CXMLLog> createGlobalXMLLog();
  // A locked log file: -1 gives up (no log file), 0 lets the error go on,
  // anything else tries again; attempt counts from 0.
  virtual int handleLogLockingError(const basq::CLockFileError& error, int attempt);
  virtual basq::P<basq::CXMLLog> outerCreateGlobalXMLLog();

  // The global log factory handed to the base library. Without an
  // application object it throws.
  static basq::P<basq::CXMLLog> staticCreateGlobalXMLLog();

  // Loads an XML resource file, relative to the resources folder.
  void addResource(const CWindowsPath& path);

  void onActionEvent(CActionEvent& event);
  wxAppTraits* CreateTraits() override;

  // Runs in the signal handler when a fault hits a guarded event handler.
  static void handleCrashInEventHandler(int signal);
  static bool& getCrashInEventHandlerRef();

  ErrorReporting getErrorReporting() const { return m_errorReporting; }

  CWindowsPath m_logFileName;
  CWindowsPath m_logFilePath;

 private:
  void reportError(const basq::String& consolePrefix, const basq::String& message) const;
  void reportInitResourcesError(const basq::CError& error);
  void reportHandlerException(const std::exception& e) const;
  void callGuarded(wxEvtHandler* handler, wxEventFunctor* functor, wxEventFunction func, wxEvent& event) const;
  void releaseProcessHooks();
  // The event table's entry; wxWidgets calls handlers of wxEvent&.
  void dispatchActionEvent(wxEvent& event) { onActionEvent(static_cast<CActionEvent&>(event)); }

  CPaneliInit m_paneliInit{false};
  ErrorReporting m_errorReporting;
  wxLocale* m_locale = nullptr;
  basq::TArray<basq::String> m_requiredTranslationDomains;
  basq::TArray<basq::String> m_optionalTranslationDomains;
  CWindowsPath m_resourcesPath;
  CWindowsPath m_sharedAppFilesPath;
  CWindowsPath m_executablePath;
  CWindowsPath m_langPath;
  int m_overrideExitCode = -1;
  bool m_exitScheduled = false;
  bool m_loggingInitialized = false;
  uint64_t m_mainThreadID;
  mutable bool m_displayingEventError = false;
  mutable bool m_showingFatalError = false;
  CBasqXMLResourceHandler* m_xmlResourceHandler = nullptr;
  bool m_signalHandlerRegistered = false;

  wxDECLARE_EVENT_TABLE();
};

}  // namespace paneli
