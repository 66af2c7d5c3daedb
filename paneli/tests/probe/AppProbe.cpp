// One program with an application object, run by the tests as a child
// process (wxWidgets allows one application object per process). The first
// argument names the scenario; PROBE_ARG and PROBE_DIR give it its inputs.
// It reports on standard output, one "key: value" line at a time.

#include <signal.h>
#include <unistd.h>
#include <wx/choicdlg.h>
#include <wx/frame.h>
#include <wx/timer.h>
#include <wx/listbox.h>
#include <wx/listctrl.h>
#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/xrc/xmlres.h>
#include <wx/config.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "basq/BasqInit.h"
#include "basq/Crash.h"
#include "basq/Log.h"
#include "basq/SystemAccountManager.h"
#include "basq/TranslationService.h"
#include "basq/Thread.h"
#include "basq/XMLLog.h"
#include "paneli/AdminLaunch.h"
#include "paneli/AppBase.h"
#include "paneli/ExitApp.h"
#include "paneli/GoURLBuilder.h"
#include "paneli/UIUtils.h"
#include "paneli/WXString.h"

using basq::String;
using namespace paneli;

namespace {

// Set in main before the application object is made, because its constructor already reads it.
std::string g_scenario;

// An unset variable gives an empty string, the same as one set to nothing. The test of the pointer
// is needed because a std::string must not be built from null.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Flushed line by line: standard output to a pipe is buffered, and a scenario that ends in a
// signal or a crash would lose what had not been written yet.
void say(const std::string& key, const std::string& value) {
  std::printf("%s: %s\n", key.c_str(), value.c_str());
  std::fflush(stdout);
}

const char* yesNo(bool b) { return b ? "yes" : "no"; }

// Answers every modal dialog with OK and reports it; optionally runs a
// piece of work while the dialog "is open".
class BoxAnswerer : public basq::CBase, public IEventListener<ShowModalEvent> {
 public:
  // Runs at most once for each time it is set, during the first dialog that is neither a choice
  // nor a credentials dialog.
  std::function<void()> whileOpen;
  // Counts just the dialogs that neither answerChoice nor answerCredentials took.
  int boxes = 0;
  // Answers, in turn, for choice and credential dialogs: "cancel", a
  // language's canonical name, or "user:password".
  std::vector<std::string> answers;
  // Compared with the thread that shows a credentials dialog. runAdmin sets it before it registers
  // the listener.
  uint64_t mainThread = 0;
  // The two special kinds are tried first and set the result themselves. Any other dialog is
  // counted, reported with its title, and answered with OK. The message part stays empty unless
  // the dialog is a wxMessageDialog.
  void onEvent(ShowModalEvent& e) override {
    if (answerChoice(e) || answerCredentials(e)) return;
    ++boxes;
    auto* box = dynamic_cast<wxMessageDialog*>(e.dialog);
    say("box", fromWX(e.dialog->GetTitle()).toUTF8() + " | " + (box ? fromWX(box->GetMessage()).toUTF8() : ""));
    if (whileOpen) {
      // Taken out and cleared before the call, because the work may bring up another dialog and so
      // enter this method again. With the member still set, that inner call would start the same
      // work once more.
      auto work = std::move(whileOpen);
      whileOpen = nullptr;
      work();
    }
    e.result = wxID_OK;
  }
  // Nothing to do, as the listener keeps no pointer to its source.
  void onEventSourceDestroyed(TEventSource<ShowModalEvent>*) override {}

