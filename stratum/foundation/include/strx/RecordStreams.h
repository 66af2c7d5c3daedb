#pragma once
// The leading version byte of the records' stored forms; counts are
// checked with strx/StreamCounts.h.

#include <cstdint>

#include "basq/Stream.h"
#include "basq/String.h"

namespace strx::records {

// Reads the version byte; any other value throws CStreamFormatError code 1
// with `message`.
void requireVersion(basq::CDataInStream& in, uint8_t known, const char* message);

}  // namespace strx::records
