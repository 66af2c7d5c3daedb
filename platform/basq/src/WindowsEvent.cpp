#include "basq/WindowsEvent.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "basq/Error.h"

namespace basq {
namespace {

using Clock = std::chrono::steady_clock;

int remainingMillis(Clock::time_point deadline, int64_t timeoutMillis) {
  if (timeoutMillis < 0) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

}  // namespace

CWindowsEvent::CWindowsEvent(bool manualReset, bool initiallySet) : m_manual(manualReset) {
  m_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (m_fd < 0) throwSysError("eventfd");
  if (initiallySet) set();
}

CWindowsEvent::~CWindowsEvent() { ::close(m_fd); }

void CWindowsEvent::set() {
  // The counter is only ever 0 or 1 in meaning; a second set before a
  // reset changes nothing a waiter can see.
  uint64_t one = 1;
  if (::write(m_fd, &one, sizeof one) < 0 && errno != EAGAIN) throwSysError("eventfd write");
}

void CWindowsEvent::reset() {
  uint64_t v;
  while (::read(m_fd, &v, sizeof v) > 0) {
  }
}

bool CWindowsEvent::isSet() const { return readable(m_fd); }

bool CWindowsEvent::consumeIfAuto() {
  if (m_manual) return true;
  uint64_t v;
  // Another waiter may have taken it first.
  return ::read(m_fd, &v, sizeof v) > 0;
}

bool CWindowsEvent::wait(int64_t timeoutMillis) {
  return waitForMultiple({this}, false, timeoutMillis) == 0;
}

int CWindowsEvent::waitForMultiple(const std::vector<CWindowsEvent*>& events, bool waitAll, int64_t timeoutMillis) {
  if (events.empty()) throw CInvalidArgError("CWindowsEvent::waitForMultiple", "no events given");
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMillis < 0 ? 0 : timeoutMillis);
  std::vector<pollfd> fds;
  for (auto* e : events) fds.push_back(pollfd{e->m_fd, POLLIN, 0});
  for (;;) {
    if (waitAll) {
      bool all = true;
      for (auto* e : events) all = all && e->isSet();
      if (all) {
        for (auto* e : events) e->consumeIfAuto();
        return 0;
      }
    }
    int ms = remainingMillis(deadline, timeoutMillis);
    if (ms == 0 && timeoutMillis >= 0 && waitAll) return -1;
    // All-of waits poll in short steps: poll itself only tells "any".
    if (waitAll && (ms < 0 || ms > 10)) ms = 10;
    for (auto& f : fds) f.revents = 0;
    int n = ::poll(fds.data(), fds.size(), ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      throwSysError("poll");
    }
    if (waitAll) continue;
    for (size_t i = 0; i < fds.size(); ++i)
      if ((fds[i].revents & POLLIN) && events[i]->consumeIfAuto()) return static_cast<int>(i);
    if (n == 0 && timeoutMillis >= 0 && remainingMillis(deadline, timeoutMillis) == 0) return -1;
  }
}

}  // namespace basq
