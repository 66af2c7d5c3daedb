// The older one-shot names are what the errors report; current LZ4 keeps them
// as deprecated aliases of the default and high-compression calls.
#define LZ4_DISABLE_DEPRECATE_WARNINGS
#define LZ4HC_DISABLE_DEPRECATE_WARNINGS
#include "quickpack/LZ4Compressor.h"

#include <lz4.h>
#include <lz4hc.h>

namespace qpkz {

namespace {

// A null pointer is accepted only with a length of 0. Both lengths go into the error, so the
// caller can see which one was wrong.
void checkArgs(const char* where, const void* src, int srcLen, const void* dst, int dstCap) {
  if (srcLen < 0 || dstCap < 0 || (!src && srcLen) || (!dst && dstCap))
    throw basq::CInvalidArgError(where, "null pointer with a non-zero length, or a negative length",
                                 {{"srcLen", basq::toString(srcLen)}, {"dstCap", basq::toString(dstCap)}});
}

}  // namespace

CLZ4Compressor::CLZ4Compressor(bool highCompression)
    : m_description(highCompression ? "lz4hc" : "lz4"), m_highCompression(highCompression) {}

CLZ4Compressor::~CLZ4Compressor() = default;

basq::String CLZ4Compressor::getInternalDesc() const { return m_description; }

// LZ4 returns 0 for a length beyond its input limit, so 0 means that the input cannot be
// compressed in one step.
int CLZ4Compressor::getCompressedSizeUpperBound(int srcLen) const { return LZ4_compressBound(srcLen); }

int CLZ4Compressor::compressSingleStep(const void* src, int srcLen, void* dst, int dstCap) {
  checkArgs("qpkz::CLZ4Compressor::compressSingleStep", src, srcLen, dst, dstCap);
  // LZ4 is never handed a null pointer, even for an empty buffer.
  char scratchIn = 0, scratchOut = 0;
  const char* in = src ? static_cast<const char*>(src) : &scratchIn;
  char* out = dst ? static_cast<char*>(dst) : &scratchOut;
  int n = m_highCompression ? LZ4_compressHC_limitedOutput(in, out, srcLen, dstCap)
                            : LZ4_compress_limitedOutput(in, out, srcLen, dstCap);
  // 0 is LZ4's only failure value here, mostly for a dst that is too small. It cannot be a valid
  // size, as even an empty input compresses to one byte; a dstCap of 0 therefore ends in the error
  // below.
  if (n != 0) return n;
  throw basq::CError("LZ4 compression error", basq::String(), -1,
                     {{"action", "qpkz::CLZ4Compressor::compressSingleStep"},
                      {"func", m_highCompression ? "LZ4_compressHC_limitedOutput" : "LZ4_compress_limitedOutput"}});
}

int CLZ4Compressor::decompressSingleStep(const void* src, int srcLen, void* dst, int dstCap) {
  checkArgs("qpkz::CLZ4Compressor::decompressSingleStep", src, srcLen, dst, dstCap);
  char scratchIn = 0, scratchOut = 0;
  const char* in = src ? static_cast<const char*>(src) : &scratchIn;
  char* out = dst ? static_cast<char*>(dst) : &scratchOut;
  int n = LZ4_decompress_safe(in, out, srcLen, dstCap);
  // Unlike in compression, 0 is a valid result: a block that holds empty content. Negative values
  // mean malformed input or a dst too small for the content, and the number is passed on in the
  // error. An empty src fails too, since a block has at least one byte.
  if (n >= 0) return n;
  throw basq::CError("LZ4 decompression error", "lz4", n,
                     {{"action", "qpkz::CLZ4Compressor::decompressSingleStep"}, {"func", "LZ4_decompress_safe"}});
}

}  // namespace qpkz
