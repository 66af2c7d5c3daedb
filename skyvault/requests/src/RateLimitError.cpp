/*
 * Builds the error that CRequestMaker::onSubRequestStarting wraps in a file-system error when the
 * limiter aborts a request; its code tells a rate limit from a wait-and-retry time-out.
 */
#include "skyvault/RateLimitError.h"

namespace skyvault {

CRateLimitError::CRateLimitError(int32_t code, basq::CURI uri, int64_t waitMillis, const basq::CError* cause)
    : basq::CError(getMessageFromErrorCode(code), getErrorCodeDomain(), code) {
  m_props.add("uri", uri.toString(true));
  // Left out when the wait is zero or negative, so a reader must allow for its absence.
  m_props.addCond("waitMillis", basq::toString(waitMillis), waitMillis > 0);
  setCause(cause);
}

CRateLimitError::CRateLimitError(const CRateLimitError& other, const basq::CError* cause)
    : basq::CError("Rate limit timeout", getErrorCodeDomain(), other.getCode()) {
  m_props.addAll(other.getProps());
  setCause(cause);
}

basq::P<basq::CError> CRateLimitError::clone() const { return new CRateLimitError(*this, nullptr); }

// Throws the concrete type, so that a handler for CRateLimitError still matches when the error is
// held through its base class.
void CRateLimitError::throwClone() const { throw CRateLimitError(*this, nullptr); }

basq::String CRateLimitError::getMessageFromErrorCode(int32_t code) {
  switch (code) {
    case RateLimitTimeout:
      return "Rate limit timeout";
    case WaitAndRetryTimeout:
      return "Wait-and-retry timeout";
    default:
      return "<invalid rate limit error code " + basq::toString(code) + ">";
  }
}

}  // namespace skyvault
