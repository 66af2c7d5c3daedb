#pragma once
// Background operations of file systems whose calls run on the caller's
// thread: done when handed out, their error (or the listener's news) given
// at once.

#include <exception>

#include "basq/BackgroundOp.h"
#include "basq/Error.h"

namespace basq::detail {

class CFinishedOp : public CBase, public virtual IBackgroundOp {
 public:
  bool hasFinished() override { return true; }
  bool waitFinished(int64_t) override { return true; }
  void throwErrorIfFailed() override {}
};

template <class F>
P<IBackgroundOp> runNow(IDoneListener* listener, F&& f) {
  try {
    f();
  } catch (const CError& e) {
    return new CErrorBackgroundOp(e, listener);
  } catch (const std::exception& e) {
    return new CErrorBackgroundOp(e, listener);
  }
  if (listener) listener->onDone(nullptr);
  return new CFinishedOp();
}

}  // namespace basq::detail
