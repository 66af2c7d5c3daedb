#pragma once
// Operations that run in the background and report their end.

#include <cstdint>
#include <exception>
#include <mutex>

#include "basq/Base.h"
#include "basq/Error.h"

namespace basq {

class IDoneListener : public virtual IBase {
 public:
  // Called once when the operation has ended; error is null on success.
  // May be called on any thread.
  virtual void onDone(const CError* error) = 0;
};

class IBackgroundOp : public virtual IBase {
 public:
  virtual bool hasFinished() = 0;
  // True when the operation finished within the time-out (negative: no limit).
  virtual bool waitFinished(int64_t timeoutMillis) = 0;
  // Throws the operation's error if it failed; does not wait.
  virtual void throwErrorIfFailed() = 0;
};

// An operation that failed before it could start: finished at once, with
// that error. The done listener is told at construction, as any listener
// of a background operation would be.
class CErrorBackgroundOp : public CBase, public virtual IBackgroundOp {
 public:
  CErrorBackgroundOp(const std::exception& error, IDoneListener* listener = nullptr);
  explicit CErrorBackgroundOp(const CError& error, IDoneListener* listener = nullptr);

  bool hasFinished() override { return true; }
  bool waitFinished(int64_t) override { return true; }
  void throwErrorIfFailed() override { m_error->throwClone(); }
  PC<CError> getError() const { return m_error; }

 private:
  void notify(IDoneListener* listener);
  PC<CError> m_error;
};

}  // namespace basq
