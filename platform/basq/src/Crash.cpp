#include "basq/Crash.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <utility>
#include <vector>

#include "HostPath.h"
#include "ThreadName.h"
#include "basq/Error.h"

namespace basq {
namespace {

std::atomic<ICrashHandler*> g_handler{nullptr};
const int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// A buffer writer that needs nothing but memory.
struct CLine {
  char buf[2048];
  size_t len = 0;
  void add(const char* s) {
    while (*s && len < sizeof buf - 1) buf[len++] = *s++;
  }
  void add(const std::string& s) { add(s.c_str()); }
  void addNumber(long v) {
    char tmp[24];
    int n = 0;
    bool neg = v < 0;
    unsigned long u = neg ? static_cast<unsigned long>(-v) : static_cast<unsigned long>(v);
    do {
      tmp[n++] = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u && n < 22);
    if (neg) tmp[n++] = '-';
    while (n && len < sizeof buf - 1) buf[len++] = tmp[--n];
  }
  void writeTo(int fd) const {
    size_t off = 0;
    while (off < len) {
      ssize_t n = ::write(fd, buf + off, len - off);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }
};

const char* signalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
  }
  return "signal";
}

thread_local CCrashManager::FaultFilter t_faultFilter = nullptr;

void onFatalSignal(int sig, siginfo_t*, void*) {
  if (CCrashManager::FaultFilter filter = t_faultFilter) filter(sig);
  ICrashHandler* h = g_handler.load();
  if (h) h->onCrash(sig);
  // No handler, or it returned: let the default action end the process.
  signal(sig, SIG_DFL);
  raise(sig);
}

// Our alternate stack for a thread that has none (sanitizers bring their
// own, which is left in place).
struct CAltStack {
  void* mem = nullptr;
  size_t size = 0;
  ~CAltStack() {
    if (!mem) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    ::sigaltstack(&off, nullptr);
    ::munmap(mem, size);
  }
};
thread_local CAltStack t_altStack;

}  // namespace

CCrashHandler::CCrashHandler(const String& crashFolder, const String& name, const String& logFilePath,
                             bool abortAfterReport)
    : m_folder(detail::hostPathOf(crashFolder)), m_name(name.toUTF8()), m_log(logFilePath.toUTF8()), m_abort(abortAfterReport) {}

void CCrashHandler::onCrash(int sig) noexcept {
  CLine file;
  file.add(m_folder);
  if (!m_folder.empty() && m_folder.back() != '/') file.add("/");
  file.add(m_name);
  file.add("-crash-");
  file.addNumber(static_cast<long>(::getpid()));
  file.add(".txt");
  file.buf[file.len] = 0;

  CLine line;
  line.add("FATAL: ");
  line.add(m_name);
  line.add(" crashed: signal ");
  line.addNumber(sig);
  line.add(" (");
  line.add(signalName(sig));
  line.add(") in thread '");
  line.add(detail::getSignalSafeThreadName());
  line.add("'. Crash report: ");
  line.add(file.buf);
  line.add("\n");
  line.writeTo(2);

  int fd = ::open(file.buf, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    line.writeTo(fd);
    CLine more;
    more.add("pid: ");
    more.addNumber(static_cast<long>(::getpid()));
    more.add("\nlog file: ");
    more.add(m_log);
    more.add("\n");
    more.writeTo(fd);
    ::fsync(fd);
    ::close(fd);
  }
  if (!m_abort) ::_exit(CCrashManager::kCrashExitCode);
}

CCrashManager& CCrashManager::get() {
  static CCrashManager m;
  return m;
}

void CCrashManager::setGlobalHandler(ICrashHandler* handler) {
  if (handler) handler->addRef();  // kept for the process's life: a crash may come at any moment
  ICrashHandler* old = g_handler.exchange(handler);
  // Never released: a handler may be running on another thread right now.
  static std::vector<ICrashHandler*>* retired = new std::vector<ICrashHandler*>;
  if (old) retired->push_back(old);
  for (int sig : kFatalSignals) {
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    if (handler) {
      sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
      sa.sa_sigaction = &onFatalSignal;
    } else {
      sa.sa_handler = SIG_DFL;
    }
    ::sigaction(sig, &sa, nullptr);
  }
  if (handler) guardCurrentThread();
}

int CCrashManager::globalCrashHook(int signal) {
  ICrashHandler* h = g_handler.load();
  if (!h) return 0;
  h->onCrash(signal);
  return 1;
}

CCrashManager::FaultFilter CCrashManager::setThreadFaultFilter(FaultFilter filter) {
  return std::exchange(t_faultFilter, filter);
}

void CCrashManager::guardCurrentThread() {
  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) && current.ss_size >= 32 * 1024)
    return;
  if (t_altStack.mem) return;
  size_t size = 64 * 1024;
  void* mem = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return;  // unguarded, not fatal
  stack_t st{};
  st.ss_sp = mem;
  st.ss_size = size;
  if (::sigaltstack(&st, nullptr) != 0) {
    ::munmap(mem, size);
    return;
  }
  t_altStack.mem = mem;
  t_altStack.size = size;
}

}  // namespace basq
