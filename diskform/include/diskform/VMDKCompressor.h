#pragma once
// The grain compressor: libdeflate (zlib format) first, zlib's
// stored mode (level 0) whenever that fails or gives more than the bound,
// so a grain record never exceeds a size known in advance. Every record is
// decoded by the primary compressor. One thread at a time.

#include <cstdint>

#include "basq/Base.h"
#include "basq/Compressor.h"

namespace diskform {

class CVMDKCompressor : public basq::CBase, public virtual basq::ISimpleCompressor {
 public:
  // -1 stands for level 1; with level 0 both compressors are one object.
  explicit CVMDKCompressor(int level = -1);
  CVMDKCompressor(const CVMDKCompressor& o) = default;
  CVMDKCompressor& operator=(const CVMDKCompressor& o) = default;

  basq::String getInternalDesc() const override;
  // The stored-mode bound, widened by the room a record's sector padding
  // leaves.
  int getCompressedSizeUpperBound(int srcLen) const override;
  int compressSingleStep(const void* src, int srcLen, void* dst, int dstCap) override;
  int decompressSingleStep(const void* src, int srcLen, void* dst, int dstCap) override;

  int64_t getCompressFallbackCount() const { return m_fallbackCount; }
  int getLevel() const { return m_level; }

 protected:
  // For tests and special setups: a given primary compressor.
  CVMDKCompressor(int level, basq::ISimpleCompressor* primary);

 private:
  int m_level;
  basq::P<basq::ISimpleCompressor> m_primary;
  basq::P<basq::ISimpleCompressor> m_fallback;
  int64_t m_fallbackCount = 0;
};

}  // namespace diskform
