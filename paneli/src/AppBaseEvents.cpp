/*
 * Runs event handlers behind a guard that turns standard exceptions into error reports, and drives
 * the main loop, the closing of windows and the shutdown. Both event entry points end in
 * callGuarded, which sets a fault filter for the thread while the handler runs. A fault ends the
 * process at once; an exception of an unknown type only sets a process-wide flag, and the next
 * guarded event ends the process. At exit the threads are stopped before logging is taken down,
 * since they may still write to the log.
 */
#include <unistd.h>
#include <wx/evtloop.h>
#include <wx/toplevel.h>

#include <set>

#include "basq/Crash.h"
#include "basq/INIContent.h"
#include "basq/Log.h"
#include "basq/Thread.h"
#include "basq/TranslationService.h"
#include "paneli/AppBase.h"
#include "paneli/UIUtils.h"

namespace paneli {

namespace {

constexpr int kErrorBoxStyle = wxOK | wxICON_ERROR;  // 516

// Where Windows shows a system message box, the text goes to standard
// error. Also called from a signal handler: write(2) only.
void writeFatalErrorText() {
  static const char kText[] =
      "Fatal error: The application experienced a serious problem and has to be closed.\n\n"
      "Please contact the support.\n";
  // write may take fewer bytes than it is given, so the loop goes on from what is done. The size
  // is reduced by one to leave out the closing null.
  size_t done = 0;
  while (done < sizeof kText - 1) {
    ssize_t n = ::write(2, kText + done, sizeof kText - 1 - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Restores the thread's fault filter on every way out.
class CFaultFilterScope {
 public:
  // The setter hands back the filter it replaces, so scopes can nest: a handler that runs a modal
  // loop starts inner guards, and each puts the outer filter back.
  explicit CFaultFilterScope(basq::CCrashManager::FaultFilter filter)
      : m_previous(basq::CCrashManager::setThreadFaultFilter(filter)) {}
  ~CFaultFilterScope() { basq::CCrashManager::setThreadFaultFilter(m_previous); }
  CFaultFilterScope(const CFaultFilterScope&) = delete;
  CFaultFilterScope& operator=(const CFaultFilterScope&) = delete;

 private:
  basq::CCrashManager::FaultFilter m_previous;
};

}  // namespace

// --- error reporting

void CAppBase::reportError(const basq::String& consolePrefix, const basq::String& message) const {
  if (m_errorReporting == erConsole) {
    basq::printErrLine(consolePrefix + message);
    return;
  }
  // The prefix is for the console only; here the translated title marks the text as an error.
  messageBox(message, basq::ITranslationService::get()->translate("Error"), kErrorBoxStyle);
}

void CAppBase::onInitError(const basq::String& message) { reportError("Fatal init error: ", message); }

void CAppBase::onActionEvent(CActionEvent& event) {
  // Only CError is dealt with here. Any other exception passes on to the caller.
  try {
    event.performAction();
  } catch (const basq::CError& e) {
    basq::logError(e, "Exception while performing action event.");
    if (m_errorReporting == erConsole) {
      basq::printErrLine("Fatal error: " + e.getMessage());
    } else {
      const basq::String title = basq::ITranslationService::get()->translate("Error");
      messageBox(title + "\n\n" + e.getMessage(), title, kErrorBoxStyle);
    }
  }
}

// --- guarded event handling

bool& CAppBase::getCrashInEventHandlerRef() {
  // Static because handleCrashInEventHandler has no object to ask. Nothing here sets it back to
  // false.
  static bool crashed = false;
  return crashed;
}

void CAppBase::handleCrashInEventHandler(int signal) {
  // Returning from a fault is not possible here, so the process ends now:
  // the text, then the installed crash handler's report.
  writeFatalErrorText();
  getCrashInEventHandlerRef() = true;
  // Must come before _exit, which runs no destructors or atexit functions and flushes no stdio
  // buffers.
  basq::CCrashManager::globalCrashHook(signal);
  ::_exit(kCrashExitCode);
}

void CAppBase::HandleEvent(wxEvtHandler* handler, wxEventFunction func, wxEvent& event) const {
  callGuarded(handler, nullptr, func, event);
}

void CAppBase::CallEventHandler(wxEvtHandler* handler, wxEventFunctor& functor, wxEvent& event) const {
  // Functors that wrap a plain event method take the HandleEvent route; others, such as a bound
  // lambda, are called as functors.
  if (wxEventFunction method = functor.GetEvtMethod()) {
    HandleEvent(handler, method, event);
    return;
  }
  callGuarded(handler, &functor, nullptr, event);
}

// One of functor and func is null, and a non-null functor decides the path.
void CAppBase::callGuarded(wxEvtHandler* handler, wxEventFunctor* functor, wxEventFunction func,
                           wxEvent& event) const {
  // Example: a handler throws an int, the flag is set and the call returns normally; the next
  // event stops here with the text and the crash exit code.
  if (getCrashInEventHandlerRef() && !m_showingFatalError) {
    m_showingFatalError = true;
    writeFatalErrorText();
    m_showingFatalError = false;
    ::_exit(kCrashExitCode);
  }
  // Declared outside the try block, so the filter also covers the reporting done in the catch
  // blocks.
  CFaultFilterScope guard(&handleCrashInEventHandler);
  try {
    if (functor) {
      // A functor has no method for handleEventInternal; it gets the same
      // treatment of standard exceptions.
      try {
        (*functor)(handler, event);
      } catch (const std::exception& e) {
        reportHandlerException(e);
      }
    } else {
      handleEventInternal(handler, func, event);
    }
  } catch (...) {
    // Not a standard exception: the handler's state is unknown, so the
    // process ends at the next event.
    getCrashInEventHandlerRef() = true;
    // Logging may throw as well, and that must not leave the guard.
    try {
      basq::logError("Exception of unknown type thrown from event handler. The application will be closed.");
    } catch (...) {
    }
  }
}

void CAppBase::handleEventInternal(wxEvtHandler* handler, wxEventFunction func, wxEvent& event) const {
  try {
    (handler->*func)(event);
  } catch (const std::exception& e) {
    reportHandlerException(e);
  }
}

void CAppBase::reportHandlerException(const std::exception& e) const {
  // A message box runs its own event loop, whose handlers come back through callGuarded. If one
  // fails while the box is open it is only logged; otherwise a handler that fails repeatedly would
  // stack up boxes.
  if (m_displayingEventError) {
    try {
      basq::logError(e, "Exception thrown from event handler while already displaying error message. Ignoring this one!");
    } catch (const std::exception&) {
    }
    return;
  }
  try {
    basq::logError(e, "Exception thrown from event handler. Displaying error message.");
  } catch (const std::exception&) {
  }
  const auto* error = dynamic_cast<const basq::CError*>(&e);
  const basq::String message = error ? error->getMessage() : basq::String(e.what());
  m_displayingEventError = true;
  try {
    reportError("Error: ", message);
  } catch (const std::exception& shown) {
    try {
      basq::logError(shown, "wxMessageBox threw exception while displaying event exception. Ignoring.");
    } catch (const std::exception&) {
    }
  }
  m_displayingEventError = false;
}

void CAppBase::ProcessPendingEvents() { wxApp::ProcessPendingEvents(); }

// --- main loop and exit

int CAppBase::OnRun() {
  int result = 0;
  // If the exit was scheduled before the loop started, the loop is not entered and the result
  // stays 0.
  if (!m_exitScheduled) {
    try {
      result = wxApp::OnRun();
    } catch (const std::exception& e) {
      basq::logError(e, "Caught exception in main loop");
      throw;
    }
  }
  // -1 stands for "no override". With a loop result of 0 and an override of 3, the process returns
  // 3.
  return m_overrideExitCode != -1 ? m_overrideExitCode : result;
}

// The flag is set only when no window refused. After a refusal, windows closed before it stay
// closed and the application goes on.
bool CAppBase::scheduleExit(bool force) {
  if (!closeAllTopLevelWindows(force)) return false;
  m_exitScheduled = true;
  return true;
}

bool CAppBase::closeAllTopLevelWindows(bool force) {
  // The top window is normally in wxTopLevelWindows too; the set keeps it from being asked twice.
  std::set<wxWindow*> handled;
  auto closeOnce = [&](wxWindow* window) {
    wxWindow* top = wxGetTopLevelParent(window);
    if (!top || !handled.insert(top).second) return true;
    // A window already on its way out counts as closed.
    if (top->IsBeingDeleted() || wxPendingDelete.Member(top)) return true;
    return top->Close(force);
  };
  // The main window is asked first, so its refusal leaves the others open.
  if (wxWindow* top = GetTopWindow())
    if (!closeOnce(top)) return false;
  for (wxWindowList::compatibility_iterator node = wxTopLevelWindows.GetFirst(); node;) {
    wxWindow* window = node->GetData();
    // Step on before closing, since closing can take the window's node out of the list.
    node = node->GetNext();
    if (!closeOnce(window)) return false;
  }
  return true;
}

int CAppBase::OnExit() {
  const int result = wxApp::OnExit();
  try {
    basq::logInfo("App exiting. Stopping all threads.");
    if (basq::CThreadList::get().stopAllThreads(30000, true)) {
      basq::logInfo("All threads stopped.");
    } else {
      basq::logDebug(
          "\n\nWARNING, WARNING, WARNING: not all threads could be stopped in ~CApp. Deadlocks, crashes and memory "
          "leaks may occur.\n\n\n");
      basq::logWarning("Not all threads could be stopped.");
    }
  } catch (const std::exception& e) {
    basq::logError(e, "Exception in CApp::OnExit. Ignoring.");
  }
  // Has to be logged before deinitLogging removes the target.
  basq::logInfo("Disposing global objects. This includes the log, so this is likely the last entry.");
  try {
    deinitLogging();
  } catch (const std::exception& e) {
    basq::logError(e, "Exception in CApp::OnExit. Ignoring.");
  }
  return result;
}

void CAppBase::CleanUp() {
  // wxWidgets skips OnExit when OnInit fails but still calls CleanUp, so logging is ended here
  // too. After a normal OnExit there is usually no target left and the delete does nothing.
  deinitLogging();
  wxApp::CleanUp();
  releaseProcessHooks();
}

void CAppBase::doEventLoopOnce() {
  wxEventLoopBase* loop = wxEventLoopBase::GetActive();
  // Dispatch waits when the queue is empty, hence the Pending test.
  if (loop && loop->Pending()) loop->Dispatch();
}

void CAppBase::doEventLoopUntilEmpty() {
  for (;;) {
    // Fetched anew each round, because a dispatched handler may have ended the active loop or
    // started another.
    wxEventLoopBase* loop = wxEventLoopBase::GetActive();
    if (!loop || !loop->Pending()) break;
    loop->Dispatch();
  }
  if (wxAppConsole* app = wxAppConsole::GetInstance()) app->ProcessPendingEvents();
  pumpPostedActions();
}

}  // namespace paneli
