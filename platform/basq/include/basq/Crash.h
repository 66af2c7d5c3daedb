#pragma once
// Fatal crashes (segmentation faults, bus errors, illegal instructions,
// arithmetic faults, aborts). The handler runs on an alternate signal
// stack, so a stack overflow is reported too, and uses only write(2) and
// open(2). It writes one line to standard error and to a crash report file
// in the crash folder:
//
//   FATAL: <name> crashed: signal <n> (<SIGNAME>) in thread '<thread>'. Crash report: <file>
//
// and ends the process with exit code 121 (kCrashExitCode). The report file
// is "<name>-crash-<pid>.txt" and also names the log file.
//
// Every CThread guards itself (alternate stack) when it starts; other
// threads call guardCurrentThread.

#include <string>

#include "basq/Base.h"
#include "basq/String.h"

namespace basq {

class ICrashHandler : public virtual IBase {
 public:
  // Runs in the signal handler: only async-signal-safe calls.
  virtual void onCrash(int signal) noexcept = 0;
};

class CCrashHandler : public CBase, public ICrashHandler {
 public:
  // abortAfterReport: end through the signal's default action (a core
  // dump where enabled) instead of exit code 121.
  CCrashHandler(const String& crashFolder, const String& name, const String& logFilePath, bool abortAfterReport);
  void onCrash(int signal) noexcept override;

 private:
  std::string m_folder, m_name, m_log;
  bool m_abort;
};

class CCrashManager {
 public:
  static constexpr int kCrashExitCode = 121;
  static CCrashManager& get();
  // Installs the handler for the fatal signals (null: back to the default
  // actions) and guards the calling thread.
  void setGlobalHandler(ICrashHandler* handler);
  // Lets a caller that caught a fault itself hand it on; 1 when a handler
  // took it, 0 when none is installed.
  static int globalCrashHook(int signal);
  static void guardCurrentThread();

  // A function that runs first when a fatal signal hits the calling thread
  // while a crash handler is installed (a section of code that reports its
  // own crashes, such as an event handler); it runs in the signal handler,
  // so only async-signal-safe calls. When it returns, the installed handler
  // runs as usual. Returns the filter it replaces; null removes it.
  using FaultFilter = void (*)(int signal);
  static FaultFilter setThreadFaultFilter(FaultFilter filter);
};

}  // namespace basq
