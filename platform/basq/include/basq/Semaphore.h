#pragma once
// Counting semaphores: ISemaphore is what callers of local and IPC
// semaphores see; CSemaphore is the in-process one.

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "basq/Base.h"

namespace basq {

class ISemaphore : public virtual IBase {
 public:
  // Raises the value by one and wakes one waiter.
  virtual void incValue() = 0;
  // Waits until the value is above zero and lowers it by one; negative
  // time-out: no limit. True when it was lowered (signalled).
  virtual bool waitAndDec(int64_t timeoutMillis) = 0;
  virtual int64_t getValue() = 0;
};

class CSemaphore : public CBase, public virtual ISemaphore {
 public:
  explicit CSemaphore(int64_t initialValue = 0);
  CSemaphore(const CSemaphore&) = delete;
  CSemaphore& operator=(const CSemaphore&) = delete;

  void incValue() override;
  bool waitAndDec(int64_t timeoutMillis) override;
  int64_t getValue() override;
  // Raises by count at once. (Not "release": that name belongs to the count.)
  void post(int64_t count = 1);
  bool wait(int64_t timeoutMillis = -1) { return waitAndDec(timeoutMillis); }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cond;
  int64_t m_value;
};

}  // namespace basq
