#pragma once
// Counts read from stored data, checked against what the stream still holds
// before anything is allocated for them.

#include <cstdint>

#include "basq/Stream.h"

namespace strx {

// Reads an int32 count of elements that take at least minBytesEach bytes
// each. A negative count, or one the rest of the stream cannot hold, throws
// CStreamFormatError (invalid content) naming what.
int32_t readCheckedCount(basq::CDataInStream& in, int64_t minBytesEach, const char* what);

// The same check for a count that was read already.
void checkCount(basq::CDataInStream& in, int64_t count, int64_t minBytesEach, const char* what);

}  // namespace strx