 private:
  // Answers are used up from the front. Once they run out the reply is "cancel", so a dialog that
  // keeps coming back is ended instead of being answered for ever.
  std::string nextAnswer() {
    if (answers.empty()) return "cancel";
    std::string a = answers.front();
    answers.erase(answers.begin());
    return a;
  }
  // The return value says whether the dialog was of this kind, not whether it was accepted. The
  // result starts as cancel and becomes OK when the wanted language is found in the list.
  bool answerChoice(ShowModalEvent& e) {
    auto* dialog = dynamic_cast<wxSingleChoiceDialog*>(e.dialog);
    if (!dialog) return false;
    const std::string answer = nextAnswer();
    say("language dialog", fromWX(dialog->GetTitle()).toUTF8());
    e.result = wxID_CANCEL;
    if (answer == "cancel") return true;
    // Null for a name wx does not know. The loop below then does not run and the dialog stays
    // cancelled.
    const wxLanguageInfo* wanted = wxLocale::FindLanguageInfo(answer);
    wxListBox* list = nullptr;
    // Takes the first list box among the dialog's direct children. It is used for reading the
    // entries, while the selection is made through the dialog.
    for (wxWindow* child : dialog->GetChildren())
      if (!list) list = dynamic_cast<wxListBox*>(child);
    for (int i = 0; wanted && list && i < static_cast<int>(list->GetCount()); ++i)
      if (list->GetString(i) == wanted->Description) {
        dialog->SetSelection(i);
        e.result = wxID_OK;
      }
    return true;
  }
  // Reports the thread and the error left by the previous attempt before it answers. A test can
  // thus see that a wrong password led to a second prompt, and why.
  bool answerCredentials(ShowModalEvent& e) {
    auto* dialog = dynamic_cast<CAdminCredentialsDialog*>(e.dialog);
    if (!dialog) return false;
    say("prompt", std::string("main thread=") + yesNo(basq::CThread::getCurrentID() == mainThread) +
                      " previous error=" + std::to_string(dialog->getAuthenticationError()));
    const std::string answer = nextAnswer();
    if (answer == "cancel") {
      e.result = wxID_CANCEL;
      return true;
    }
    // Splits at the first colon: "alice:secret" gives "alice" and "secret", "carol:" gives an
    // empty password, and a password may itself contain colons.
    const size_t colon = answer.find(':');
    dialog->setCredentials(String(answer.substr(0, colon)), String(answer.substr(colon + 1)));
    e.result = wxID_OK;
    return true;
  }
};

// "a:1;b:2" gives two answers. An empty text gives none, but a semicolon at the end adds an empty
// answer: for "a;" the loop runs again with start equal to the size, 2.
std::vector<std::string> splitAnswers(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size() && !text.empty()) {
    size_t end = text.find(';', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    // After the last piece end is the size of the text, so start goes one past it and the loop
    // stops.
    start = end + 1;
  }
  return out;
}

// Global, so that it outlives the application object. It must be joined before the program ends,
// since destroying a joinable std::thread terminates the process.
std::thread g_worker;  // joined after the application object is gone

enum {
  // Starts above wxID_HIGHEST to keep clear of the identifiers wx uses itself. ID_LAMBDA has no
  // entry in the event table below; onStarted binds it.
  ID_THROW_CERROR = wxID_HIGHEST + 1,
  ID_THROW_STD,
  ID_THROW_INT,
  ID_NULL_WRITE,
  ID_NEXT,
  ID_LAMBDA,
};

// Event handlers that misbehave on request, reached through the event table
// (so through HandleEvent).
class Thrower : public wxEvtHandler {
 public:
  // The three throwing handlers cover the library's own error, a standard exception and a value
  // that is no exception class, which a catch of std::exception would miss.
  void onThrowCError(wxCommandEvent&) { throw basq::CError("broken handler"); }
  void onThrowStd(wxCommandEvent&) { throw std::runtime_error("standard failure"); }
  void onThrowInt(wxCommandEvent&) { throw 42; }
  // Raises a memory fault instead of a C++ exception, so no catch clause is meant to see it.
  // initCrashHandler installs a handler for this scenario.
  void onNullWrite(wxCommandEvent&) {
    volatile uintptr_t address = 4096;  // not null, so the checker lets it reach the hardware
    *reinterpret_cast<volatile int*>(address) = 42;
  }
  // Queued after a failing handler, its line in the output shows that events are still being
  // dispatched.
  void onNext(wxCommandEvent&) { say("next event", "handled"); }

  // QueueEvent takes ownership of the event and returns at once. The handler runs later, from the
  // event loop, not inside this call.
  void queue(int id) { QueueEvent(new wxCommandEvent(wxEVT_MENU, id)); }

