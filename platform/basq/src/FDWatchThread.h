#pragma once
// A thread that waits for a descriptor to become readable and calls back,
// until told to stop. Stopping wakes the wait at once (an eventfd), so the
// owner can stop it from its destructor without a time-out.

#include <functional>

#include "basq/Thread.h"

namespace basq::detail {

class CFDWatchThread : public CThread {
 public:
  CFDWatchThread(const String& name, int fd, std::function<void()> onReadable);
  ~CFDWatchThread() override;
  // Ends the wait and joins (from another thread; on itself, only signals).
  void stopWatching();

 protected:
  void runImpl() override;

 private:
  int m_fd;
  int m_stopFD;
  std::function<void()> m_onReadable;
};

}  // namespace basq::detail
