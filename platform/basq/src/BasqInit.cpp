#include "basq/BasqInit.h"

#include <signal.h>

#include <atomic>

#include "ThreadName.h"
#include "basq/Crash.h"
#include "basq/Log.h"
#include "basq/Thread.h"
#include "basq/XMLLog.h"

namespace basq {
namespace {
std::atomic<int> g_count{0};
}

CBasqInit::CBasqInit() {
  if (g_count.fetch_add(1) == 0) {
    ::signal(SIGPIPE, SIG_IGN);
    // Only the log name: renaming the main thread in the OS would rename
    // the process as tools show it.
    if (getCurrentThreadLogName().isEmpty()) {
      setCurrentThreadLogName("main");
      detail::setSignalSafeThreadName("main");
    }
    CCrashManager::guardCurrentThread();
  }
}

CBasqInit::~CBasqInit() {
  if (g_count.fetch_sub(1) == 1) CXMLLog::closeGlobal();
}

int CBasqInit::getInitCount() { return g_count.load(); }

}  // namespace basq