  wxDECLARE_EVENT_TABLE();
};

// Entries here are dispatched through HandleEvent, unlike the functor that onStarted binds for
// ID_LAMBDA.
wxBEGIN_EVENT_TABLE(Thrower, wxEvtHandler)
  EVT_MENU(ID_THROW_CERROR, Thrower::onThrowCError)
  EVT_MENU(ID_THROW_STD, Thrower::onThrowStd)
  EVT_MENU(ID_THROW_INT, Thrower::onThrowInt)
  EVT_MENU(ID_NULL_WRITE, Thrower::onNullWrite)
  EVT_MENU(ID_NEXT, Thrower::onNext)
wxEND_EVENT_TABLE()

// A frame that refuses to close unless forced.
class StubbornFrame : public wxFrame {
 public:
  StubbornFrame() : wxFrame(nullptr, wxID_ANY, "stubborn") {
    // An ordinary close request can be vetoed and is. When the request allows no veto, the handler
    // has to destroy the frame itself, since handling the event replaces the default that would do
    // so.
    Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent& e) {
      if (e.CanVeto()) {
        say("close", "vetoed");
        e.Veto();
        return;
      }
      say("close", "forced");
      Destroy();
    });
  }
};

// The local pointer lets go of the action when the function returns, so the queue has to keep the
// action alive until it has run.
void post(std::function<void()> f) {
  basq::P<CAction> a(new CLambdaAction(std::move(f)));
  a->post();
}

class ProbeApp : public CAppBase {
 public:
  explicit ProbeApp(ErrorReporting mode) : CAppBase(mode) {
    SetAppName("App");
    // Set in the constructor so that the name is in place before OnInit runs.
    m_logFileName = CWindowsPath("prog.xml");
    if (g_scenario == "languages" || g_scenario == "languageDialog") addRequiredTranslationDomain("app");
  }

  using CAppBase::initLogging;
  using CAppBase::staticCreateGlobalXMLLog;

  // The two flags bracket the call of the base class, so onStarted can tell whether it runs during
  // OnInit or after it.
  bool OnInit() override {
    m_inOnInit = true;
    const bool ok = CAppBase::OnInit();
    m_inOnInit = false;
    m_onInitReturned = true;
    say("OnInit", ok ? "true" : "false");
    return ok;
  }

  bool OnCmdLineParsed(wxCmdLineParser& parser) override {
    // Asks for the exit before the base class deals with the command line, and reports whether the
    // request was accepted.
    if (g_scenario == "exitWhileParsing") say("scheduleExit", scheduleExit(false) ? "true" : "false");
    return CAppBase::OnCmdLineParsed(parser);
  }

  void OnEventLoopEnter(wxEventLoopBase* loop) override {
    // The pointer may be null. Testing IsMain leaves out the nested loops that modal dialogs run.
    if (loop && loop->IsMain()) say("main loop", "entered");
    CAppBase::OnEventLoopEnter(loop);
  }

  void OnUnhandledException() override {
    // Rethrows the current exception to learn its type. That works because wx calls this method
    // from inside a catch handler; with no exception in flight, a bare throw would end the
    // program.
    try {
      throw;
    } catch (const basq::CLockFileError& e) {
      say("unhandled", "CLockFileError " + e.getMessage().toUTF8());
    } catch (const std::exception& e) {
      say("unhandled", e.what());
    }
  }

 protected:
  void initCrashHandler() override {
    // The base version is not called, so in the other scenarios this override installs nothing.
    // The handler gets PROBE_DIR and the path of the log file.
    if (g_scenario == "handlerNullWrite")
      basq::CCrashManager::get().setGlobalHandler(
          new basq::CCrashHandler(String(env("PROBE_DIR")), "prog", getLogFilePath().getString(), false));
  }

  void initResources() override {
    if (g_scenario == "resources") addResource(CWindowsPath(String(env("PROBE_ARG"))));
  }

  // Just the lockPolicy scenario replaces the policy. It records the attempt numbers and answers
  // 1, 1 and -1 for attempts 0, 1 and 2, then 0. The number indexes the table, so it must count
  // from 0. Three calls leave "0 1 2" in m_attempts.
  int handleLogLockingError(const basq::CLockFileError& error, int attempt) override {
    if (g_scenario != "lockPolicy") return CAppBase::handleLogLockingError(error, attempt);
    m_attempts += (m_attempts.empty() ? "" : " ") + std::to_string(attempt);
    static const int answers[] = {1, 1, -1};
    return attempt < 3 ? answers[attempt] : 0;
  }

