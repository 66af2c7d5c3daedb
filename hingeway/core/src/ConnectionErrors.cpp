/*
 * Translates low-level backup and network errors into ApiCoreErrors for callers, and times into
 * whole seconds.
 */
#include "hgwy/ConnectionErrors.h"

#include "basq/Time.h"
#include "netloom/NetRequestError.h"
#include "strx/UserCommandFailedError.h"

namespace hgwy {

// Returns normally when the error is of neither kind, so the caller must still handle it
// afterwards.
void throwApiCoreErrorForConnectionErrors(const basq::CError& error) {
  if (error.getDomain() == strx::getBackupErrorCodeDomain() && error.getCode() == 21)
    throw ApiCoreError::errorConnectingToBackupService();
  if (netloom::isNetworkOrServiceDownError(error)) throw ApiCoreError::internetConnectionError();
}

// The division drops the fraction: 1999999 microseconds give 1.
int64_t toUnixSeconds(const basq::CTime& time) { return time.isValid() ? time.toMicros() / 1000000 : 0; }

}  // namespace hgwy
