/*
 * Takes signal handling out of signal context: the handler writes the signal number as one byte to
 * a pipe, and a detached thread, started with the first handler set, reads it and calls the
 * registered object. That object may therefore lock and allocate.
 */
#include "basq/SystemSignal.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "basq/Error.h"
#include "basq/Log.h"
#include "basq/Thread.h"

namespace basq {
namespace {

int g_writeFD = -1;

void onSignal(int sig) {
  // write may change errno, and the interrupted code may be just about to read it.
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  ssize_t ignored = ::write(g_writeFD, &b, 1);
  (void)ignored;
  errno = saved;
}

}  // namespace

CSystemSignalReceiver& CSystemSignalReceiver::get() {
  static CSystemSignalReceiver* r = new CSystemSignalReceiver;  // signals may come during exit
  return *r;
}

CSystemSignalReceiver::CSystemSignalReceiver() {
  if (::pipe2(m_pipe, O_CLOEXEC | O_NONBLOCK) != 0) throwSysError("pipe");
  // The reading end blocks; the handler's writing end must not.
  ::fcntl(m_pipe[0], F_SETFL, 0);
  g_writeFD = m_pipe[1];
}

void CSystemSignalReceiver::setHandler(SysSignal signal, ISystemSignalHandler* handler) {
  if (signal <= 0 || signal >= 65) throw CInvalidArgError("CSystemSignalReceiver::setHandler", "bad signal number");
  std::lock_guard lock(m_mutex);
  // Stored before sigaction, so a signal that arrives at once finds its handler. Null restores the
  // default action.
  m_handlers[signal] = handler;
  struct sigaction sa {};
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sa.sa_handler = handler ? &onSignal : SIG_DFL;
  if (::sigaction(signal, &sa, nullptr) != 0) throwSysError("sigaction");
  if (handler && !m_threadStarted) {
    m_threadStarted = true;
    std::thread([this] { dispatchLoop(); }).detach();
  }
}

void CSystemSignalReceiver::dispatchLoop() {
  CThread::setCurrentThreadName("basq.systemSignals");
  for (;;) {
    unsigned char b;
    ssize_t n = ::read(m_pipe[0], &b, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // The reference keeps the handler alive during the call, which runs unlocked so that it may
    // call setHandler itself.
    P<ISystemSignalHandler> h;
    {
      std::lock_guard lock(m_mutex);
      h = m_handlers[b];
    }
    if (!h) continue;
    try {
      h->handleSystemSignal(static_cast<SysSignal>(b));
    } catch (const std::exception& e) {
      logError(e, "System signal handler failed", "CSystemSignalReceiver");
    }
  }
}

}  // namespace basq