  basq::P<basq::CXMLLog> createGlobalXMLLog() override {
    // Counted next to the attempts, so the output shows how many times a log was created for the
    // answers given above.
    ++m_createCalls;
    return CAppBase::createGlobalXMLLog();
  }

  void onStarted() override;

 private:
  void runActions();
  void runLanguages();
  void runAdmin();
  void runHandler(int id, bool gui);
  // A common end for the scenarios. The frame it may create is never shown; it is there so that a
  // window exists when the exit is scheduled.
  void finish() {
    // The main loop ends with its last top-level window.
    if (!wxTopLevelWindows.GetCount()) new wxFrame(nullptr, wxID_ANY, "last");
    scheduleExit(true);
  }

  bool m_inOnInit = false;
  bool m_onInitReturned = false;
  std::string m_attempts;
  int m_createCalls = 0;
  // A member, so that it is still there when the events queued on it are dispatched after
  // onStarted has returned.
  Thrower m_thrower;
  // A member for the same reason: it fires after runAdmin has returned, and a local timer would be
  // destroyed before that.
  wxTimer m_timer;
};

// Picks the scenario by name. A new branch must lead to finish() or to another way out, at once or
// through something it posts, or the main loop keeps running and the test waits. Names not listed
// here, such as "afterExit", go straight to the finish() at the end.
void ProbeApp::onStarted() {
  const std::string& s = g_scenario;
  say("onStarted", std::string("inside OnInit=") + yesNo(m_inOnInit) + " OnInit returned=" + yesNo(m_onInitReturned) +
                       " main thread=" + yesNo(basq::CThread::getCurrentID() == getMainThreadID()));
  if (s == "actions") return runActions();
  if (s == "exitCode") {
    // Two exit codes compete: the override from PROBE_ARG and the 7 given to the loop. The status
    // of the process shows which one counts.
    setOverrideExitCode(std::stoi(env("PROBE_ARG")));
    GetMainLoop()->ScheduleExit(7);
    return;
  }
  if (s == "sigterm") {
    setOverrideExitCode(5);
    // The order matters. The unforced exit is posted first and meets a frame that vetoes it. The
    // action posted next reports whether an exit is scheduled after that, and then sends SIGTERM
    // to this process. "close: forced" in the output shows that the second exit overrode the
    // frame.
    new StubbornFrame;
    basq::P<CAction> unforced(new CExitAppAction);
    unforced->post();
    post([this] {
      say("unforced exit scheduled", yesNo(isExitScheduled()));
      ::kill(::getpid(), SIGTERM);
    });
    return;
  }
  if (s == "handlerCError") return runHandler(ID_THROW_CERROR, false);
  if (s == "handlerStd") return runHandler(ID_THROW_STD, false);
  if (s == "handlerInt") return runHandler(ID_THROW_INT, false);
  if (s == "handlerNullWrite") return runHandler(ID_NULL_WRITE, false);
  if (s == "handlerLambda") {
    // Bound as a functor: wxWidgets calls it without HandleEvent.
    m_thrower.Bind(wxEVT_MENU, [](wxCommandEvent&) { throw std::runtime_error("lambda failure"); }, ID_LAMBDA);
    return runHandler(ID_LAMBDA, false);
  }
  if (s == "handlerNested") return runHandler(ID_THROW_CERROR, true);
  if (s == "resources") {
    say("resources path", getResourcesPath().toUTF8());
    say("lang path", getLangPath().toUTF8());
    auto* frame = new wxFrame(nullptr, wxID_ANY, "resources");
    // Null when the resource is not found. The checks below test the pointer first, so a missing
    // panel is reported as "no" and does not crash the probe.
    wxPanel* panel = wxXmlResource::Get()->LoadPanel(frame, "probePanel");
    say("panel", yesNo(panel != nullptr));
    say("list control", yesNo(panel && wxDynamicCast(panel->FindWindow("probeList"), wxListCtrl)));
    say("static box",
        yesNo(panel && panel->GetSizer() && dynamic_cast<wxStaticBoxSizer*>(panel->GetSizer()->GetItem(size_t(0))->GetSizer())));
    return finish();
  }
  if (s == "logging") {
    wxLogMessage("wx record from the main thread");
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
      threads.emplace_back([t] {
        for (int i = 0; i < 200; ++i) basq::logInfo(String("record " + std::to_string(i) + " of thread " + std::to_string(t)));
      });
    // The threads write 400 records between them. Joining here makes sure that they are done
    // before logging is set up again below.
    for (auto& t : threads) t.join();
    wxLog* before = wxLog::GetActiveTarget();
    // A new file name followed by a second initLogging. The target from before is compared with
    // the one after, and the path is printed to show which name is in force.
    m_logFileName = CWindowsPath("other.xml");
    initLogging();
    say("second initLogging kept the target", yesNo(wxLog::GetActiveTarget() == before));
    say("log file", getLogFilePath().toUTF8());
    return finish();
  }
  // Dialogs are top-level windows: without a main window the loop would
  // end when the first one goes.
  if (s.rfind("admin", 0) == 0 || s.rfind("language", 0) == 0) new wxFrame(nullptr, wxID_ANY, "main");
  if (s == "languages") return runLanguages();
  if (s == "languageDialog") {
    basq::P<BoxAnswerer> answerer(new BoxAnswerer);
    answerer->answers = splitAnswers(env("PROBE_ARG"));
    g_ShowModalEvent.addListener(answerer.get());
    say("dialog", doLanguageDialog(nullptr) ? "true" : "false");
    g_ShowModalEvent.removeListener(answerer.get());
    say("stored", fromWX(wxConfigBase::Get()->Read("startupLocaleID", "<none>")).toUTF8());
    return finish();
  }
  if (s == "admin" || s == "adminAtExit") return runAdmin();
  if (s == "lockPolicy") {
    say("attempts", m_attempts);
    say("create calls", std::to_string(m_createCalls));
    // Takes the global log if there is one. The brackets around its path make an empty path
    // visible in the output.
    basq::P<basq::CXMLLog> log = basq::CXMLLog::getGlobalIfExists();
    say("global log file", log ? "[" + log->getFilePath().toUTF8() + "]" : "none");
    return finish();
  }
  finish();
}

