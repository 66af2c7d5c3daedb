#include "strx/RunDriverErrors.h"

namespace strx {

CRetryBackupLaterError::CRetryBackupLaterError(const basq::String& message, basq::CTimeSpan wait,
                                               const basq::CError* cause)
    : CInterruptingError(message, errorCodeDomain(), errorCode(),
                         basq::CProps{{paramWaitTime(), basq::toString(wait.toMicros() / 1000000)}}, cause),
      m_wait(wait) {}

}  // namespace strx
