#include "skyvault/RequestBackgroundOp.h"

#include <algorithm>
#include <limits>

namespace skyvault {

bool CRequestBackgroundOp::waitFinished(int64_t timeoutMillis) {
  // The maker waits in 32-bit milliseconds; a negative time-out waits for ever.
  const int64_t clipped = std::min<int64_t>(timeoutMillis, std::numeric_limits<int32_t>::max());
  return m_maker->waitAsyncDone(static_cast<int32_t>(clipped < 0 ? -1 : clipped));
}

void CRequestDoneListener::onRequestDone(netloom::CNetRequest*, const basq::CError* error) {
  // The maker first, so that the cycle with it is broken before the caller
  // hears of the end; the caller may drop everything then.
  basq::P<basq::IDoneListener> listener = m_listener;
  m_maker = nullptr;
  if (listener) listener->onDone(error);
}

}  // namespace skyvault
