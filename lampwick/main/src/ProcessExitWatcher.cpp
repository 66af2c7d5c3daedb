#include "lampwick/ProcessExitWatcher.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace Lampwick::Main {

namespace {
// A process descriptor holds on to the process: its id cannot be given to
// another process while we watch.
int openProcess(int pid) {
  if (pid <= 0) return -1;
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// Readable once the process has ended, also while it waits to be reaped.
bool hasEnded(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, 0) != 0;
}
}  // namespace

ProcessExitWatcher::ProcessExitWatcher(int processId, std::function<void()> action) {
  const int pidfd = openProcess(processId);
  m_thread = std::thread([this, pidfd, action = std::move(action)] {
    bool ended = pidfd < 0;
    {
      basq::CPlainLock lock(m_mutex);
      while (!ended && !m_cancel) {
        // The wait is written out: the analysis does not carry the held lock into a predicate.
        const auto deadline = std::chrono::steady_clock::now() + kPollInterval;
        while (!m_cancel && m_cancelled.wait_until(lock, deadline) != std::cv_status::timeout) {
        }
        if (m_cancel) break;
        ended = hasEnded(pidfd);
      }
      if (m_cancel) ended = false;
    }
    if (pidfd >= 0) ::close(pidfd);
    if (ended) action();
  });
}

ProcessExitWatcher::~ProcessExitWatcher() {
  Cancel();
  if (m_thread.joinable()) m_thread.join();
}

void ProcessExitWatcher::Cancel() {
  {
    basq::CPlainLock lock(m_mutex);
    m_cancel = true;
  }
  m_cancelled.notify_all();
}

}  // namespace Lampwick::Main
