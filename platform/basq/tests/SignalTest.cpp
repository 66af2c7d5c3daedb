/*
 * Checks how the process reacts to signals: SIGTERM is handed to a registered handler, while
 * SIGSEGV ends the process with a fixed exit code and a fatal text. The crash cases are death
 * tests, in which a child process does the crashing and the parent matches its exit code and
 * standard error. An environment variable gives both the same report folder, so the parent can
 * read what the child left behind.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "basq/Crash.h"
#include "basq/SystemSignal.h"
#include "basq/Thread.h"
#include "strxtest/RunTool.h"
#include "strxtest/TempDir.h"
#include "strxtest/WaitFor.h"

using namespace basq;

TEST(SystemSignal, TerminationRequestReachesTheHandler) {
  struct CHandler : CBase, ISystemSignalHandler {
    std::atomic<int> seen{0};
    std::atomic<uint64_t> thread{0};
    void handleSystemSignal(SysSignal s) override {
      // The thread is stored before the number because the test waits on the number: once it is
      // seen to be non-zero, the thread is valid too.
      thread = CThread::getCurrentID();
      seen = s;
    }
  };
  P<CHandler> h(new CHandler);
  CSystemSignalReceiver::get().setHandler(sysSignalTerminate, h);
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  EXPECT_TRUE(strxtest::waitFor(
      "the signal at the handler (its number)", [&] { return h->seen.load(); }, [](int s) { return s != 0; }));
  EXPECT_EQ(h->seen, 15);

  EXPECT_NE(h->thread, CThread::getCurrentID());  // delivered on the receiver's own thread
  CSystemSignalReceiver::get().setHandler(sysSignalTerminate, nullptr);
}

namespace {

class CCrashingThread : public CThread {
 public:
  CCrashingThread() : CThread(String("strx.test.crashingWorkerThread")) {}

 protected:
  void runImpl() override {
    // Not null, so the undefined-behaviour checker lets the store reach the
    // hardware; the page at 4096 is never mapped.
    volatile uintptr_t address = 4096;
    *reinterpret_cast<volatile int*>(address) = 42;
  }
};

void crashInAGuardedThread(const std::string& folder) {
  CCrashManager::get().setGlobalHandler(
      new CCrashHandler(String(folder), "backupDaemon", String(folder + "/backupDaemon_daemon.xml"), false));
  P<CCrashingThread> t(new CCrashingThread);
  t->start();
  // The join does not return: the crash in the worker ends the whole process from within the crash
  // handler.
  t->join();
}

// A death test runs again in a fresh process, which dies there: both use the
// folder the first one made, and only that one removes it.
class CDeathTestFolder {
 public:
  CDeathTestFolder() {
    // Set only in the child of a death test, which inherits it from the parent. There m_made stays
    // null, so the child neither creates nor removes a folder.
    if (const char* given = std::getenv(kVariable)) {
      m_folder = given;
      return;
    }
    m_made = std::make_unique<strxtest::TempDir>();
    m_folder = m_made->str();
    ::setenv(kVariable, m_folder.c_str(), 1);
  }
  ~CDeathTestFolder() {
    // Clearing the variable lets the next death test in this process make a folder of its own.
    if (m_made) ::unsetenv(kVariable);
  }
  CDeathTestFolder(const CDeathTestFolder&) = delete;
  CDeathTestFolder& operator=(const CDeathTestFolder&) = delete;

  const std::string& str() const { return m_folder; }

 private:
  static constexpr const char* kVariable = "BASQ_TEST_CRASH_DIR";
  std::unique_ptr<strxtest::TempDir> m_made;
  std::string m_folder;
};

}  // namespace

TEST(CrashDeathTest, CrashInAGuardedThreadEndsTheProcessWithTheFatalText) {
  // In the threadsafe style the child starts the program anew and runs this test from its top up
  // to EXPECT_EXIT, where it dies. The lines after that run in the parent only.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const CDeathTestFolder dir;
  EXPECT_EXIT(crashInAGuardedThread(dir.str()), ::testing::ExitedWithCode(CCrashManager::kCrashExitCode),
              "FATAL: backupDaemon crashed: signal 11 \\(SIGSEGV\\) in thread 'strx.test.crashingWorkerThread'\\. "
              "Crash report: .*/backupDaemon-crash-[0-9]+\\.txt");
  int reports = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.str())) {
    std::string text = strxtest::readFile(e.path().string());
    EXPECT_NE(text.find("in thread 'strx.test.crashingWorkerThread'"), std::string::npos);
    EXPECT_NE(text.find("log file: " + dir.str() + "/backupDaemon_daemon.xml"), std::string::npos);
    ++reports;
  }
  EXPECT_EQ(reports, 1);
}

namespace {

// Runs inside a signal handler, where printf and allocation are not allowed, so it uses plain
// write and builds the two digits by hand: 11 gives '1' and '1'.
void writeFilteredMarker(int signal) {
  const char text[] = "fault filter saw signal ";
  ssize_t ignored = ::write(2, text, sizeof text - 1);
  char digits[2] = {static_cast<char>('0' + signal / 10), static_cast<char>('0' + signal % 10)};
  ignored = ::write(2, digits, 2);
  (void)ignored;
}

void crashUnderAFaultFilter(const std::string& folder) {
  CCrashManager::get().setGlobalHandler(new CCrashHandler(String(folder), "filtered", String(), false));
  // Another thread's filter stays out of this thread's crash.
  std::thread([] { CCrashManager::setThreadFaultFilter(&writeFilteredMarker); }).join();
  // A null result means this thread had no filter before, although another thread has just set
  // one: the setting is kept per thread.
  EXPECT_EQ(CCrashManager::setThreadFaultFilter(&writeFilteredMarker), nullptr);
  volatile uintptr_t address = 4096;
  *reinterpret_cast<volatile int*>(address) = 42;
}

}  // namespace

TEST(CrashDeathTest, ThreadFaultFilterRunsBeforeTheHandler) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const CDeathTestFolder dir;
  // The filter writes no line end, so its "11" directly followed by "FATAL" proves that it ran
  // first and that the handler still ran after it.
  EXPECT_EXIT(crashUnderAFaultFilter(dir.str()), ::testing::ExitedWithCode(CCrashManager::kCrashExitCode),
              "fault filter saw signal 11FATAL: filtered crashed: signal 11");
}
