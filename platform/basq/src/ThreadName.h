#pragma once
// The calling thread's full name as plain bytes, readable from a signal
// handler (no allocation, no locks).

#include "basq/String.h"

namespace basq::detail {

void setSignalSafeThreadName(const String& name);
const char* getSignalSafeThreadName();

}  // namespace basq::detail
