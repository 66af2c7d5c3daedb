/*
 * Runs a function in a forked child and kills that child with SIGKILL a chosen time after the
 * function calls crashPointReached(). The mark travels as one byte through a pipe on which the
 * parent blocks, so the delay counts from the mark and not from the fork.
 */
#include "strxtest/CrashDuring.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <stdexcept>
#include <thread>

namespace strxtest {

namespace {
// The write end of the pipe to the parent, in the child only.
int g_readyFD = -1;
}  // namespace

// Only the first call in the child signals; in the parent the descriptor stays -1 and the call
// does nothing.
void crashPointReached() {
  if (g_readyFD < 0) return;
  const char c = 'r';
  (void)!::write(g_readyFD, &c, 1);
  ::close(g_readyFD);
  g_readyFD = -1;
}

CrashOutcome crashDuring(const std::function<void()>& fn, std::chrono::microseconds delay) {
  int ready[2];
  if (::pipe(ready) != 0) throw std::runtime_error("pipe failed");
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(ready[0]);
    ::close(ready[1]);
    throw std::runtime_error("fork failed");
  }
  if (child == 0) {
    ::close(ready[0]);
    g_readyFD = ready[1];
    int code = 0;
    try {
      fn();
    } catch (...) {
      code = 1;
    }
    ::_exit(code);
  }
  ::close(ready[1]);
  char c = 0;
  ssize_t n;
  do {
    // Gives 0 when the child ends without a mark, because the parent has closed its own write end.
    n = ::read(ready[0], &c, 1);
  } while (n < 0 && errno == EINTR);
  ::close(ready[0]);
  // Without the signal the child has ended on its own.
  if (n == 1) {
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    ::kill(child, SIGKILL);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  CrashOutcome out;
  // A child that ends within the delay is not killed and reports its own exit code.
  out.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  if (WIFEXITED(status)) out.exitCode = WEXITSTATUS(status);
  return out;
}

CrashOutcome crashDuringAtRandom(const std::function<void()>& fn, std::chrono::microseconds maxDelay, unsigned seed) {
  std::mt19937 rng(seed);
  const auto range = maxDelay.count() > 0 ? maxDelay.count() : 1;
  return crashDuring(fn, std::chrono::microseconds(std::uniform_int_distribution<long long>(0, range - 1)(rng)));
}

}  // namespace strxtest
