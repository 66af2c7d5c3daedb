#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "basq/BackgroundOp.h"
#include "basq/Log.h"
#include "basq/Semaphore.h"
#include "basq/Stealth.h"
#include "basq/Thread.h"
#include "basq/WindowsEvent.h"
#include "strxtest/ChildProgram.h"
#include "strxtest/OpenSSLBlocks.h"
#include "strxtest/WaitFor.h"

using namespace basq;

namespace {

class CLoopThread : public CThread {
 public:
  CLoopThread() : CThread(String("strx.test.loopingWorkerThread")) {}
  ~CLoopThread() override { stop(true); }
  std::atomic<int> loops{0};
  std::atomic<bool> throwIt{false};
  String seenLogName;

 protected:
  void runImpl() override {
    seenLogName = getCurrentThreadLogName();
    if (throwIt) throw CBadStateError("body failed");
    while (checkContinue()) {
      ++loops;
      sleepInterruptible(5);
    }
  }
};

}  // namespace

TEST(Thread, RunsUntilStoppedAndKeepsTheWholeNameInLogs) {
  P<CLoopThread> t(new CLoopThread);
  EXPECT_FALSE(t->isAlive());
  t->start();
  ASSERT_TRUE(strxtest::waitFor(
      "two loops of the thread", [&] { return t->loops.load(); }, [](int n) { return n >= 2; }));
  EXPECT_TRUE(t->isAlive());
  EXPECT_NE(t->getID(), CThread::getCurrentID());
  EXPECT_EQ(CThreadList::get().size() >= 1, true);
  t->stop(true);
  EXPECT_FALSE(t->isAlive());
  EXPECT_TRUE(t->hasFinished());
  // The OS name is cut to 15 bytes; the log name is not.
  EXPECT_EQ(t->seenLogName, "strx.test.loopingWorkerThread");
  EXPECT_THROW(t->start(), CBadStateError);
}

TEST(Thread, JoinRethrowsTheErrorThatEndedTheBody) {
  P<CLoopThread> t(new CLoopThread);
  t->throwIt = true;
  t->start();
  EXPECT_THROW(t->join(true), CBadStateError);
  ASSERT_TRUE(t->getError());
  EXPECT_EQ(t->getError()->getMessage(), "body failed");
  EXPECT_NO_THROW(t->join(false));
}

namespace {
thread_local int t_libraryState = 0;
std::atomic<int> g_statesFreed{0};
void freeLibraryState() {
  if (t_libraryState) g_statesFreed += t_libraryState;
  t_libraryState = 0;
}
}  // namespace

// A process may exit as soon as join returns, before the thread's own
// thread-local destructors run: per-thread state is freed before that.
TEST(Thread, EndHandlersRunOnTheThreadBeforeJoinReturns) {
  CThread::addThreadEndHandler(freeLibraryState);
  CThread::addThreadEndHandler(freeLibraryState);  // once only
  for (bool fails : {false, true}) {
    g_statesFreed = 0;
    class CUser : public CLoopThread {
     protected:
      void runImpl() override {
        t_libraryState = 7;
        CLoopThread::runImpl();
      }
    };
    P<CUser> u(new CUser);
    u->throwIt = fails;
    u->start();
    u->stop(true);
    EXPECT_EQ(g_statesFreed, 7) << fails;
    EXPECT_EQ(t_libraryState, 0);
  }
}

// Runs only as the second process of the test below: the hooks must be in
// place before OpenSSL's first allocation.
TEST(ThreadOpenSSLChild, UsesTheRandomGeneratorOnThreads) {
  if (!std::getenv("STRX_THREAD_OPENSSL_CHILD"))
    GTEST_SKIP() << "run by Thread.ItsOpenSSLStateIsFreedBeforeJoinReturns";
  if (!strxtest::countOpenSSLBlocks()) ::_exit(4);
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) ::_exit(5);
  struct CBody : CBase, IRunnable {
    void run(CThread&) override {
      unsigned char mine[16];
      if (RAND_bytes(mine, sizeof mine) != 1) ::_exit(5);
    }
  };
  // The destructor a thread would leave them to loses the race to the
  // joiner only now and then.
  for (int i = 0; i < 50; ++i) {
    const long before = strxtest::openSSLBlocks();
    P<CThread> t(new CThread(String("strx.test.openssl"), new CBody));
    t->start();
    t->join(true);
    if (strxtest::openSSLBlocks() != before) ::_exit(3);
  }
  ::_exit(0);
}

