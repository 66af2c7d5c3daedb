#pragma once
// LZ4 block format (no frame) behind the one-shot compressor interface. The
// object holds no LZ4 state, so one object may serve many threads.

#include "basq/Compressor.h"

namespace qpkz {

class CLZ4Compressor : public basq::CBase, public virtual basq::ISimpleCompressor {
 public:
  // highCompression picks LZ4's high-compression compressor; decoding is the
  // same for both.
  explicit CLZ4Compressor(bool highCompression = false);
  CLZ4Compressor(const CLZ4Compressor&) = default;
  CLZ4Compressor(CLZ4Compressor&&) = default;
  CLZ4Compressor& operator=(const CLZ4Compressor&) = default;
  CLZ4Compressor& operator=(CLZ4Compressor&&) = default;
  ~CLZ4Compressor() override;

  basq::String getInternalDesc() const override;
  int getCompressedSizeUpperBound(int srcLen) const override;
  int compressSingleStep(const void* src, int srcLen, void* dst, int dstCap) override;
  int decompressSingleStep(const void* src, int srcLen, void* dst, int dstCap) override;

 private:
  basq::String m_description;
  bool m_highCompression;
};

}  // namespace qpkz
