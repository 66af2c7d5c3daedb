// One program with an application object, run by the tests as a child
// process (wxWidgets allows one application object per process). The first
// argument names the scenario; PROBE_ARG and PROBE_DIR give it its inputs.
// It reports on standard output, one "key: value" line at a time.

#include <signal.h>
#include <unistd.h>
#include <wx/frame.h>
#include <wx/listctrl.h>
#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/xrc/xmlres.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "basq/BasqInit.h"
#include "basq/Crash.h"
#include "basq/Log.h"
#include "basq/Thread.h"
#include "basq/XMLLog.h"
#include "paneli/AppBase.h"
#include "paneli/ExitApp.h"
#include "paneli/UIUtils.h"
#include "paneli/WXString.h"

using basq::String;
using namespace paneli;

namespace {

std::string g_scenario;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void say(const std::string& key, const std::string& value) {
  std::printf("%s: %s\n", key.c_str(), value.c_str());
  std::fflush(stdout);
}

const char* yesNo(bool b) { return b ? "yes" : "no"; }

// Answers every modal dialog with OK and reports it; optionally runs a
// piece of work while the dialog "is open".
class BoxAnswerer : public basq::CBase, public IEventListener<ShowModalEvent> {
 public:
  std::function<void()> whileOpen;
  int boxes = 0;
  void onEvent(ShowModalEvent& e) override {
    ++boxes;
    auto* box = dynamic_cast<wxMessageDialog*>(e.dialog);
    say("box", fromWX(e.dialog->GetTitle()).toUTF8() + " | " + (box ? fromWX(box->GetMessage()).toUTF8() : ""));
    if (whileOpen) {
      auto work = std::move(whileOpen);
      whileOpen = nullptr;
      work();
    }
    e.result = wxID_OK;
  }
  void onEventSourceDestroyed(TEventSource<ShowModalEvent>*) override {}
};

enum {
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
  void onThrowCError(wxCommandEvent&) { throw basq::CError("broken handler"); }
  void onThrowStd(wxCommandEvent&) { throw std::runtime_error("standard failure"); }
  void onThrowInt(wxCommandEvent&) { throw 42; }
  void onNullWrite(wxCommandEvent&) {
    volatile uintptr_t address = 4096;  // not null, so the checker lets it reach the hardware
    *reinterpret_cast<volatile int*>(address) = 42;
  }
  void onNext(wxCommandEvent&) { say("next event", "handled"); }

  void queue(int id) { QueueEvent(new wxCommandEvent(wxEVT_MENU, id)); }

  wxDECLARE_EVENT_TABLE();
};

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

void post(std::function<void()> f) {
  basq::P<CAction> a(new CLambdaAction(std::move(f)));
  a->post();
}

class ProbeApp : public CAppBase {
 public:
  explicit ProbeApp(ErrorReporting mode) : CAppBase(mode) {
    SetAppName("App");
    m_logFileName = CWindowsPath("prog.xml");
  }

  using CAppBase::initLogging;
  using CAppBase::staticCreateGlobalXMLLog;

  bool OnInit() override {
    m_inOnInit = true;
    const bool ok = CAppBase::OnInit();
    m_inOnInit = false;
    m_onInitReturned = true;
    say("OnInit", ok ? "true" : "false");
    return ok;
  }

  bool OnCmdLineParsed(wxCmdLineParser& parser) override {
    if (g_scenario == "exitWhileParsing") say("scheduleExit", scheduleExit(false) ? "true" : "false");
    return CAppBase::OnCmdLineParsed(parser);
  }

  void OnEventLoopEnter(wxEventLoopBase* loop) override {
    if (loop && loop->IsMain()) say("main loop", "entered");
    CAppBase::OnEventLoopEnter(loop);
  }

  void OnUnhandledException() override {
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
    if (g_scenario == "handlerNullWrite")
      basq::CCrashManager::get().setGlobalHandler(
          new basq::CCrashHandler(String(env("PROBE_DIR")), "prog", getLogFilePath().getString(), false));
  }

  void initResources() override {
    if (g_scenario == "resources") addResource(CWindowsPath(String(env("PROBE_ARG"))));
  }

  int handleLogLockingError(const basq::CLockFileError& error, int attempt) override {
    if (g_scenario != "lockPolicy") return CAppBase::handleLogLockingError(error, attempt);
    m_attempts += (m_attempts.empty() ? "" : " ") + std::to_string(attempt);
    static const int answers[] = {1, 1, -1};
    return attempt < 3 ? answers[attempt] : 0;
  }