// A thread that used OpenSSL, reached through any library (ours do not
// first ask for its set-up), has let go of its random generators and error
// queue when its join returns: a process may exit then.
TEST(Thread, ItsOpenSSLStateIsFreedBeforeJoinReturns) {
  EXPECT_EQ(strxtest::runOwnTestsInChild("STRX_THREAD_OPENSSL_CHILD", "ThreadOpenSSLChild.*"), 0)
      << "3: a joined thread's OpenSSL blocks were still held";
}

TEST(Thread, OutlivesItsOwnerWhileRunning) {
  std::atomic<bool> ran{false};
  struct CBody : CBase, IRunnable {
    std::atomic<bool>* flag;
    void run(CThread& t) override {
      t.sleepInterruptible(20);
      *flag = true;
    }
  };
  auto* body = new CBody;
  body->flag = &ran;
  {
    P<CThread> t(new CThread(String("strx.test.ownerless"), body));
    t->start();
  }  // the owner lets go; the running thread keeps itself alive
  EXPECT_TRUE(strxtest::waitFor(
      "the ownerless thread's run (ran)", [&] { return ran.load(); }, [](bool r) { return r; }));
}

// A joined thread has let go of its object: what the object holds goes
// with the joiner's last reference, on the joiner's thread, never a moment
// later on the ended one (a stage's disk, and with it the disk's lock). An
// object its owner let go of while it ran goes on its own thread, where a
// join in its destructor returns at once.
TEST(Thread, AJoinedThreadHasLetGoOfItsObject) {
  struct CHolding : CThread {
    std::atomic<std::thread::id>& destroyedOn;
    explicit CHolding(std::atomic<std::thread::id>& on) : CThread(String("strx.test.holding")), destroyedOn(on) {}
    ~CHolding() override {
      join(false);
      destroyedOn = std::this_thread::get_id();
    }
  };
  int elsewhere = 0;
  for (int i = 0; i < 2000; ++i) {
    std::atomic<std::thread::id> on{};
    P<CHolding> t(new CHolding(on));
    t->start();
    t->join(false);
    t = nullptr;
    if (on.load() != std::this_thread::get_id()) ++elsewhere;
  }
  EXPECT_EQ(elsewhere, 0) << "of 2000 joined threads, objects not gone with the joiner's reference";

  std::atomic<std::thread::id> on{};
  {
    P<CHolding> t(new CHolding(on));
    t->start();
  }
  EXPECT_TRUE(strxtest::waitFor("the ownerless thread's object to go", [&] { return on.load() != std::thread::id(); }));
  EXPECT_NE(on.load(), std::this_thread::get_id());
}

TEST(Thread, ThreadListStopsEveryListedThread) {
  P<CLoopThread> a(new CLoopThread), b(new CLoopThread);
  a->start();
  b->start();
  EXPECT_TRUE(CThreadList::get().stopAllThreads(10000, true));
  EXPECT_FALSE(a->isAlive());
  EXPECT_FALSE(b->isAlive());
}

TEST(Thread, ThreadListStopsAnUncountedThreadWithoutOwningIt) {
  CLoopThread local;  // lives outside any P
  local.start();
  ASSERT_TRUE(strxtest::waitFor(
      "a loop of the thread", [&] { return local.loops.load(); }, [](int n) { return n >= 1; }));
  for (const P<CThread>& t : CThreadList::get().getThreads()) EXPECT_NE(t.get(), &local);
  EXPECT_TRUE(CThreadList::get().stopAllThreads(10000, true));
  EXPECT_FALSE(local.isAlive());
  EXPECT_EQ(local.getRefCount(), 0);
}

TEST(WindowsEvent, ManualAndAutoReset) {
  CWindowsEvent manual(true, false), autoEv(false, true);
  EXPECT_FALSE(manual.wait(0));
  manual.set();
  EXPECT_TRUE(manual.wait(0));
  EXPECT_TRUE(manual.wait(0));  // stays set
  manual.reset();
  EXPECT_FALSE(manual.isSet());
  EXPECT_TRUE(autoEv.wait(0));
  EXPECT_FALSE(autoEv.wait(0));  // consumed by the first wait
}

TEST(WindowsEvent, WaitsForSeveral) {
  P<CWindowsEvent> a(new CWindowsEvent), b(new CWindowsEvent);
  EXPECT_EQ(CWindowsEvent::waitForMultiple({a, b}, false, 10), -1);
  std::thread setter([&] {
    CThread::sleep(20);
    b->set();
  });
  EXPECT_EQ(CWindowsEvent::waitForMultiple({a, b}, false, 10000), 1);
  setter.join();
  EXPECT_EQ(CWindowsEvent::waitForMultiple({a, b}, true, 10), -1);  // a is not set
  a->set();
  EXPECT_EQ(CWindowsEvent::waitForMultiple({a, b}, true, 10000), 0);
}