// Four threads post numbered actions and drop them at once; every action
// checks where it runs.
void ProbeApp::runActions() {
  // 4 threads with 10000 actions each make 40000, the number that check waits for.
  constexpr int kThreads = 4, kPerThread = 10000;
  struct Shared {
    std::atomic<bool> inPost{false};
    std::vector<int> next = std::vector<int>(kThreads, 0);
    bool inOrder = true, onMainThread = true, insidePost = false;
    int ran = 0;
  };
  // Held by shared pointer because the actions run after this function has returned, when its
  // locals are gone.
  auto shared = std::make_shared<Shared>();
  const uint64_t mainID = getMainThreadID();
  // Order is checked for each posting thread by itself, as the threads may interleave freely.
  // next[thread] is the number expected next: after actions 0, 1 and 2 it is 3, and an action
  // numbered 4 would then clear inOrder.
  auto check = [shared, mainID, this](int thread, int number) {
    if (shared->next[thread] != number) shared->inOrder = false;
    shared->next[thread] = number + 1;
    if (basq::CThread::getCurrentID() != mainID) shared->onMainThread = false;
    if (shared->inPost) shared->insidePost = true;
    // Every action but the last returns here. The one that brings ran to 40000 reports the results
    // and posts the remaining steps.
    if (++shared->ran != kThreads * kPerThread) return;
    say("posted actions in order", yesNo(shared->inOrder));
    say("on the main thread", yesNo(shared->onMainThread));
    say("ran inside post", yesNo(shared->insidePost));

    // A failing action is reported; the next one still runs.
    post([] { throw basq::CError("action failed"); });
    post([] { say("after the failing action", "ran"); });

    // Dropped after its call: runs once, and what it held is freed then.
    auto held = std::make_shared<int>(1);
    std::weak_ptr<int> watch = held;
    auto calls = std::make_shared<int>(0);
    // The second argument asks for the function to be dropped after its call. The lambda holds a
    // copy of held, so after the reset below that copy alone keeps the object alive, and watch
    // expires when the lambda is freed.
    basq::P<CAction> once(new CLambdaAction([held, calls] { ++*calls; }, true));
    held.reset();
    once->post();
    // Posted a second time on purpose: the count reported below should still be 1.
    once->post();
    // Posted last, so it runs after both postings of once. It holds the weak pointer, which does
    // not keep the object alive.
    post([this, watch, calls] {
      say("drop after call ran", std::to_string(*calls));
      say("captured freed", yesNo(watch.expired()));
      finish();
    });
  };
  // From the main thread the action runs later, never inside post.
  shared->inPost = true;
  post([check] {});
  shared->inPost = false;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, check] {
      for (int i = 0; i < kPerThread; ++i) {
        // The action's last local reference goes at the end of each round, often before the main
        // thread can run it, which tests that posting keeps it alive.
        basq::P<CAction> a(new CLambdaAction([t, i, check] { check(t, i); }));
        a->post();
      }
    });
  // Blocks the main thread until everything is posted. This works because post does not wait for
  // an action to run; if it did, the two sides would wait for each other.
  for (auto& t : threads) t.join();
}

