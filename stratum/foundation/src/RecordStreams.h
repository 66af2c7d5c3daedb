#pragma once
// Shared checks of the records' load functions: the leading version byte
// and stored counts, refused before anything is allocated for them.

#include <cstdint>

#include "basq/Stream.h"
#include "basq/String.h"

namespace strx::records {

// Reads the version byte; any other value throws CStreamFormatError code 1
// with `message`.
void requireVersion(basq::CDataInStream& in, uint8_t known, const char* message);

// Reads an int32 count of elements that each take at least `minBytes`; a
// negative count throws CStreamFormatError code 0 naming `what`; one that
// cannot fit in what the stream has left throws CIOError
// unexpectedEndOfData, as a string length does.
uint32_t readCount(basq::CDataInStream& in, int64_t minBytes, const char* what);

}  // namespace strx::records
