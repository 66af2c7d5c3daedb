/*
 * Compresses and decompresses whole buffers with zlib, one call per buffer. Each operation checks
 * its arguments, starts a fresh z_stream, hands a guard the duty of ending it, and runs deflate or
 * inflate once with Z_FINISH. Only Z_STREAM_END counts as success; other codes leave as
 * basq::CError carrying the zlib code. The level is the only state kept between calls.
 */
#include "pocketpack/MiniZCompressor.h"

#include <zlib.h>

#include <cstring>

namespace ppkz {

namespace {

// A null pointer passes only with length 0, so empty input and an output of no capacity are both
// valid calls.
void checkArgs(const char* where, const void* src, int srcLen, const void* dst, int dstCap) {
  if (srcLen < 0 || dstCap < 0 || (!src && srcLen) || (!dst && dstCap))
    throw basq::CInvalidArgError(where, "null pointer with a non-zero length, or a negative length",
                                 {{"srcLen", basq::toString(srcLen)}, {"dstCap", basq::toString(dstCap)}});
}

[[noreturn]] void throwZ(const char* what, int rc) {
  throw basq::CError(basq::String(what) + basq::toString(rc), "miniz", rc);
}

// Ends a zlib stream on every way out of a call.
struct DeflateGuard {
  // The guard is built only after init has succeeded and is declared after the z_stream, so it
  // runs while the stream still exists.
  z_stream* s;
  ~DeflateGuard() { deflateEnd(s); }
};
struct InflateGuard {
  z_stream* s;
  ~InflateGuard() { inflateEnd(s); }
};

}  // namespace

CMiniZCompressor::CMiniZCompressor(int level) : m_level(level) {
  if (level < -1 || level > 9)
    throw basq::CInvalidArgError("ppkz::CMiniZCompressor::CMiniZCompressor", "compression level must be -1 to 9",
                                 {{"level", basq::toString(level)}});
}

basq::String CMiniZCompressor::getInternalDesc() const { return "miniz-" + basq::toString(m_level); }

int CMiniZCompressor::getCompressedSizeUpperBound(int srcLen) const {
  if (srcLen < 0) throw basq::CInvalidArgError("ppkz::CMiniZCompressor::getCompressedSizeUpperBound", "negative length");
  uLong bound = compressBound(static_cast<uLong>(srcLen));
  // The bound is larger than srcLen, so a length close to the int maximum can give a bound that no
  // int holds.
  if (bound > 0x7fffffffUL)
    throw basq::CInvalidArgError("ppkz::CMiniZCompressor::getCompressedSizeUpperBound", "input too large");
  return static_cast<int>(bound);
}

int CMiniZCompressor::compressSingleStep(const void* src, int srcLen, void* dst, int dstCap) {
  checkArgs("ppkz::CMiniZCompressor::compressSingleStep", src, srcLen, dst, dstCap);
  z_stream s;
  // Zeroed zalloc, zfree and opaque make zlib use its own allocators.
  std::memset(&s, 0, sizeof s);
  int rc = deflateInit(&s, m_level);
  if (rc != Z_OK) throwZ("Error initializing ppkz::CMiniZCompressor. deflateInit has returned ", rc);
  DeflateGuard guard{&s};
  unsigned char scratch = 0;
  // zlib refuses a null next_out, so an empty buffer is replaced by the scratch byte; its length
  // stays 0 and the byte is never touched.
  s.next_in = static_cast<Bytef*>(const_cast<void*>(src ? src : &scratch));
  s.avail_in = static_cast<uInt>(srcLen);
  s.next_out = static_cast<Bytef*>(dst ? dst : &scratch);
  s.avail_out = static_cast<uInt>(dstCap);
  rc = deflate(&s, Z_FINISH);
  // Z_OK is a failure here too: under Z_FINISH it means the output filled up before the stream was
  // complete.
  if (rc != Z_STREAM_END)
    throwZ("Error compressing data in ppkz::CMiniZCompressor::compressSingleStep. deflate has returned ", rc);
  return dstCap - static_cast<int>(s.avail_out);
}

int CMiniZCompressor::decompressSingleStep(const void* src, int srcLen, void* dst, int dstCap) {
  checkArgs("ppkz::CMiniZCompressor::decompressSingleStep", src, srcLen, dst, dstCap);
  z_stream s;
  std::memset(&s, 0, sizeof s);
  int rc = inflateInit(&s);
  if (rc != Z_OK) throwZ("Error initializing ppkz::CMiniZCompressor. inflateInit has returned ", rc);
  InflateGuard guard{&s};
  unsigned char scratchIn = 0, scratchOut = 0;
  s.next_in = static_cast<Bytef*>(const_cast<void*>(src ? src : &scratchIn));
  s.avail_in = static_cast<uInt>(srcLen);
  // With no room a one-byte scratch area tells an empty stream from one that
  // holds data.
  const bool noRoom = dstCap == 0;
  s.next_out = noRoom ? &scratchOut : static_cast<Bytef*>(dst);
  s.avail_out = noRoom ? 1 : static_cast<uInt>(dstCap);
  rc = inflate(&s, Z_FINISH);
  if (rc == Z_STREAM_END) {
    if (!noRoom) return dstCap - static_cast<int>(s.avail_out);
    // An untouched scratch byte means the stream decoded to nothing, so 0 is the true size.
    // Otherwise one byte of data came out that the caller has no room for, reported as
    // Z_BUF_ERROR.
    if (s.avail_out == 1) return 0;
    rc = Z_BUF_ERROR;
  }
  throwZ("Error decompressing data in ppkz::CMiniZCompressor::decompressSingleStep. inflate has returned ", rc);
}

}  // namespace ppkz
