#pragma once
// Guards for sizes and offsets read from a file: checked against the file's
// length before anything is allocated for them.

#include <cstdint>

#include "basq/Stream.h"
#include "basq/String.h"

namespace diskform {

// Throws CIOError unexpectedEndOfData (with "uri") when `bytes` bytes from
// sector `sector` on do not lie inside the stream. Streams that cannot tell
// their length pass.
void requireWithinFile(basq::IStreamBase& stream, int64_t sector, int64_t bytes, const char* what);

}  // namespace diskform
