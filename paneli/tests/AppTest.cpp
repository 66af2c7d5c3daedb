// The application object, run as a child process per scenario (the probe
// program in probe/), and the parts that work without one.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "PaneliTestPaths.h"
#include "AppProbeSupport.h"
#include "TestSupport.h"
#include "basq/Files.h"
#include "basq/Log.h"
#include "basq/XMLLog.h"
#include "paneli/Action.h"
#include "paneli/AppBase.h"
#include "paneli/ExitApp.h"
#include "strxtest/RunTool.h"

using basq::String;
using namespace paneli;
namespace fs = std::filesystem;
using paneli_test::ProbeRun;
using paneli_test::UIApp;


// --- actions

TEST_F(UIApp, PostedActionsRunInOrderOnTheMainThreadNeverInsidePost) {
  ProbeRun r = run("actions");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(r.says("posted actions in order: yes")) << r.out;
  EXPECT_TRUE(r.says("on the main thread: yes")) << r.out;
  EXPECT_TRUE(r.says("ran inside post: no")) << r.out;
  // The failing action is reported once; the one after it runs.
  EXPECT_NE(r.err.find("Fatal error: action failed\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Fatal error: action failed"), r.err.rfind("Fatal error: action failed"));
  EXPECT_TRUE(r.says("after the failing action: ran")) << r.out;
  EXPECT_TRUE(r.says("drop after call ran: 1")) << r.out;
  EXPECT_TRUE(r.says("captured freed: yes")) << r.out;
  EXPECT_NE(logText().find("Exception while performing action event."), std::string::npos);
}

