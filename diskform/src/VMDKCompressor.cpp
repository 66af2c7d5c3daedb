/*
 * Compresses grains with libdeflate and falls back to zlib at level 0, which stores without
 * compressing, when the primary throws or its result breaks the size bound. At level 0 that zlib
 * object does all the work, unless the caller passed in a primary of its own.
 */
#include "diskform/VMDKCompressor.h"

#include "deflatekit/ZLibCompressor.h"
#include "deflatekit/LibDeflateCompressor.h"

namespace diskform {

namespace {

// libdeflate's level 6 packs text grains about a sector worse than zlib's
// level 6 that other writers use; one level up packs them as well.
int libdeflateLevelFor(int zlibLevel) { return zlibLevel >= 2 && zlibLevel <= 8 ? zlibLevel + 1 : zlibLevel; }

}  // namespace

CVMDKCompressor::CVMDKCompressor(int level) : CVMDKCompressor(level, nullptr) {}

CVMDKCompressor::CVMDKCompressor(int level, basq::ISimpleCompressor* primary)
    : m_level(level == -1 ? 1 : level), m_fallback(new dfkz::CZLibCompressor(0)) {
  if (primary)
    m_primary = primary;
  else if (m_level == 0)
    m_primary = m_fallback;
  else
    m_primary = new dfkz::CLibDeflateCompressor(libdeflateLevelFor(m_level));
}

basq::String CVMDKCompressor::getInternalDesc() const { return "smart-" + m_primary->getInternalDesc(); }

// Widens the bound so that output plus the 12-byte record head fills whole sectors: 65600 becomes
// 66048 - 12 = 66036. Where rounding would lower it, as 65530 to 65524, the bound stays.
int CVMDKCompressor::getCompressedSizeUpperBound(int srcLen) const {
  const int b = m_fallback->getCompressedSizeUpperBound(srcLen);
  const int widened = (b + 511) / 512 * 512 - 12;
  return widened > b ? widened : b;
}

int CVMDKCompressor::compressSingleStep(const void* src, int srcLen, void* dst, int dstCap) {
  int result = -1;
  if (m_level == 0) {
    result = m_primary->compressSingleStep(src, srcLen, dst, dstCap);
  } else {
    // An error here becomes -1, so the fallback compresses the source again from the start; at
    // level 0 the error reaches the caller.
    try {
      result = m_primary->compressSingleStep(src, srcLen, dst, dstCap);
    } catch (const basq::CError&) {
      result = -1;
    }
  }
  if (result >= 0 && (result <= srcLen || result <= getCompressedSizeUpperBound(srcLen))) return result;
  ++m_fallbackCount;
  return m_fallback->compressSingleStep(src, srcLen, dst, dstCap);
}

int CVMDKCompressor::decompressSingleStep(const void* src, int srcLen, void* dst, int dstCap) {
  return m_primary->decompressSingleStep(src, srcLen, dst, dstCap);
}

}  // namespace diskform
