/*
 * Every object owns one deflate and one inflate stream, set up together and ended together. A call
 * takes the mutex, resets the stream it needs, points it at the caller's buffers and finishes the
 * job in a single zlib call; the result is the capacity minus the room left over. Since the reset
 * comes first, whatever a failed call leaves behind cannot reach the next one. zlib's return codes
 * are passed on unchanged in the errors.
 */
#include "deflatekit/ZLibCompressor.h"

#include <cstdlib>
#include <cstring>

namespace dfkz {

namespace {

[[noreturn]] void throwZLib(const char* prefix, int code) {
  throw basq::CError(basq::String(prefix) + basq::toString(code), "zlib", code);
}

void checkLengths(const char* where, int srcLen, int dstCap) {
  if (srcLen < 0 || dstCap < 0)
    throw basq::CInvalidArgError(where, "negative buffer length",
                                 {{"srcLen", basq::toString(srcLen)}, {"dstCap", basq::toString(dstCap)}});
}

}  // namespace

CZLibCompressor::CZLibCompressor(int level) : m_description("zlib-" + basq::toString(level)), m_level(level) {
  initStreams();
}

// The virtual bases are named here because the most derived class constructs them; left out, they
// would be default-constructed instead of copied.
CZLibCompressor::CZLibCompressor(const CZLibCompressor& o)
    : basq::IBase(o), basq::ISimpleCompressor(o), basq::CBase(o), m_description(o.m_description), m_level(o.m_level) {
  initStreams();
}

CZLibCompressor& CZLibCompressor::operator=(const CZLibCompressor& o) {
  // Must come before the lock: taking the same mutex twice is undefined.
  if (this == &o) return *this;
  // Locks both without a fixed order, so a = b and b = a on two threads cannot deadlock.
  std::scoped_lock lock(m_mutex, o.m_mutex);
  if (o.m_level != m_level) {
    // Ended streams have no state, so a failed set-up leaves an object the
    // destructor can still end safely.
    endStreams();
    // Set before initStreams, which reads it. At equal levels the streams are kept, since each
    // call resets them anyway.
    m_level = o.m_level;
    initStreams();
  }
  m_description = o.m_description;
  m_level = o.m_level;
  return *this;
}

CZLibCompressor::~CZLibCompressor() {
  try {
    endStreams();
  } catch (const std::exception&) {
    basq::onExceptionInDestructorIgnored("dfkz::CZLibCompressor");
  }
}

void CZLibCompressor::initStreams() {
  std::memset(static_cast<void*>(&m_deflate), 0, sizeof(m_deflate));
  m_deflate.zalloc = zlibAlloc;
  m_deflate.zfree = zlibFree;
  m_deflate.opaque = nullptr;
  int rc = deflateInit(&m_deflate, m_level);
  if (rc != Z_OK) throwZLib("Error initializing dfkz::CZLibCompressor. deflateInit has returned ", rc);
  // Besides the allocator fields, inflateInit needs next_in and avail_in set beforehand; zeros say
  // that no input is there yet.
  std::memset(static_cast<void*>(&m_inflate), 0, sizeof(m_inflate));
  m_inflate.zalloc = zlibAlloc;
  m_inflate.zfree = zlibFree;
  m_inflate.opaque = nullptr;
  rc = inflateInit(&m_inflate);
  if (rc != Z_OK) {
    // A constructor that throws gets no destructor call, so the deflate state made above would
    // leak.
    deflateEnd(&m_deflate);
    throwZLib("Error initializing dfkz::CZLibCompressor. inflateInit has returned ", rc);
  }
}

// zlib clears a stream's state pointer when it ends it. Ending it again just returns an error
// code, ignored here, and frees nothing twice.
void CZLibCompressor::endStreams() noexcept {
  deflateEnd(&m_deflate);
  inflateEnd(&m_inflate);
}

basq::String CZLibCompressor::getInternalDesc() const { return m_description; }

int CZLibCompressor::getCompressedSizeUpperBound(int srcLen) const {
  if (srcLen < 0) throw basq::CInvalidArgError("dfkz::CZLibCompressor::getCompressedSizeUpperBound", "negative length");
  // deflateBound reads the live stream, which an assignment on another thread may be replacing.
  std::lock_guard lock(m_mutex);
  uLong bound = deflateBound(const_cast<z_stream*>(&m_deflate), static_cast<uLong>(srcLen));
  if (bound > 0x7fffffffUL)
    throw basq::CInvalidArgError("dfkz::CZLibCompressor::getCompressedSizeUpperBound", "input too large");
  return static_cast<int>(bound);
}

int CZLibCompressor::compressSingleStep(const void* src, int srcLen, void* dst, int dstCap) {
  checkLengths("dfkz::CZLibCompressor::compressSingleStep", srcLen, dstCap);
  std::lock_guard lock(m_mutex);
  int rc = deflateReset(&m_deflate);
  if (rc != Z_OK)
    throwZLib("Error resetting compressor in dfkz::CZLibCompressor::compressSingleStep. deflateReset has returned ", rc);
  unsigned char scratch = 0;
  m_deflate.next_in = static_cast<Bytef*>(const_cast<void*>(src ? src : &scratch));
  m_deflate.avail_in = static_cast<uInt>(srcLen);
  m_deflate.next_out = static_cast<Bytef*>(dst ? dst : &scratch);
  m_deflate.avail_out = static_cast<uInt>(dst ? dstCap : 0);
  // Only Z_STREAM_END means that the whole stream was written. Z_OK means that the output ran out,
  // so that error carries code 0.
  rc = deflate(&m_deflate, Z_FINISH);
  if (rc != Z_STREAM_END)
    throwZLib("Error compressing data in dfkz::CZLibCompressor::compressSingleStep. deflate has returned ", rc);
  return dstCap - static_cast<int>(m_deflate.avail_out);
}

int CZLibCompressor::decompressSingleStep(const void* src, int srcLen, void* dst, int dstCap) {
  checkLengths("dfkz::CZLibCompressor::decompressSingleStep", srcLen, dstCap);
  std::lock_guard lock(m_mutex);
  int rc = inflateReset(&m_inflate);
  if (rc != Z_OK)
    throwZLib("Error resetting compressor in dfkz::CZLibCompressor::decompressSingleStep. inflateReset has returned ",
              rc);
  unsigned char scratchIn = 0, scratchOut = 0;
  m_inflate.next_in = static_cast<Bytef*>(const_cast<void*>(src ? src : &scratchIn));
  m_inflate.avail_in = static_cast<uInt>(srcLen);
  // Without room, inflate gets one scratch byte as a probe: an empty stream leaves it unused, and
  // any data fills it.
  const bool noRoom = dstCap == 0 || !dst;
  m_inflate.next_out = noRoom ? &scratchOut : static_cast<Bytef*>(dst);
  m_inflate.avail_out = noRoom ? 1 : static_cast<uInt>(dstCap);
  // Z_BUF_ERROR comes back both for a truncated stream and for output beyond dstCap; the code does
  // not tell them apart.
  rc = inflate(&m_inflate, Z_FINISH);
  if (rc == Z_STREAM_END && !noRoom) return dstCap - static_cast<int>(m_inflate.avail_out);
  // Reached only without room. A stream of exactly one byte also ends well, but has used up the
  // probe and so falls through to the error.
  if (rc == Z_STREAM_END && m_inflate.avail_out == 1) return 0;
  // The stream holds data but the caller gave no room for it.
  if (noRoom && m_inflate.avail_out == 0) rc = Z_STREAM_ERROR;
  throwZLib("Error decompressing data in dfkz::CZLibCompressor::decompressSingleStep. inflate has returned ", rc);
}

voidpf CZLibCompressor::zlibAlloc(voidpf, uInt items, uInt size) {
  // Widened before multiplying, so that the product is not cut to uInt. A null result makes zlib
  // report Z_MEM_ERROR.
  return std::malloc(static_cast<size_t>(items) * size);
}

void CZLibCompressor::zlibFree(voidpf, voidpf address) {
  if (address) std::free(address);
}

}  // namespace dfkz
