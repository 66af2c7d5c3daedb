/*
 * Each call checks its lengths, takes the calling thread's libdeflate coder and runs it once over
 * the whole buffer. The object holds just the level, which picks a slot in the thread-local table,
 * so objects of equal level on one thread share a compressor. Failures reported by libdeflate
 * become errors with zlib's codes, while bad lengths and failed allocations throw types of their
 * own.
 */
#include "deflatekit/LibDeflateCompressor.h"

#include <libdeflate.h>
#include <zlib.h>

#include <array>
#include <new>

namespace dfkz {

namespace {

// libdeflate's levels run from 0 to 12.
constexpr int kMaxLevel = 12;

// One compressor per level and one decompressor per thread, made on first
// use and freed when the thread ends.
struct ThreadCoders {
  // Indexed by the level itself, hence 13 slots for 0 to 12; null marks one not made yet.
  std::array<libdeflate_compressor*, kMaxLevel + 1> compressors{};
  libdeflate_decompressor* decompressor = nullptr;
  ~ThreadCoders() {
    for (libdeflate_compressor* c : compressors)
      if (c) libdeflate_free_compressor(c);
    if (decompressor) libdeflate_free_decompressor(decompressor);
  }
};

ThreadCoders& threadCoders() {
  thread_local ThreadCoders coders;
  return coders;
}

[[noreturn]] void fail(const char* message, int code) {
  throw basq::CError(basq::String(message) + basq::toString(code), "zlib", code);
}

void checkLengths(const char* where, int srcLen, int dstCap) {
  if (srcLen < 0 || dstCap < 0)
    throw basq::CInvalidArgError(where, "negative buffer length",
                                 {{"srcLen", basq::toString(srcLen)}, {"dstCap", basq::toString(dstCap)}});
}

libdeflate_compressor* compressorFor(int level) {
  // A reference to the slot, so that a new compressor is kept for later calls. After a failed
  // allocation the slot stays null and the next call tries again.
  libdeflate_compressor*& c = threadCoders().compressors[static_cast<size_t>(level)];
  if (!c) c = libdeflate_alloc_compressor(level);
  if (!c) throw std::bad_alloc();
  return c;
}

}  // namespace

// -1 becomes 6 before the range check, so -2 and 13 are refused. The error's code is then the
// level as passed, not one of zlib's codes.
CLibDeflateCompressor::CLibDeflateCompressor(int level) : m_level(level == -1 ? 6 : level) {
  if (m_level < 0 || m_level > kMaxLevel)
    fail("Error initializing dfkz::CLibDeflateCompressor. Invalid compression level ", level);
}

basq::String CLibDeflateCompressor::getInternalDesc() const { return "libdeflate-" + basq::toString(m_level); }

int CLibDeflateCompressor::getCompressedSizeUpperBound(int srcLen) const {
  if (srcLen < 0)
    throw basq::CInvalidArgError("dfkz::CLibDeflateCompressor::getCompressedSizeUpperBound", "negative length");
  // A null compressor asks for a bound that holds at every level, so none has to be made here.
  const size_t bound = libdeflate_zlib_compress_bound(nullptr, static_cast<size_t>(srcLen));
  if (bound > 0x7fffffffU)
    throw basq::CInvalidArgError("dfkz::CLibDeflateCompressor::getCompressedSizeUpperBound", "input too large");
  return static_cast<int>(bound);
}

int CLibDeflateCompressor::compressSingleStep(const void* src, int srcLen, void* dst, int dstCap) {
  checkLengths("dfkz::CLibDeflateCompressor::compressSingleStep", srcLen, dstCap);
  // Stands in for null pointers. A null dst also gets capacity 0, so this byte is never written.
  unsigned char scratch = 0;
  const size_t n = libdeflate_zlib_compress(compressorFor(m_level), src ? src : &scratch,
                                            static_cast<size_t>(srcLen), dst ? dst : &scratch,
                                            dst ? static_cast<size_t>(dstCap) : 0);
  // 0: the output did not fit.
  if (n == 0) fail("Error compressing data in dfkz::CLibDeflateCompressor::compressSingleStep. Output too large: ",
                   Z_BUF_ERROR);
  return static_cast<int>(n);
}

int CLibDeflateCompressor::decompressSingleStep(const void* src, int srcLen, void* dst, int dstCap) {
  checkLengths("dfkz::CLibDeflateCompressor::decompressSingleStep", srcLen, dstCap);
  ThreadCoders& coders = threadCoders();
  if (!coders.decompressor) coders.decompressor = libdeflate_alloc_decompressor();
  if (!coders.decompressor) throw std::bad_alloc();
  unsigned char scratchIn = 0, scratchOut = 0;
  size_t inUsed = 0, outUsed = 0;
  // Passing outUsed lets a stream fill less than dstCap; with null there, libdeflate would demand
  // an exact fit.
  const libdeflate_result r = libdeflate_zlib_decompress_ex(
      coders.decompressor, src ? src : &scratchIn, static_cast<size_t>(srcLen), dst ? dst : &scratchOut,
      dst ? static_cast<size_t>(dstCap) : 0, &inUsed, &outUsed);
  if (r == LIBDEFLATE_SUCCESS) return static_cast<int>(outUsed);
  if (r == LIBDEFLATE_INSUFFICIENT_SPACE)
    fail("Error decompressing data in dfkz::CLibDeflateCompressor::decompressSingleStep. Output too large: ",
         Z_BUF_ERROR);
  // libdeflate does not tell a truncated stream from a damaged one.
  fail("Error decompressing data in dfkz::CLibDeflateCompressor::decompressSingleStep. Invalid stream: ",
       Z_DATA_ERROR);
}

}  // namespace dfkz
