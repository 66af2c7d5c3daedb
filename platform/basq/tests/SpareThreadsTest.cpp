// The threads kept for short tasks: tasks that wait on each other all end,
// later batches run on the threads the first one started, and a forked
// child that has none of them still gets its tasks run, and none is left
// at exit.

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "basq/SpareThreads.h"
#include "strxtest/ChildProgram.h"
#include "strxtest/OpenSSLBlocks.h"
#include "strxtest/WaitFor.h"

namespace {

constexpr int kBatch = 8;

// Each task waits until the whole batch runs: the batch needs its own
// thread per task, which only a set that never queues a task behind
// another gives.
void runBatchTogether(const std::function<void()>& each = [] {}) {
  std::atomic<int> running{0};
  std::vector<std::future<void>> done;
  for (int i = 0; i < kBatch; ++i)
    done.push_back(basq::runOnSpareThread([&running, &each] {
      each();
      ++running;
      while (running.load() < kBatch) std::this_thread::yield();
    }));
  for (std::future<void>& f : done) f.get();
}

bool allIdle() { return basq::spareThreadsIdle() == basq::spareThreadCount(); }

}  // namespace

TEST(SpareThreads, TasksThatWaitOnEachOtherAllEnd) {
  std::promise<void> second;
  std::shared_future<void> secondDone = second.get_future().share();
  std::future<void> first = basq::runOnSpareThread([secondDone] { secondDone.wait(); });
  std::future<void> other = basq::runOnSpareThread([&second] { second.set_value(); });
  other.get();
  first.get();
}

TEST(SpareThreads, LaterBatchesRunOnTheThreadsOfTheFirst) {
  runBatchTogether();
  ASSERT_TRUE(strxtest::waitFor("every kept thread idle after the first batch", allIdle));
  EXPECT_GE(basq::spareThreadCount(), kBatch);
  const int started = basq::spareThreadsStarted();
  for (int round = 0; round < 20; ++round) {
    runBatchTogether();
    ASSERT_TRUE(strxtest::waitFor("every kept thread idle after a batch", allIdle));
  }
  EXPECT_EQ(started, basq::spareThreadsStarted());
}

TEST(SpareThreads, AForkedChildRunsItsTasksOnThreadsOfItsOwn) {
  // The parent keeps threads; the child starts with none of them.
  runBatchTogether();
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    bool ran = false;
    try {
      basq::runOnSpareThread([&ran] { ran = true; }).get();
    } catch (...) {
    }
    ::_exit(ran ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
}

TEST(SpareThreads, AFailingTaskGivesItsFailureToItsWaiter) {
  std::future<void> f = basq::runOnSpareThread([] { throw std::runtime_error("task failed"); });
  EXPECT_THROW(f.get(), std::runtime_error);
}

namespace {

// Registered before the kept threads' own exit step, so it runs after it.
void exitWithTheThreadsLeft() { ::_exit(basq::spareThreadCount() == 0 ? 0 : 3); }

}  // namespace

// Runs only as the second process of the test below.
TEST(SpareThreadsExitChild, ExitsWithThreadsKept) {
  if (!std::getenv("STRX_SPARE_THREADS_EXIT_CHILD")) GTEST_SKIP() << "run by SpareThreads.NoneIsLeftAtExit";
  std::atexit(exitWithTheThreadsLeft);
  runBatchTogether();
  std::exit(0);
}

namespace {

long g_openSSLBlocksBefore = 0;
// Runs after the kept threads' exit step, which OpenSSL's own clean-up
// (left out here) would follow.
void exitWithOpenSSLLeft() { ::_exit(strxtest::openSSLBlocks() == g_openSSLBlocksBefore ? 0 : 3); }

}  // namespace

// Runs only as the second process of the test below.
TEST(SpareThreadsOpenSSLChild, ExitsAfterATaskUsedOpenSSL) {
  if (!std::getenv("STRX_SPARE_THREADS_OPENSSL_CHILD")) GTEST_SKIP() << "run by SpareThreads.OpenSSLStateIsFreedByExit";
  if (!strxtest::countOpenSSLBlocks()) ::_exit(4);
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) ::_exit(5);
  g_openSSLBlocksBefore = strxtest::openSSLBlocks();
  // Before the kept threads' exit step, so it runs after it.
  std::atexit(exitWithOpenSSLLeft);
  // A batch of threads, so that one thread's loss is not left to chance.
  runBatchTogether([] {
    unsigned char mine[16];
    if (RAND_bytes(mine, sizeof mine) != 1) ::_exit(5);
  });
  std::exit(0);
}

// A kept thread that used OpenSSL has let go of its random generators and
// error queue once the exit saw it end, before OpenSSL's clean-up.
TEST(SpareThreads, OpenSSLStateIsFreedByExit) {
  EXPECT_EQ(strxtest::runOwnTestsInChild("STRX_SPARE_THREADS_OPENSSL_CHILD", "SpareThreadsOpenSSLChild.*"), 0)
      << "3: an ended kept thread's OpenSSL blocks were still held";
}

TEST(SpareThreads, NoneIsLeftAtExit) {
  EXPECT_EQ(strxtest::runOwnTestsInChild("STRX_SPARE_THREADS_EXIT_CHILD", "SpareThreadsExitChild.*"), 0)
      << "the child exited while kept threads still waited for tasks";
}
