#pragma once
// Ctrl-C in a run that resumes from its checkpoints: the progress line is
// ended with the figures it stood at, one line says how to go on, and the
// process exits with 130 (128 + SIGINT, as the shell reports a program that
// SIGINT ended). Nothing more is written: the run's state is that of its
// last checkpoint, as after a kill, and the next run goes on from there.
//
// The signal handler only notes the signal and wakes a thread of its own,
// which does the rest outside the handler; the driving thread also asks
// stopRequested() between its steps, so that a run never ends as done
// after the signal came.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "ToolProgress.h"

namespace strxtools {

// The exit code of a run that Ctrl-C stopped.
constexpr int exitInterrupted = 130;

inline const char* interruptedText() { return "stopped: run the same command again to go on from the last checkpoint"; }

namespace interruptDetail {
inline std::atomic<bool> g_requested{false};
inline int g_wake[2] = {-1, -1};
inline std::string g_program;

inline void onSignal(int) {
  const int saved = errno;
  g_requested = true;
  const char c = 1;
  [[maybe_unused]] const ssize_t n = ::write(g_wake[1], &c, 1);
  errno = saved;
}
}  // namespace interruptDetail

// Ends the process as a stopped run; a second caller waits for the first.
[[noreturn]] inline void stopAsInterrupted() {
  static std::mutex once;
  once.lock();  // never released: the process ends here
  progressLine().finish();
  std::fprintf(stderr, "%s: %s\n", interruptDetail::g_program.c_str(), interruptedText());
  std::fflush(stderr);
  ::_exit(exitInterrupted);
}

inline bool stopRequested() { return interruptDetail::g_requested; }

// Installs the handling of SIGINT for the program name; child processes
// get the default handling back when they start another program.
inline void stopOnInterrupt(const std::string& program) {
  using namespace interruptDetail;
  g_program = program;
  if (::pipe2(g_wake, O_CLOEXEC) != 0) return;
  std::thread([] {
    char c;
    while (::read(g_wake[0], &c, 1) < 0 && errno == EINTR) {
    }
    stopAsInterrupted();
  }).detach();
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
}

}  // namespace strxtools