void ProbeApp::runLanguages() {
  std::vector<int> languages;
  getSupportedLanguages(languages);
  std::string names;
  for (int id : languages) names += " " + fromWX(wxLocale::GetLanguageInfo(id)->CanonicalName).toUTF8();
  say("supported", names);
  // Zero means that no startup language is set, and then there is no language record to look up.
  const int startup = getStartupLocaleID();
  say("startup language", startup ? fromWX(wxLocale::GetLanguageInfo(startup)->CanonicalName).toUTF8() : "none");
  say("locale", getLocaleISOLangID().toUTF8());
  basq::P<CGoURLBuilder> urls(new CGoURLBuilder("https://go.example.test", "https://go.example.test", "p", "1", "e",
                                                basq::CSoftwareReleaseStage("release")));
  const String url = urls->getURL("t");
  const size_t loc = url.find("&loc=");
  // Cuts out the one parameter, from "&loc=" up to the next ampersand. Searching from loc + 1
  // skips the ampersand it begins with.
  say("go url", url.substr(loc, url.find(u'&', loc + 1) - loc).toUTF8());
  // The brackets show an empty result, where no file was found for the language, as "[]".
  for (const char* language : {"de_DE", "pt_BR", "en_US"})
    say(std::string("localized for ") + language,
        "[" + findLocalizedFileOrFolder(CWindowsPath("help.html"), language).toUTF8() + "]");
  say("translated", basq::ITranslationService::get()->translate("Language changed").toUTF8());
  finish();
}

// The command runs a recorder the test made; PROBE_ARG holds the answers
// for the dialogs, PROBE_WORKER=1 calls from another thread.
void ProbeApp::runAdmin() {
  basq::CSystemAccountManager& accounts = basq::CSystemAccountManager::get();
  if (env("PROBE_NON_ADMIN") == "1") accounts.setPretendNonAdminForTests(true);
  // One administrator with a password, one with an empty password, and one user who is no
  // administrator. Accounts that already exist are left as they are.
  for (const auto& [name, password, group] : {std::tuple<const char*, const char*, const char*>{"alice", "secret", "Administrators"},
                                              {"carol", "", "Administrators"},
                                              {"dave", "pw", "Users"}})
    if (!accounts.accountExists(name)) accounts.createUserAccount(name, password, "", group);
  basq::P<BoxAnswerer> answerer(new BoxAnswerer);
  answerer->answers = splitAnswers(env("PROBE_ARG"));
  answerer->mainThread = getMainThreadID();
  g_ShowModalEvent.addListener(answerer.get());
  // The second argument contains a space, so the recorder shows whether it arrives as one argument
  // or as two.
  const basq::CExecCommand command(String(env("PROBE_COMMAND")), {"--flag", "two words"});
  // Catches the error here because the lambda may run on a worker thread, where an escaping
  // exception would terminate the program. The command is captured by value since the thread can
  // outlive this function.
  auto launch = [command](bool useMainThread) {
    try {
      basq::P<basq::CProcess> process = execAsyncAsAdminWithGUIPrompt(command, nullptr, useMainThread, false);
      say("admin result", process ? "started" : "no process");
    } catch (const basq::CError& e) {
      say("admin error", std::to_string(e.getCode()) + " " + e.getMessage().toUTF8());
    }
  };
  if (g_scenario == "adminAtExit") {
    // The launch is still queued when the application object goes: posted
    // from a timer, outside the processing of pending events, which stays
    // suspended from here on.
    SuspendProcessingOfPendingEvents();
    m_timer.Bind(wxEVT_TIMER, [this, launch, answerer](wxTimerEvent&) {
      g_worker = std::thread([launch] { launch(true); });
      // Waits in steps of a millisecond, for about ten seconds at most, until the worker's launch
      // has put something in the queue. Finishing earlier could end the application before the
      // launch was queued.
      for (int i = 0; i < 10000 && !HasPendingEvents(); ++i) basq::CThread::sleep(1);
      g_ShowModalEvent.removeListener(answerer.get());
      finish();
    });
    m_timer.StartOnce(1);
    return;
  }
  if (env("PROBE_WORKER") == "1") {
    g_worker = std::thread([launch, answerer, this] {
      launch(true);
      // Posted from the worker once launch has returned, so the listener is removed and the exit
      // scheduled on the main thread. The captured pointer keeps the answerer alive until then.
      post([this, answerer] {
        g_ShowModalEvent.removeListener(answerer.get());
        finish();
      });
    });
    return;
  }
  // Called on the main thread, so the prompt can be shown directly and useMainThread is false.
  launch(false);
  g_ShowModalEvent.removeListener(answerer.get());
  finish();
}

