/*
 * Compresses and decompresses whole buffers as single .xz streams through liblzma's one-call
 * functions. Both directions check their arguments first, hand the caller's buffers straight to
 * the library and turn its error codes into exceptions. Callers size the output with the upper
 * bound before compressing, and can read the decoded size from the stream's index before
 * decompressing. The object holds only its level and flags, which the calls do not change.
 */
#include "densify/LZMACompressor.h"

#include <lzma.h>

#include <cstdint>

namespace densify {

namespace {

// Enough for the decoder of any preset (level 9 needs about 65 MiB).
constexpr uint64_t kDecoderMemLimit = 256ull << 20;

// A null pointer is accepted when its length is 0, so empty input is valid. Negative lengths must
// be stopped here, because the later casts to size_t would turn them into huge sizes.
void checkArgs(const char* where, const void* src, int srcLen, const void* dst, int dstCap) {
  if (srcLen < 0 || dstCap < 0 || (!src && srcLen) || (!dst && dstCap))
    throw basq::CInvalidArgError(where, "null pointer with a non-zero length, or a negative length",
                                 {{"srcLen", basq::toString(srcLen)}, {"dstCap", basq::toString(dstCap)}});
}

[[noreturn]] void throwLzma(const char* message, const char* func, lzma_ret rc) {
  throw basq::CError(message, "lzma", static_cast<int64_t>(rc), {{"func", func}});
}

}  // namespace

CLZMACompressor::CLZMACompressor(int level, uint32_t flags) : m_level(level), m_flags(flags) {
  if (level < 0 || level > 9)
    throw basq::CInvalidArgError("densify::CLZMACompressor::CLZMACompressor", "LZMA level must be 0 to 9",
                                 {{"level", basq::toString(level)}});
}

basq::String CLZMACompressor::getInternalDesc() const {
  return "lzma-" + basq::toString(m_level) + ((m_flags & extreme) ? "e" : "");
}

int CLZMACompressor::getCompressedSizeUpperBound(int srcLen) const {
  if (srcLen < 0) throw basq::CInvalidArgError("densify::CLZMACompressor::getCompressedSizeUpperBound", "negative length");
  size_t bound = lzma_stream_buffer_bound(static_cast<size_t>(srcLen));
  // The library reports an input too large for it as 0. The second test keeps the bound within the
  // int this interface returns.
  if (bound == 0 || bound > 0x7fffffff)
    throw basq::CInvalidArgError("densify::CLZMACompressor::getCompressedSizeUpperBound", "input too large");
  return static_cast<int>(bound);
}

int CLZMACompressor::compressSingleStep(const void* src, int srcLen, void* dst, int dstCap) {
  checkArgs("densify::CLZMACompressor::compressSingleStep", src, srcLen, dst, dstCap);
  // Stands in for a null buffer, so the library gets a valid pointer. checkArgs has made sure the
  // length is 0 in that case, so the byte is neither read nor written.
  uint8_t scratch = 0;
  size_t pos = 0;
  uint32_t preset = static_cast<uint32_t>(m_level) | ((m_flags & extreme) ? LZMA_PRESET_EXTREME : 0);
  lzma_ret rc = lzma_easy_buffer_encode(preset, LZMA_CHECK_CRC32, nullptr,
                                        src ? static_cast<const uint8_t*>(src) : &scratch, static_cast<size_t>(srcLen),
                                        dst ? static_cast<uint8_t*>(dst) : &scratch, &pos, static_cast<size_t>(dstCap));
  if (rc != LZMA_OK)
    throwLzma(rc == LZMA_BUF_ERROR ? "LZMA compression error: output buffer too small" : "LZMA compression error",
              "lzma_easy_buffer_encode", rc);
  return static_cast<int>(pos);
}

int CLZMACompressor::decompressSingleStep(const void* src, int srcLen, void* dst, int dstCap) {
  checkArgs("densify::CLZMACompressor::decompressSingleStep", src, srcLen, dst, dstCap);
  uint8_t scratch = 0;
  // A local copy, because the library takes the limit by pointer and may write the amount it
  // needed back into it.
  uint64_t memLimit = kDecoderMemLimit;
  size_t inPos = 0, outPos = 0;
  lzma_ret rc = lzma_stream_buffer_decode(&memLimit, 0, nullptr, src ? static_cast<const uint8_t*>(src) : &scratch,
                                          &inPos, static_cast<size_t>(srcLen),
                                          dst ? static_cast<uint8_t*>(dst) : &scratch, &outPos,
                                          static_cast<size_t>(dstCap));
  if (rc != LZMA_OK) {
    const char* what = rc == LZMA_BUF_ERROR    ? "LZMA decompression error: truncated data or output buffer too small"
                       : rc == LZMA_DATA_ERROR ? "LZMA decompression error: damaged data"
                       : rc == LZMA_FORMAT_ERROR ? "LZMA decompression error: not LZMA data"
                                                 : "LZMA decompression error";
    throwLzma(what, "lzma_stream_buffer_decode", rc);
  }
  return static_cast<int>(outPos);
}

// Works from the end of the stream: the fixed-size footer gives the length of the index just
// before it, and the index records the uncompressed sizes. The blocks themselves are not checked,
// so a valid result does not prove that the data will decode.
int64_t CLZMACompressor::getDecodedSize(const void* src, int srcLen) {
  if (!src || srcLen < 2 * LZMA_STREAM_HEADER_SIZE) return -1;
  const auto* in = static_cast<const uint8_t*>(src);
  const size_t size = static_cast<size_t>(srcLen);
  lzma_stream_flags footer;
  if (lzma_stream_footer_decode(&footer, in + size - LZMA_STREAM_HEADER_SIZE) != LZMA_OK) return -1;
  // Keeps the index start inside the buffer. With 12-byte header and footer, a 100-byte stream
  // leaves at most 76 bytes for the index; an index of 8 starts at 100 - 12 - 8 = 80.
  if (footer.backward_size > size - 2 * LZMA_STREAM_HEADER_SIZE) return -1;
  const size_t indexSize = static_cast<size_t>(footer.backward_size);
  lzma_index* index = nullptr;
  uint64_t memLimit = kDecoderMemLimit;
  size_t pos = 0;
  if (lzma_index_buffer_decode(&index, &memLimit, nullptr, in + size - LZMA_STREAM_HEADER_SIZE - indexSize, &pos,
                               indexSize) != LZMA_OK)
    return -1;
  const lzma_vli decoded = lzma_index_uncompressed_size(index);
  lzma_index_end(index, nullptr);
  return decoded > lzma_vli(INT64_MAX) ? -1 : int64_t(decoded);
}

}  // namespace densify
