#include "strx/AbortCheckers.h"

#include "basq/Error.h"

namespace strx {

CAbortCheckerWithSignalsAndTimeouts::CAbortCheckerWithSignalsAndTimeouts(basq::CSignal* abortImmediatelySignal,
                                                                         int timeoutMillis, basq::CSignal* abortSignal,
                                                                         int timeoutAfterAbortSignalMillis)
    : m_abortImmediatelySignal(abortImmediatelySignal),
      m_timeoutMillis(timeoutMillis),
      m_abortSignal(abortSignal),
      m_timeoutAfterAbortSignalMillis(timeoutAfterAbortSignalMillis),
      m_startTime(basq::CTime::now()) {}

bool CAbortCheckerWithSignalsAndTimeouts::shouldAbort(basq::String* reason) {
  if (m_abortImmediatelySignal && m_abortImmediatelySignal->isSet()) {
    if (reason) *reason = u"abortImmediatelySignal";
    return true;
  }
  const int timeout = m_abortSignal && m_abortSignal->isSet() ? m_timeoutAfterAbortSignalMillis : m_timeoutMillis;
  if (timeout != -1) {
    const basq::CTimeSpan elapsed = basq::CTime::now() - m_startTime;
    // The invalid span is the most negative one, so it never counts as late.
    if (elapsed.toMicros() / 1000 > timeout) {
      if (reason) *reason = u"timeout";
      return true;
    }
  }
  if (reason) reason->clear();
  return false;
}

void CAbortCheckerWithSignalsAndTimeouts::updateStartTime() { m_startTime = basq::CTime::now(); }

CAbortCheckerWrapperWithAdditionalTimeout::CAbortCheckerWrapperWithAdditionalTimeout(IAbortChecker* wrapped,
                                                                                     int timeoutMillis,
                                                                                     const basq::String& name)
    : m_wrapped(wrapped), m_timeoutMillis(timeoutMillis), m_name(name) {
  if (!wrapped) throw basq::CError(u"The abort checker wrapper needs a checker to wrap.");
  CAbortCheckerWrapperWithAdditionalTimeout::updateStartTime();
}

bool CAbortCheckerWrapperWithAdditionalTimeout::shouldAbort(basq::String* reason) {
  if (m_wrapped->shouldAbort(reason)) return true;
  if (basq::CTime::now() < m_deadline) return false;
  if (reason) *reason = m_name;
  return true;
}

void CAbortCheckerWrapperWithAdditionalTimeout::updateStartTime() {
  // Arithmetic on the invalid time keeps it invalid, which is the copy of now.
  m_deadline = basq::CTime::now() + basq::CTimeSpan::fromMillis(m_timeoutMillis);
}

}  // namespace strx
