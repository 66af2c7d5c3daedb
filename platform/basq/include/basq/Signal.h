#pragma once
// CSignal: an event that threads wait for. A manual-reset signal stays set
// until reset and releases every waiter; an auto-reset one releases one
// waiter and clears itself.

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "basq/Base.h"
#include "basq/Time.h"

namespace basq {

class CSignal : public CBase {
 public:
  explicit CSignal(bool initiallySet = false, bool autoReset = false)
      : m_set(initiallySet), m_autoReset(autoReset) {}
  CSignal(const CSignal&) = delete;
  CSignal& operator=(const CSignal&) = delete;

  void set();
  void reset();
  bool isSet() const;
  // Waits until set; a negative time-out waits for ever. False on time-out.
  bool wait(CTimeSpan timeout = CTimeSpan::fromMicros(-1));
  bool wait(int64_t timeoutMillis) { return wait(CTimeSpan::fromMillis(timeoutMillis)); }
  bool wait(int timeoutMillis) { return wait(CTimeSpan::fromMillis(timeoutMillis)); }

 private:
  mutable std::mutex m_mutex;
  std::condition_variable m_cond;
  bool m_set;
  bool m_autoReset;
};

}  // namespace basq