TEST(Semaphore, CountsAcrossThreads) {
  P<CSemaphore> s(new CSemaphore(0));
  EXPECT_FALSE(s->waitAndDec(0));
  std::thread t([&] { s->post(2); });
  EXPECT_TRUE(s->waitAndDec(10000));
  t.join();
  EXPECT_EQ(s->getValue(), 1);
  EXPECT_TRUE(s->wait(0));
  EXPECT_FALSE(s->wait(0));
}

TEST(BackgroundOp, ErrorOpHasFailedAndToldItsListener) {
  struct CListener : CBase, IDoneListener {
    String seen;
    void onDone(const CError* e) override { seen = e ? e->getMessage() : String("none"); }
  };
  P<CListener> l(new CListener);
  P<CErrorBackgroundOp> op(new CErrorBackgroundOp(std::runtime_error("no route"), l));
  EXPECT_TRUE(op->hasFinished());
  EXPECT_TRUE(op->waitFinished(-1));
  EXPECT_EQ(l->seen, "no route");
  EXPECT_THROW(op->throwErrorIfFailed(), CStdExceptionError);
}

TEST(Stealth, PausesWhileAProcessIsFullScreenAndResumesAfter) {
  struct CMonitor : CBase, IVisibleProcessesMonitor {
    std::vector<CVisibleProcessInfo> list;
    std::vector<CVisibleProcessInfo> getVisibleProcesses() override { return list; }
  };
  struct COp : CBase, IStealthOp {
    int pauses = 0, resumes = 0;
    void pauseStealthOp() override { ++pauses; }
    void resumeStealthOp() override { ++resumes; }
  };
  struct CLogH : CBase, CStealthOpController::ILogHandler {
    std::vector<String> lines;
    void onStealthPause(const String& r) override { lines.push_back("pause: " + r); }
    void onStealthNewReasonsWhilePaused(const String& r) override { lines.push_back("new: " + r); }
  };
  P<CMonitor> mon(new CMonitor);
  P<COp> op(new COp);
  P<CLogH> log(new CLogH);
  P<CStealthUsageMonitor> usage(new CStealthUsageMonitor(mon, CStealthUsageMonitor::getDefaultMaxBrandNewProcessAge()));
  P<CSignal> paused(new CSignal), resumed(new CSignal);
  P<CStealthOpController> c(new CStealthOpController(op, usage, paused, resumed, log));
  c->pollNowThreadSafe();
  EXPECT_FALSE(c->isPaused());
  EXPECT_TRUE(resumed->isSet());
  mon->list = {{1, "player", CTime::now() - CTimeSpan::fromHours(1), true}};
  c->pollNowThreadSafe();
  EXPECT_TRUE(c->isPaused());
  EXPECT_TRUE(paused->isSet());
  EXPECT_FALSE(resumed->isSet());
  mon->list = {{2, "editor", CTime::now(), false}};  // brand new
  c->pollNowThreadSafe();
  mon->list.clear();
  c->pollNowThreadSafe();
  EXPECT_FALSE(c->isPaused());
  EXPECT_EQ(op->pauses, 1);
  EXPECT_EQ(op->resumes, 1);
  ASSERT_EQ(log->lines.size(), 2u);
  EXPECT_EQ(log->lines[0], "pause: full-screen process player");
  EXPECT_EQ(log->lines[1], "new: new process editor");
}

TEST(Thread, AnUncountedThreadObjectWaitsForItsBody) {
  std::atomic<int> loops{0};
  struct CBody : CBase, IRunnable {
    std::atomic<int>* loops;
    void run(CThread& t) override {
      while (t.checkContinue()) {
        ++*loops;
        t.sleepInterruptible(2);
      }
    }
  };
  auto* body = new CBody;
  body->loops = &loops;
  {
    CThread local(String("strx.test.local"), body);
    local.start();
    EXPECT_TRUE(strxtest::waitFor(
        "two loops of the thread", [&] { return loops.load(); }, [](int n) { return n >= 2; }));
  }  // stops and joins here instead of freeing a local
  int after = loops;
  CThread::sleep(10);
  EXPECT_EQ(loops, after);
  CThread::yield(false);
  CThread::yield(true);
}
