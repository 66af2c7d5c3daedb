#include "snlx/Daemon.h"

namespace snlx {

bool CDaemon::shouldStop() const {
  basq::CMutexLock lock(m_mutex);
  return m_stopRequested;
}

void CDaemon::signalStop() {
  basq::CMutexLock lock(m_mutex);
  m_stopRequested = true;
}

void CDaemon::init(IDaemonOperationProgress*) {}

}  // namespace snlx
