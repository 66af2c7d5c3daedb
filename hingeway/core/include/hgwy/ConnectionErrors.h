#pragma once
// The error rule of the core's operations: a lost connection to the backup
// service and a network or server outage reach the API program as API
// errors with their codes; every other engine error keeps its own text.

#include <type_traits>
#include <utility>

#include "basq/Error.h"
#include "basq/Time.h"
#include "hgwy/ApiCoreError.h"

namespace hgwy {

// Throws ApiCoreError "errorConnectingToBackupService" for the engine's
// service connection error ("basqbck" 21), "internetConnectionError" for
// a network or server failure; returns for anything else.
void throwApiCoreErrorForConnectionErrors(const basq::CError& error);

// Runs the body; a basq::CError from it goes through the rule above and is
// otherwise rethrown as it is.
template <class F>
decltype(auto) withConnectionErrors(F&& body) {
  try {
    return std::forward<F>(body)();
  } catch (const basq::CError& e) {
    throwApiCoreErrorForConnectionErrors(e);
    throw;
  }
}

// Whole seconds since 1970 of an engine time (truncated), 0 for none.
int64_t toUnixSeconds(const basq::CTime& time);

}  // namespace hgwy