TEST(Actions, WithoutAnApplicationObjectThePumpRunsThemInOrder) {
  ASSERT_EQ(CAppBase::get(), nullptr);
  pumpPostedActions();
  constexpr int kThreads = 4, kPerThread = 10000;
  std::vector<int> seen;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, &seen] {
      for (int i = 0; i < kPerThread; ++i) {
        basq::P<CAction> a(new CLambdaAction([t, i, &seen] { seen.push_back(t * kPerThread + i); }));
        a->post();
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_TRUE(seen.empty()) << "posting ran an action";
  EXPECT_EQ(pumpPostedActions(), size_t(kThreads * kPerThread));
  std::vector<int> next(kThreads, 0);
  for (int v : seen) {
    const int t = v / kPerThread;
    ASSERT_EQ(v % kPerThread, next[t]) << "thread " << t;
    ++next[t];
  }
  EXPECT_EQ(seen.size(), size_t(kThreads * kPerThread));

  // A failing action is logged and the queue goes on.
  basq::P<basq::CLogCapture> capture(new basq::CLogCapture);
  bool after = false;
  basq::P<CAction> failing(new CLambdaAction([] { throw basq::CError("queued failure"); }));
  basq::P<CAction> next2(new CLambdaAction([&after] { after = true; }));
  failing->post();
  next2->post();
  EXPECT_EQ(pumpPostedActions(), 2u);
  EXPECT_TRUE(after);
  EXPECT_TRUE(capture->contains("Exception while performing action event.", basq::LogError));
  EXPECT_TRUE(capture->contains("queued failure"));
}

TEST(Actions, ExitSignalHandlerPostsOneExitActionPerSignal) {
  pumpPostedActions();
  basq::P<CExitAppSystemSignalHandler> handler(new CExitAppSystemSignalHandler);
  handler->handleSystemSignal(basq::sysSignalTerminate);
  handler->handleSystemSignal(basq::sysSignalHangUp);
  handler->handleSystemSignal(basq::sysSignalInterrupt);
  // Without an application object the exit actions do nothing when run.
  EXPECT_EQ(pumpPostedActions(), 3u);
}

// --- start-up and exit

TEST_F(UIApp, StartUpAndExit) {
  const struct {
    const char* scenario;
    const char* arg;
    int exitCode;
    std::vector<std::string> lines;
    std::vector<std::string> absent;
  } cases[] = {
      // Exit while parsing the command line: nothing else is set up and the
      // main loop never runs.
      {"exitWhileParsing", "", 0, {"scheduleExit: true", "OnInit: true"}, {"main loop", "onStarted"}},
      {"exitCode", "3", 3, {"main loop: entered"}, {}},
      {"exitCode", "-1", 7, {"main loop: entered"}, {}},
      {"started", "", 0, {"onStarted: inside OnInit=no OnInit returned=yes main thread=yes"}, {}},
      // SIGTERM while the window refuses an unforced close.
      {"sigterm", "", 5, {"close: vetoed", "unforced exit scheduled: no", "close: forced"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.scenario) + " " + c.arg);
    fs::remove_all(home());
    ProbeRun r = run(c.scenario, c.arg);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    for (const auto& l : c.lines) EXPECT_TRUE(r.says(l)) << l << "\n" << r.out;
    for (const auto& l : c.absent) EXPECT_EQ(r.out.find(l), std::string::npos) << l << "\n" << r.out;
    if (std::string(c.scenario) == "exitWhileParsing") {
      EXPECT_FALSE(fs::exists(logFile()));
    }
    if (std::string(c.scenario) == "sigterm") {
      const std::string log = logText();
      EXPECT_NE(log.find("App exiting. Stopping all threads."), std::string::npos) << log;
      EXPECT_NE(log.find("All threads stopped."), std::string::npos) << log;
    }
  }
}

TEST_F(UIApp, AfterTheApplicationObjectNothingItRegisteredReachesIt) {
  ProbeRun r = run("afterExit");
  EXPECT_TRUE(r.says("application object: no")) << r.out;
  EXPECT_TRUE(
      r.says("log factory: Internal error: the application log factory was called without an application object"))
      << r.out;
  EXPECT_TRUE(r.says("pumped: 1")) << r.out;
  // SIGTERM has its default action again.
  EXPECT_EQ(r.exitCode, 128 + 15) << r.out << r.err;
  EXPECT_FALSE(r.says("survived SIGTERM: yes"));
}

namespace {
struct LogFactoryCaller : CAppBase {
  using CAppBase::staticCreateGlobalXMLLog;
};
}  // namespace

TEST(AppLogFactory, WithoutAnApplicationObjectItThrows) {
  ASSERT_EQ(CAppBase::get(), nullptr);
  EXPECT_THROW(LogFactoryCaller::staticCreateGlobalXMLLog(), basq::CError);
}

// --- guarded event handlers

TEST_F(UIApp, GuardedEventHandlers) {
  const struct {
    const char* scenario;
    int exitCode;
    std::vector<std::string> err;
    std::vector<std::string> out;
    std::vector<std::string> absent;
  } cases[] = {
      {"handlerCError", 0, {"Error: broken handler\n"}, {"next event: handled"}, {}},
      {"handlerStd", 0, {"Error: standard failure\n"}, {"next event: handled"}, {}},
      {"handlerLambda", 0, {"Error: lambda failure\n"}, {"next event: handled"}, {}},
      // Dialog mode: a second throw while the first box is open shows no box.
      {"handlerNested", 0, {}, {"box: Error | broken handler", "boxes: 1"}, {}},
      // Not a standard exception: the next event ends the process.
      {"handlerInt",
       121,
       {"Fatal error: The application experienced a serious problem and has to be closed.\n\nPlease contact the support.\n"},
       {},
       {"next event"}},
      {"handlerNullWrite",
       121,
       {"Fatal error: The application experienced a serious problem and has to be closed.",
        "FATAL: prog crashed: signal 11 (SIGSEGV) in thread 'main'. Crash report: "},
       {},
       {"next event"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    fs::remove_all(home());
    fs::remove_all(spare());
    ProbeRun r = run(c.scenario);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    for (const auto& l : c.err) EXPECT_NE(r.err.find(l), std::string::npos) << l << "\n" << r.err;
    for (const auto& l : c.out) EXPECT_TRUE(r.says(l)) << l << "\n" << r.out;
    for (const auto& l : c.absent) EXPECT_EQ(r.out.find(l), std::string::npos) << l << "\n" << r.out;
    const std::string scenario = c.scenario;
    if (scenario == "handlerNested") {
      EXPECT_NE(logText().find("Exception thrown from event handler while already displaying error message. "
                               "Ignoring this one!"),
                std::string::npos);
    }
    if (scenario == "handlerNullWrite") {
      int reports = 0;
      for (const auto& e : fs::directory_iterator(spare())) {
        EXPECT_NE(strxtest::readFile(e.path()).find("in thread 'main'"), std::string::npos);
        ++reports;
      }
      EXPECT_EQ(reports, 1);
    }
  }
}

// --- folders and resources

TEST(AppFolders, SharedFilesFolderOfTheInstalledLayouts) {
  paneli_test::TempDir root, work;
  ::setenv("WINSIM_ROOT", root.path().c_str(), 1);
  paneli_test::writeFile(root.file("drives.ini"), "[drives]\nC=/\nW=" + work.str() + "\n");
  const struct {
    const char* folders;  // made below the work folder, ";"-separated
    const char* executable;
    const char* shared;
  } cases[] = {
      {"App/bin;App/res", "W:\\App\\bin\\prog.exe", "W:\\App"},
      {"App/bin;App/lang", "W:\\App\\bin\\prog.exe", "W:\\App"},
      {"App/bin/x64", "W:\\App\\bin\\x64\\prog.exe", "W:\\App"},
      {"App/bin/x64;App/bin/res", "W:\\App\\bin\\x64\\prog.exe", "W:\\App\\bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.executable + std::string(" with ") + c.folders);
    fs::remove_all(work.file("App"));
    for (const String& f : String(c.folders).split(u';')) fs::create_directories(work.file(f.toUTF8()));
    EXPECT_EQ(CAppBase::findSharedAppFilesPath(CWindowsPath(c.executable)).getString(), String(c.shared));
  }
  ::unsetenv("WINSIM_ROOT");
}

TEST_F(UIApp, ResourcesLoadFromTheInstalledLayout) {
  // The probe, installed as App\bin\x64\prog.exe beside App\res.
  const std::string app = m_dir.file("App");
  fs::create_directories(app + "/bin/x64");
  fs::create_directories(app + "/res");
  fs::copy_file(panelitest::appProbe(), app + "/bin/x64/prog.exe");
  fs::copy_file("tests/data/probe.xrc", app + "/res/probe.xrc");
  const std::string res = windowsPath(app + "/res");

  ProbeRun ok = run("resources", "probe.xrc", app + "/bin/x64/prog.exe");
  EXPECT_EQ(ok.exitCode, 0) << ok.out << ok.err;
  EXPECT_TRUE(ok.says("resources path: " + res)) << ok.out;
  EXPECT_TRUE(ok.says("lang path: " + windowsPath(app + "/lang"))) << ok.out;
  // Our list-control class and the static box sizer come through our handlers.
  EXPECT_TRUE(ok.says("panel: yes")) << ok.out;
  EXPECT_TRUE(ok.says("list control: yes")) << ok.out;
  EXPECT_TRUE(ok.says("static box: yes")) << ok.out;

  ProbeRun missing = run("resources", "missing.xrc", app + "/bin/x64/prog.exe");
  EXPECT_EQ(missing.exitCode, 255);
  EXPECT_TRUE(missing.says("OnInit: false")) << missing.out;
  EXPECT_EQ(missing.err, "CAppBase::initResources failed (path: " + res + "): Cannot load resource\n");
}

// --- logging

TEST_F(UIApp, LogFileLandsInTheUserLogFolderAndStaysWellFormed) {
  ProbeRun r = run("logging");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(r.says("log file: " + windowsPath(logFile()))) << r.out;
  EXPECT_TRUE(r.says("second initLogging kept the target: yes")) << r.out;
  ASSERT_TRUE(fs::exists(logFile()));
  EXPECT_EQ(strxtest::runTool("xmllint --noout " + strxtest::shellQuote(logFile()) + " 2>&1").exitCode, 0);
  const std::string log = logText();
  EXPECT_NE(log.find("wx record from the main thread"), std::string::npos);
  EXPECT_NE(log.find("record 199 of thread 0"), std::string::npos);
  EXPECT_NE(log.find("record 199 of thread 1"), std::string::npos);
}

TEST_F(UIApp, LockedLogFile) {
  fs::create_directories(fs::path(logFile()).parent_path());
  // This process holds the log file, as another instance would.
  basq::P<basq::CXMLLog> holder(new basq::CXMLLog(String(logFile()), nullptr, true, 0, false, false));

  ProbeRun refused = run("started");
  EXPECT_NE(refused.exitCode, 0);
  EXPECT_NE(refused.out.find("unhandled: CLockFileError"), std::string::npos) << refused.out << refused.err;
  EXPECT_EQ(refused.out.find("onStarted"), std::string::npos);

  // A policy answering 1, 1, -1: three attempts, then a log without file.
  ProbeRun policy = run("lockPolicy");
  EXPECT_EQ(policy.exitCode, 0) << policy.err;
  EXPECT_TRUE(policy.says("attempts: 0 1 2")) << policy.out;
  EXPECT_TRUE(policy.says("create calls: 3")) << policy.out;
  EXPECT_TRUE(policy.says("global log file: []")) << policy.out;
}
