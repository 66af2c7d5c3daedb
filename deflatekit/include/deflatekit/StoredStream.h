#pragma once
// Deflate's answer to bytes it cannot shrink, without its search: a zlib
// stream (RFC 1950) of stored blocks that every inflater reads, and the
// cheap test that tells such bytes.

#include <cstdint>

namespace dfkz {

// The size of the stream for srcLen bytes: the header, one 5-byte head per
// stored block of up to 65535 bytes, the bytes, the Adler-32.
int64_t storedZlibStreamSize(int64_t srcLen);

// Writes the whole stream with the header that libdeflate writes at level
// (0 to 12); returns its size, or 0 when it does not fit dstCap.
int writeStoredZlibStream(int level, const void* src, int srcLen, void* dst, int dstCap);

// Whether level 1 codes the bytes in fewer bytes than they are.
bool shrinksAtLevel1(const void* src, int srcLen);

}  // namespace dfkz
