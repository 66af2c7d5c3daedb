#pragma once
// CWindowsEvent: a settable event with a pollable handle (an eventfd), so
// one thread can wait for several events at once.

#include <cstdint>
#include <vector>

#include "basq/Base.h"

namespace basq {

class CWindowsEvent : public CBase {
 public:
  // A manual-reset event stays set until reset; an auto-reset event lets
  // one wait through and clears itself.
  explicit CWindowsEvent(bool manualReset = true, bool initiallySet = false);
  ~CWindowsEvent() override;
  CWindowsEvent(const CWindowsEvent&) = delete;
  CWindowsEvent& operator=(const CWindowsEvent&) = delete;

  void set();
  void reset();
  bool isSet() const;
  // Negative time-out: no limit. False on time-out.
  bool wait(int64_t timeoutMillis = -1);
  // The file descriptor, readable while the event is set.
  int getHandle() const { return m_fd; }
  bool isManualReset() const { return m_manual; }

  // Index of the first event that is set, or -1 on time-out. With waitAll,
  // returns 0 once all are set at the same time.
  static int waitForMultiple(const std::vector<CWindowsEvent*>& events, bool waitAll, int64_t timeoutMillis);

 private:
  bool consumeIfAuto();
  int m_fd;
  bool m_manual;
};

}  // namespace basq
