#include "basq/SpareThreads.h"

#include <openssl/crypto.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace basq {
namespace {

// Chosen: a run's batches come within seconds of each other; a thread idle
// longer than this is not worth keeping.
constexpr auto kIdleEnd = std::chrono::seconds(10);
// How long the exit waits for a task still running: tasks are short, and
// their callers wait for them before they end.
constexpr auto kExitWait = std::chrono::seconds(10);

struct SSpare {
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable ended;  // a thread ended
  bool exiting = false;
  std::deque<std::packaged_task<void()>> tasks;
  int threads = 0;
  int idle = 0;
  int started = 0;
};

SSpare* g_spare = nullptr;

void forkPrepare() { g_spare->mutex.lock(); }
void forkParent() { g_spare->mutex.unlock(); }
// The child has none of the threads: it starts from nothing. What the
// parent's threads were to run is theirs, not the child's, and the old
// state stays as it was (its tasks' promises may not be broken here).
void forkChild() {
  g_spare->mutex.unlock();
  g_spare = new SSpare;
}

// The kept threads end before the process does: a thread still waiting at
// exit crashed the leak check's stop of every thread.
void endAtExit() {
  SSpare* s = g_spare;
  std::unique_lock lock(s->mutex);
  s->exiting = true;
  s->wake.notify_all();
  s->ended.wait_for(lock, kExitWait, [&] { return s->threads == 0; });
}

// Never destroyed: a thread may still wait on it at exit.
SSpare& spare() {
  static const bool made = [] {
    g_spare = new SSpare;
    ::pthread_atfork(forkPrepare, forkParent, forkChild);
    // Exit steps run last first: OpenSSL's clean-up, registered here if it
    // was not yet, comes after the kept threads have ended and let go of
    // their OpenSSL state.
    OPENSSL_init_crypto(0, nullptr);
    std::atexit(endAtExit);
    return true;
  }();
  (void)made;
  return *g_spare;
}

void threadLoop(SSpare* s) {
  std::unique_lock lock(s->mutex);
  for (;;) {
    ++s->idle;
    const bool got = s->wake.wait_for(lock, kIdleEnd, [&] { return !s->tasks.empty() || s->exiting; });
    --s->idle;
    if (!got || s->tasks.empty()) {
      // Its OpenSSL state goes before its end is seen, as a joined thread's
      // does (see CThread): the exit waits for that end, then frees OpenSSL.
      lock.unlock();
      OPENSSL_thread_stop();
      lock.lock();
      --s->threads;
      s->ended.notify_all();
      return;
    }
    std::packaged_task<void()> task = std::move(s->tasks.front());
    s->tasks.pop_front();
    lock.unlock();
    task();
    lock.lock();
  }
}

}  // namespace

std::future<void> runOnSpareThread(std::function<void()> task) {
  SSpare& s = spare();
  std::packaged_task<void()> packaged(std::move(task));
  std::future<void> done = packaged.get_future();
  std::unique_lock lock(s.mutex);
  if (s.exiting) {  // from a destructor at exit: no thread is kept any more
    lock.unlock();
    packaged();
    return done;
  }
  // Idle threads that are already woken for earlier tasks do not count.
  const bool startOne = s.idle <= static_cast<int>(s.tasks.size());
  if (startOne) {
    std::thread t(threadLoop, &s);  // throws std::system_error: nothing queued
    t.detach();
    ++s.threads;
    ++s.started;
  }
  s.tasks.push_back(std::move(packaged));
  lock.unlock();
  s.wake.notify_one();
  return done;
}

int spareThreadCount() {
  SSpare& s = spare();
  std::lock_guard lock(s.mutex);
  return s.threads;
}

int spareThreadsIdle() {
  SSpare& s = spare();
  std::lock_guard lock(s.mutex);
  return s.idle;
}

int spareThreadsStarted() {
  SSpare& s = spare();
  std::lock_guard lock(s.mutex);
  return s.started;
}

}  // namespace basq