// Queues the failing event and then what must still work after it. The plain form expects the
// "next event" line before the exit; the GUI form counts the boxes instead.
void ProbeApp::runHandler(int id, bool gui) {
  if (gui) {
    basq::P<BoxAnswerer> answerer(new BoxAnswerer);
    // While the first box is open, a second handler throws.
    answerer->whileOpen = [this, id] {
      wxCommandEvent again(wxEVT_MENU, id);
      // ProcessEvent calls the handler right away, inside the dialog's event, where a queued event
      // would wait. The second failure thus happens while the first box still counts as open.
      m_thrower.ProcessEvent(again);
    };
    g_ShowModalEvent.addListener(answerer.get());
    m_thrower.queue(id);
    // Posted after the failing event, to report the count of boxes once that event has been
    // handled. Its copy of the pointer keeps the answerer alive after this function returns.
    post([this, answerer] {
      g_ShowModalEvent.removeListener(answerer.get());
      say("boxes", std::to_string(answerer->boxes));
      finish();
    });
    return;
  }
  m_thrower.queue(id);
  m_thrower.queue(ID_NEXT);
  // Posted last, so that the exit does not overtake the two events queued before it.
  post([this] { finish(); });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s scenario\n", argv[0]);
    return 2;
  }
  g_scenario = argv[1];
  // Keeps the base library (and its log) after the application object.
  basq::P<basq::CBasqInit> basqInit(new basq::CBasqInit);
  const bool gui = g_scenario == "handlerNested";
  // With an instance already set, wxEntry uses it instead of creating one. The GUI error reporting
  // is chosen for the nested scenario alone, as that one counts message boxes.
  wxApp::SetInstance(new ProbeApp(gui ? CAppBase::erGUI : CAppBase::erConsole));
  // wx is given just the program name. The scenario would otherwise reach its command line parser
  // as an argument.
  int wxArgc = 1;
  char* wxArgv[] = {argv[0], nullptr};
  const int rc = wxEntry(wxArgc, wxArgv);
  // wxEntry has deleted the application object by now. Joining while the loop still ran could
  // block for ever, as the worker may be waiting for the main thread.
  if (g_worker.joinable()) g_worker.join();
  if (g_scenario == "afterExit") {
    // Nothing the application object registered reaches it now.
    say("application object", yesNo(CAppBase::get() != nullptr));
    try {
      ProbeApp::staticCreateGlobalXMLLog();
      say("log factory", "made a log");
    } catch (const basq::CError& e) {
      say("log factory", e.getMessage().toUTF8());
    }
    basq::P<CAction> exitAction(new CExitAppAction(true));
    // Posts an exit with no application object left. The pump below runs what is queued by hand,
    // since no event loop remains, and its count is reported.
    exitAction->post();
    say("pumped", std::to_string(pumpPostedActions()));
    ::kill(::getpid(), SIGTERM);
    ::sleep(10);
    // Reached if the signal did not end the process, which is what SIGTERM does by default. The
    // pause before it gives a delayed reaction time to show.
    say("survived SIGTERM", "yes");
  }
  return rc;
}
