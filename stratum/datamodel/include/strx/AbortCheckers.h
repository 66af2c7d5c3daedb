#pragma once
// The general abort checkers of long operations: one that combines an
// immediate-abort signal, an abort signal and two time-outs, and a wrapper
// that puts a further, named deadline on top of any checker. Copies share
// the signals and the wrapped checker and copy the times. Each checker is
// asked by the one thread that runs its operation.

#include "basq/Base.h"
#include "basq/Signal.h"
#include "basq/String.h"
#include "basq/Time.h"
#include "strx/VolumeInterfaces.h"

namespace strx {

class CAbortCheckerWithSignalsAndTimeouts : public basq::CBase, public virtual IAbortChecker {
 public:
  // Time-outs in milliseconds, -1 for none. The first applies while the
  // abort signal is absent or not set, the second once it is set. Either
  // signal may be null.
  CAbortCheckerWithSignalsAndTimeouts(basq::CSignal* abortImmediatelySignal, int timeoutMillis,
                                      basq::CSignal* abortSignal, int timeoutAfterAbortSignalMillis);
  CAbortCheckerWithSignalsAndTimeouts(const CAbortCheckerWithSignalsAndTimeouts&) = default;
  CAbortCheckerWithSignalsAndTimeouts& operator=(const CAbortCheckerWithSignalsAndTimeouts&) = default;

  // The reason: "abortImmediatelySignal", "timeout" or empty.
  bool shouldAbort(basq::String* reason) override;
  void updateStartTime() override;

 private:
  basq::P<basq::CSignal> m_abortImmediatelySignal;
  int m_timeoutMillis;
  basq::P<basq::CSignal> m_abortSignal;
  int m_timeoutAfterAbortSignalMillis;
  basq::CTime m_startTime;
};

class CAbortCheckerWrapperWithAdditionalTimeout : public basq::CBase, public virtual IAbortChecker {
 public:
  // wrapped must not be null; name is the reason given when the own
  // deadline (now + timeoutMillis) has passed.
  CAbortCheckerWrapperWithAdditionalTimeout(IAbortChecker* wrapped, int timeoutMillis, const basq::String& name);
  CAbortCheckerWrapperWithAdditionalTimeout(const CAbortCheckerWrapperWithAdditionalTimeout&) = default;
  CAbortCheckerWrapperWithAdditionalTimeout& operator=(const CAbortCheckerWrapperWithAdditionalTimeout&) = default;

  // The wrapped checker is asked first and its reason stands when it aborts.
  bool shouldAbort(basq::String* reason) override;
  // Moves only the own deadline; the wrapped checker keeps its start time.
  void updateStartTime() override;

 private:
  basq::P<IAbortChecker> m_wrapped;
  int m_timeoutMillis;
  basq::String m_name;
  basq::CTime m_deadline;
};

}  // namespace strx
