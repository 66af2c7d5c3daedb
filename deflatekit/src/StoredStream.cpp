/*
 * The writer takes the stream's size from the size function, checks it once against the capacity
 * and then writes without further checks, so the two must agree on the layout. The shrink test is
 * separate: it runs a real level 1 compression and throws the output away.
 */
#include "deflatekit/StoredStream.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "basq/Error.h"

namespace dfkz {

namespace {

// A stored deflate block holds at most 65535 bytes (its LEN is 16 bits, RFC 1951).
constexpr int kMaxStored = 65535;

struct FreeCompressor {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

}  // namespace

// Empty input still needs one block: 0 bytes give 2 + 5 + 0 + 4 = 11. 70000 bytes take two blocks
// and give 70016.
int64_t storedZlibStreamSize(int64_t srcLen) {
  const int64_t blocks = std::max<int64_t>(1, (srcLen + kMaxStored - 1) / kMaxStored);
  return 2 + blocks * 5 + srcLen + 4;
}

int writeStoredZlibStream(int level, const void* src, int srcLen, void* dst, int dstCap) {
  if (srcLen < 0 || dstCap < 0 || level < 0 || level > 12)
    throw basq::CInvalidArgError("dfkz::writeStoredZlibStream", "negative length or unknown level");
  const int64_t size = storedZlibStreamSize(srcLen);
  // Decided before the first write, so dst is untouched when 0 is returned. It also keeps size
  // within int for the final cast.
  if (size > dstCap || !dst || (srcLen > 0 && !src)) return 0;
  auto* out = static_cast<unsigned char*>(dst);
  const auto* in = static_cast<const unsigned char*>(src);
  // Deflate with a 32 KiB window, libdeflate's hint for the level, the
  // check bits.
  const unsigned hint = level < 2 ? 0 : level < 6 ? 1 : level < 8 ? 2 : 3;
  unsigned header = 0x7800 | (hint << 6);
  // RFC 1950 wants the two bytes, read as one number, to divide by 31. Level 9 starts from 0x78C0,
  // remainder 5, and adds 26 to give 0x78DA.
  header |= 31 - header % 31;
  *out++ = static_cast<unsigned char>(header >> 8);
  *out++ = static_cast<unsigned char>(header & 0xff);
  int left = srcLen;
  // The body runs at least once, so empty input gets its one final block.
  do {
    const int n = std::min(left, kMaxStored);
    // Lowered before the head is written, because the final flag tests it: 131070 bytes end on the
    // second full block, with no empty third.
    left -= n;
    *out++ = left == 0 ? 1 : 0;  // stored, final on the last one
    *out++ = static_cast<unsigned char>(n & 0xff);
    *out++ = static_cast<unsigned char>(n >> 8);
    *out++ = static_cast<unsigned char>(~n & 0xff);
    *out++ = static_cast<unsigned char>((~n >> 8) & 0xff);
    // With no bytes, in may be null, which memcpy does not allow even for length 0.
    if (n > 0) std::memcpy(out, in, static_cast<size_t>(n));
    out += n;
    in += n;
  } while (left > 0);
  const uint32_t adler = libdeflate_adler32(1, src, static_cast<size_t>(srcLen));
  // Most significant byte first, unlike the block lengths above.
  for (int shift = 24; shift >= 0; shift -= 8) *out++ = static_cast<unsigned char>(adler >> shift);
  return static_cast<int>(size);
}

// The output gets one byte less than the input, so success alone proves a saving. It measures raw
// deflate, without the 6 bytes of zlib header and checksum.
bool shrinksAtLevel1(const void* src, int srcLen) {
  if (srcLen <= 1 || !src) return false;
  thread_local std::unique_ptr<libdeflate_compressor, FreeCompressor> compressor;
  thread_local std::vector<unsigned char> scratch;
  if (!compressor) compressor.reset(libdeflate_alloc_compressor(1));
  if (!compressor) throw std::bad_alloc();
  // 0: the raw stream did not fit under the bytes themselves.
  scratch.resize(static_cast<size_t>(srcLen - 1));
  return libdeflate_deflate_compress(compressor.get(), src, static_cast<size_t>(srcLen), scratch.data(),
                                     scratch.size()) != 0;
}

}  // namespace dfkz