  basq::P<basq::CXMLLog> createGlobalXMLLog() override {
    ++m_createCalls;
    return CAppBase::createGlobalXMLLog();
  }

  void onStarted() override;

 private:
  void runActions();
  void runHandler(int id, bool gui);
  void finish() {
    // The main loop ends with its last top-level window.
    if (!wxTopLevelWindows.GetCount()) new wxFrame(nullptr, wxID_ANY, "last");
    scheduleExit(true);
  }

  bool m_inOnInit = false;
  bool m_onInitReturned = false;
  std::string m_attempts;
  int m_createCalls = 0;
  Thrower m_thrower;
};

void ProbeApp::onStarted() {
  const std::string& s = g_scenario;
  say("onStarted", std::string("inside OnInit=") + yesNo(m_inOnInit) + " OnInit returned=" + yesNo(m_onInitReturned) +
                       " main thread=" + yesNo(basq::CThread::getCurrentID() == getMainThreadID()));
  if (s == "actions") return runActions();
  if (s == "exitCode") {
    setOverrideExitCode(std::stoi(env("PROBE_ARG")));
    GetMainLoop()->ScheduleExit(7);
    return;
  }
  if (s == "sigterm") {
    setOverrideExitCode(5);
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
    for (auto& t : threads) t.join();
    wxLog* before = wxLog::GetActiveTarget();
    m_logFileName = CWindowsPath("other.xml");
    initLogging();
    say("second initLogging kept the target", yesNo(wxLog::GetActiveTarget() == before));
    say("log file", getLogFilePath().toUTF8());
    return finish();
  }
  if (s == "lockPolicy") {
    say("attempts", m_attempts);
    say("create calls", std::to_string(m_createCalls));
    basq::P<basq::CXMLLog> log = basq::CXMLLog::getGlobalIfExists();
    say("global log file", log ? "[" + log->getFilePath().toUTF8() + "]" : "none");
    return finish();
  }
  finish();
}

// Four threads post numbered actions and drop them at once; every action
// checks where it runs.
void ProbeApp::runActions() {
  constexpr int kThreads = 4, kPerThread = 10000;
  struct Shared {
    std::atomic<bool> inPost{false};
    std::vector<int> next = std::vector<int>(kThreads, 0);
    bool inOrder = true, onMainThread = true, insidePost = false;
    int ran = 0;
  };
  auto shared = std::make_shared<Shared>();
  const uint64_t mainID = getMainThreadID();
  auto check = [shared, mainID, this](int thread, int number) {
    if (shared->next[thread] != number) shared->inOrder = false;
    shared->next[thread] = number + 1;
    if (basq::CThread::getCurrentID() != mainID) shared->onMainThread = false;
    if (shared->inPost) shared->insidePost = true;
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
    basq::P<CAction> once(new CLambdaAction([held, calls] { ++*calls; }, true));
    held.reset();
    once->post();
    once->post();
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
        basq::P<CAction> a(new CLambdaAction([t, i, check] { check(t, i); }));
        a->post();
      }
    });
  for (auto& t : threads) t.join();
}

void ProbeApp::runHandler(int id, bool gui) {
  if (gui) {
    basq::P<BoxAnswerer> answerer(new BoxAnswerer);
    // While the first box is open, a second handler throws.
    answerer->whileOpen = [this, id] {
      wxCommandEvent again(wxEVT_MENU, id);
      m_thrower.ProcessEvent(again);
    };
    g_ShowModalEvent.addListener(answerer.get());
    m_thrower.queue(id);
    post([this, answerer] {
      g_ShowModalEvent.removeListener(answerer.get());
      say("boxes", std::to_string(answerer->boxes));
      finish();
    });
    return;
  }
  m_thrower.queue(id);
  m_thrower.queue(ID_NEXT);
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
  wxApp::SetInstance(new ProbeApp(gui ? CAppBase::erGUI : CAppBase::erConsole));
  int wxArgc = 1;
  char* wxArgv[] = {argv[0], nullptr};
  const int rc = wxEntry(wxArgc, wxArgv);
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
    exitAction->post();
    say("pumped", std::to_string(pumpPostedActions()));
    ::kill(::getpid(), SIGTERM);
    ::sleep(10);
    say("survived SIGTERM", "yes");
  }
  return rc;
}
