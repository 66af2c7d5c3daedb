#pragma once
// CThread: a named, reference-counted thread whose body loops while
// checkContinue answers true.
//
// A running thread held by P holds one reference to itself, so an owner
// may let go of it early; the last release happens on whichever thread is
// last. A thread object outside any P waits for its body when destroyed. The body
// (runImpl, or the runnable's run) runs guarded: an exception that leaves it
// ends the thread and is kept for join(true). Fatal signals on the thread
// go to the crash manager, which reports the thread's full name.
//
// Names are dotted ("strx.backupDaemon"); the OS cuts thread names to 15
// bytes, but logs and crash reports always carry the whole name.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "basq/Base.h"
#include "basq/Error.h"
#include "basq/String.h"
#include "basq/Time.h"

namespace basq {

class CThread;

// A body for a thread object that is not itself derived from CThread.
class IRunnable : public virtual IBase {
 public:
  virtual void run(CThread& thread) = 0;
};

class CThread : public CBase {
 public:
  // Without a runnable the thread runs its own runImpl. With listed true
  // (the usual case) the running thread is in CThreadList, so the process
  // can stop every thread at exit.
  explicit CThread(IRunnable* runnable = nullptr, bool listed = true);
  explicit CThread(const String& name, IRunnable* runnable = nullptr, bool listed = true);
  CThread(const CThread&) = delete;
  CThread& operator=(const CThread&) = delete;
  // Waits for a running body to end; derived classes whose body touches
  // their own members call stop(true) in their own destructor.
  ~CThread() override;

  // Starts the body once; starting again is a CBadStateError.
  void start();
  // Asks the body to end at its next checkContinue; with wait true also
  // waits for it (never from the thread itself).
  virtual void stop(bool wait = true);
  virtual void signalStop();
  virtual bool checkContinue();
  bool isStopSignalled() const;

  // Waits for the end; true when it ended within the time-out (negative:
  // no limit). With rethrow, an error that ended the body is thrown here.
  bool join(bool rethrow = false, int64_t timeoutMillis = -1);
  // The thread runs on without anyone joining it.
  void detach();
  bool isAlive() const;
  bool hasStarted() const;
  bool hasFinished() const;
  PC<CError> getError() const;

  // The OS thread id (gettid) once started; 0 before.
  uint64_t getID() const;
  static uint64_t getCurrentID();
  // The CThread running the caller, or null on threads it did not start.
  static CThread* getCurrentThread();

  void setThreadName(const String& name);
  String getThreadName() const;
  // Names the calling thread, whoever started it.
  static void setCurrentThreadName(const String& name);

  static void sleep(int64_t millis);
  // Tests that replace the clock (CTime::setClock) let sleeps advance that
  // clock instead of waiting; null restores real sleeping.
  using SleepHook = std::function<void(int64_t millis)>;
  static void setSleepHook(SleepHook hook);
  // Gives up the processor; with longer true, sleeps a little instead.
  static void yield(bool longer = false);
  // Sleeps until the time passes or the thread is told to stop; returns
  // checkContinue.
  bool sleepInterruptible(int64_t millis);

  // Runs on every CThread after its body and onRunFinished, before join
  // returns: a library that keeps per-thread state (OpenSSL's) frees it
  // there, since a process may exit before the thread's own thread-local
  // destructors have run. Added once per process, never removed.
  static void addThreadEndHandler(void (*handler)());

 protected:
  virtual void runImpl() {}
  // Called on the thread after the body, also after an error.
  virtual void onRunFinished() {}

 private:
  static void* threadMain(void* self);
  void runGuarded();

  mutable std::mutex m_mutex;
  std::condition_variable m_cond;
  P<IRunnable> m_runnable;
  bool m_listed;
  String m_name;
  bool m_started = false;
  bool m_bodyDone = false;  // the body and onRunFinished have returned
  // Set once the thread let go of the object too, so that whatever the
  // object holds goes with its joiner's last reference, never a moment
  // after the join. Apart from the object, which may be gone by then.
  struct CEnd {
    std::mutex mutex;
    std::condition_variable cond;
    bool done = false;
  };
  const std::shared_ptr<CEnd> m_end = std::make_shared<CEnd>();
  bool m_stop = false;
  bool m_detached = false;
  bool m_selfRef = false;
  uint64_t m_tid = 0;
  PC<CError> m_error;
};

// Every listed thread that runs now.
class CThreadList {
 public:
  static CThreadList& get();

  // Signals every listed thread to stop and waits up to the time-out for
  // them all to end; with logRemaining, threads still running are logged.
  // True when none is left.
  bool stopAllThreads(int64_t timeoutMillis, bool logRemaining);
  size_t size() const;
  // The listed threads that are owned through P. One that lives outside any
  // P (a member, a local) is left out: a P would free it when dropped.
  std::vector<P<CThread>> getThreads() const;

 private:
  friend class CThread;
  void add(CThread* t);
  void remove(CThread* t);
  mutable std::mutex m_mutex;
  std::condition_variable m_cond;
  std::vector<CThread*> m_threads;  // each running thread holds its own reference
};

}  // namespace basq
