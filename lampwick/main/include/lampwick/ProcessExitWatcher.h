#pragma once
// Runs an action once when a process ends: the server ends with the
// process that started it. The process is looked up once, at construction;
// an id of no running process runs the action at once (on the watcher's
// thread). Destroying or cancelling the watcher ends the watch without the
// action.

#include <condition_variable>
#include <functional>
#include <thread>

#include "basq/PlainMutex.h"

namespace Lampwick::Main {

class ProcessExitWatcher {
 public:
  // One second: the parent's end is seen soon, the check costs nothing.
  static constexpr std::chrono::milliseconds kPollInterval{1000};

  ProcessExitWatcher(int processId, std::function<void()> action);
  ~ProcessExitWatcher();
  ProcessExitWatcher(const ProcessExitWatcher&) = delete;
  ProcessExitWatcher& operator=(const ProcessExitWatcher&) = delete;

  void Cancel() EXCLUDES(m_mutex);

 private:
  basq::CPlainMutex m_mutex;
  std::condition_variable_any m_cancelled;
  bool m_cancel GUARDED_BY(m_mutex) = false;
  std::thread m_thread;
};

}  // namespace Lampwick::Main
