/*
 * Runs a callback on its own thread while a descriptor polls readable, with an eventfd as second
 * descriptor to break a poll that has no time-out.
 */
#include "FDWatchThread.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

namespace basq::detail {

CFDWatchThread::CFDWatchThread(const String& name, int fd, std::function<void()> onReadable)
    : CThread(name, nullptr, false), m_fd(fd), m_onReadable(std::move(onReadable)) {
  m_stopFD = ::eventfd(0, EFD_CLOEXEC);
  if (m_stopFD < 0) throwSysError("eventfd");
}

CFDWatchThread::~CFDWatchThread() { ::close(m_stopFD); }

void CFDWatchThread::stopWatching() {
  uint64_t one = 1;
  ssize_t ignored = ::write(m_stopFD, &one, sizeof one);
  (void)ignored;
  stop(true);
}

void CFDWatchThread::runImpl() {
  pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_stopFD, POLLIN, 0}};
  while (checkContinue()) {
    fds[0].revents = fds[1].revents = 0;
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    // The stop descriptor is tested before the callback, so a pending stop wins over data that is
    // also ready.
    if (n < 0 || (fds[1].revents & POLLIN)) return;
    if (fds[0].revents & POLLIN) m_onReadable();
  }
}

}  // namespace basq::detail
