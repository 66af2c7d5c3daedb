#include "basq/Thread.h"

#include <openssl/crypto.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "ThreadName.h"
#include "basq/Crash.h"
#include "basq/Log.h"

namespace basq {
namespace detail {

namespace {
thread_local char t_name[128];
}

void setSignalSafeThreadName(const String& name) {
  std::string u = name.toUTF8();
  size_t n = std::min(u.size(), sizeof(t_name) - 1);
  std::memcpy(t_name, u.data(), n);
  t_name[n] = 0;
}

const char* getSignalSafeThreadName() { return t_name; }

}  // namespace detail

namespace {
thread_local CThread* t_current = nullptr;

// Threads may still end during static destruction: the table is never destroyed.
struct CEndHandlers {
  std::mutex mutex;
  std::vector<void (*)()> handlers;
};
CEndHandlers& endHandlers() {
  static CEndHandlers* table = new CEndHandlers;
  return *table;
}

void runThreadEndHandlers() {
  CEndHandlers& table = endHandlers();
  std::vector<void (*)()> handlers;
  {
    std::lock_guard lock(table.mutex);
    handlers = table.handlers;
  }
  for (void (*h)() : handlers) h();
  // OpenSSL is reached from any thread, through libraries as well (libzip's
  // archive keys), and frees a thread's random generators and error queue
  // in a thread-local destructor, which runs after a join has returned: a
  // process that exits then loses them. Nothing where the thread never used it.
  OPENSSL_thread_stop();
}

void applyOSName(const String& name) {
  // The kernel keeps 15 bytes; the tail of a dotted name tells threads apart
  // best, so keep that.
  std::string u = name.toUTF8();
  if (u.size() > 15) u = u.substr(u.size() - 15);
  pthread_setname_np(pthread_self(), u.c_str());
}
}  // namespace

CThread::CThread(IRunnable* runnable, bool listed) : m_runnable(runnable), m_listed(listed) {}

CThread::CThread(const String& name, IRunnable* runnable, bool listed)
    : m_runnable(runnable), m_listed(listed), m_name(name) {}

CThread::~CThread() {
  // A counted thread holds itself while running, so it only gets here when
  // finished. One that lives outside any P (a member, a local) has no such
  // hold: wait for its body here, as late as that is.
  if (!m_selfRef && t_current != this) {
    signalStop();
    join(false);
  }
}

void CThread::start() {
  {
    std::lock_guard lock(m_mutex);
    if (m_started) throw CBadStateError("Thread already started: " + m_name);
    m_started = true;
  }
  // A counted thread keeps itself alive while running; released by the
  // thread when its body has ended.
  m_selfRef = getRefCount() > 0;
  if (m_selfRef) addRef();
  if (m_listed) CThreadList::get().add(this);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t handle;
  int err = pthread_create(&handle, &attr, &CThread::threadMain, this);
  pthread_attr_destroy(&attr);
  if (err != 0) {
    {
      std::lock_guard lock(m_mutex);
      m_started = false;
    }
    if (m_listed) CThreadList::get().remove(this);
    if (m_selfRef) release();
    throwSysError(err, "pthread_create");
  }
}

void* CThread::threadMain(void* self) {
  CThread* t = static_cast<CThread*>(self);
  t->runGuarded();
  return nullptr;
}

void CThread::runGuarded() {
  t_current = this;
  // Once finished is announced an uncounted object may be gone: nothing
  // after that point reads a member.
  const bool selfRef = m_selfRef;
  const std::shared_ptr<CEnd> end = m_end;
  {
    std::lock_guard lock(m_mutex);
    m_tid = getCurrentID();
  }
  String name = getThreadName();
  setCurrentThreadName(name);
  CCrashManager::guardCurrentThread();
  try {
    if (m_runnable)
      m_runnable->run(*this);
    else
      runImpl();
  } catch (const CError& e) {
    std::lock_guard lock(m_mutex);
    m_error = e.clone();
  } catch (const std::exception& e) {
    std::lock_guard lock(m_mutex);
    m_error = CStdExceptionError::exceptionToError(e);
  } catch (...) {
    std::lock_guard lock(m_mutex);
    m_error = new CError("Unknown exception in thread " + name);
  }
  try {
    onRunFinished();
  } catch (...) {
    onExceptionInDestructorIgnored("CThread::onRunFinished");
  }
  runThreadEndHandlers();
  {
    // Not alive any more before it leaves the list, so whoever saw the
    // list empty also sees it ended.
    std::lock_guard lock(m_mutex);
    m_bodyDone = true;
  }
  if (m_listed) CThreadList::get().remove(this);
  // The object may go with this release, here: a join in its destructor
  // finds its own thread with the body done and returns at once.
  if (selfRef) release();  // may delete this
  t_current = nullptr;
  {
    std::lock_guard lock(end->mutex);
    end->done = true;
  }
  end->cond.notify_all();
}

void CThread::addThreadEndHandler(void (*handler)()) {
  CEndHandlers& table = endHandlers();
  std::lock_guard lock(table.mutex);
  if (std::find(table.handlers.begin(), table.handlers.end(), handler) == table.handlers.end())
    table.handlers.push_back(handler);
}

void CThread::stop(bool wait) {
  signalStop();
  if (wait && t_current != this) join(false);
}

void CThread::signalStop() {
  std::lock_guard lock(m_mutex);
  m_stop = true;
  m_cond.notify_all();
}

bool CThread::checkContinue() {
  std::lock_guard lock(m_mutex);
  return !m_stop;
}

bool CThread::isStopSignalled() const {
  std::lock_guard lock(m_mutex);
  return m_stop;
}

bool CThread::join(bool rethrow, int64_t timeoutMillis) {
  if (t_current == this) {
    std::lock_guard lock(m_mutex);
    if (!m_bodyDone) throw CBadStateError("A thread cannot join itself: " + m_name);
    // Its own last release: nothing is left to wait for.
    if (rethrow && m_error) m_error->throwClone();
    return true;
  }
  PC<CError> err;
  {
    std::lock_guard lock(m_mutex);
    if (!m_started) return true;
  }
  {
    std::unique_lock lock(m_end->mutex);
    auto done = [&] { return m_end->done; };
    if (timeoutMillis < 0)
      m_end->cond.wait(lock, done);
    else if (!m_end->cond.wait_for(lock, std::chrono::milliseconds(timeoutMillis), done))
      return false;
  }
  {
    std::lock_guard lock(m_mutex);
    err = m_error;
  }
  if (rethrow && err) err->throwClone();
  return true;
}

void CThread::detach() {
  std::lock_guard lock(m_mutex);
  m_detached = true;
}

bool CThread::isAlive() const {
  std::lock_guard lock(m_mutex);
  return m_started && !m_bodyDone;
}

bool CThread::hasStarted() const {
  std::lock_guard lock(m_mutex);
  return m_started;
}

bool CThread::hasFinished() const {
  std::lock_guard lock(m_mutex);
  return m_bodyDone;
}

PC<CError> CThread::getError() const {
  std::lock_guard lock(m_mutex);
  return m_error;
}

uint64_t CThread::getID() const {
  std::lock_guard lock(m_mutex);
  return m_tid;
}

uint64_t CThread::getCurrentID() { return static_cast<uint64_t>(gettid()); }

CThread* CThread::getCurrentThread() { return t_current; }

void CThread::setThreadName(const String& name) {
  {
    std::lock_guard lock(m_mutex);
    m_name = name;
  }
  if (t_current == this) setCurrentThreadName(name);
}

String CThread::getThreadName() const {
  std::lock_guard lock(m_mutex);
  return m_name;
}

void CThread::setCurrentThreadName(const String& name) {
  setCurrentThreadLogName(name);
  detail::setSignalSafeThreadName(name);
  if (!name.isEmpty()) applyOSName(name);
}

namespace {
std::mutex& sleepHookMutex() {
  static std::mutex m;
  return m;
}
CThread::SleepHook& sleepHookSlot() {
  static CThread::SleepHook h;
  return h;
}
}  // namespace

void CThread::setSleepHook(SleepHook hook) {
  std::lock_guard lock(sleepHookMutex());
  sleepHookSlot() = std::move(hook);
}

void CThread::sleep(int64_t millis) {
  SleepHook hook;
  {
    std::lock_guard lock(sleepHookMutex());
    hook = sleepHookSlot();
  }
  if (hook) {
    hook(millis);
    return;
  }
  if (millis > 0) std::this_thread::sleep_for(std::chrono::milliseconds(millis));
}

void CThread::yield(bool longer) {
  if (longer)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  else
    sched_yield();
}

bool CThread::sleepInterruptible(int64_t millis) {
  std::unique_lock lock(m_mutex);
  m_cond.wait_for(lock, std::chrono::milliseconds(std::max<int64_t>(millis, 0)), [&] { return m_stop; });
  return !m_stop;
}

CThreadList& CThreadList::get() {
  static CThreadList* list = new CThreadList;  // threads may still end during static destruction
  return *list;
}

void CThreadList::add(CThread* t) {
  std::lock_guard lock(m_mutex);
  m_threads.push_back(t);
}

void CThreadList::remove(CThread* t) {
  std::lock_guard lock(m_mutex);
  m_threads.erase(std::remove(m_threads.begin(), m_threads.end(), t), m_threads.end());
  m_cond.notify_all();
}

size_t CThreadList::size() const {
  std::lock_guard lock(m_mutex);
  return m_threads.size();
}

std::vector<P<CThread>> CThreadList::getThreads() const {
  std::lock_guard lock(m_mutex);
  std::vector<P<CThread>> counted;
  // A counted thread holds itself while listed, so its count is not 0.
  for (CThread* t : m_threads)
    if (t->getRefCount() > 0) counted.emplace_back(t);
  return counted;
}

bool CThreadList::stopAllThreads(int64_t timeoutMillis, bool logRemaining) {
  // Raw pointers only: a listed thread lives at least until it leaves the
  // list, and an uncounted one must never be owned here.
  CThread* self = CThread::getCurrentThread();
  std::unique_lock lock(m_mutex);
  for (CThread* t : m_threads)
    if (t != self) t->signalStop();
  auto othersDone = [&] {
    return std::all_of(m_threads.begin(), m_threads.end(), [&](CThread* t) { return t == self; });
  };
  bool done = m_cond.wait_for(lock, std::chrono::milliseconds(std::max<int64_t>(timeoutMillis, 0)), othersDone);
  if (!done && logRemaining) {
    std::vector<String> left;
    for (CThread* t : m_threads)
      if (t != self) left.push_back(t->getThreadName());
    lock.unlock();
    for (const String& name : left) logWarning("Thread still running after stop request: " + name);
  }
  return done;
}

}  // namespace basq
