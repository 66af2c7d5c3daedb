#pragma once
// A light zlib-format compressor behind the one-shot compressor interface.
// Output is a complete zlib-wrapped stream; input after the end of a stream
// is ignored when decoding. Every call sets up its own coder, so one object
// may serve many threads.

#include "basq/Compressor.h"

namespace ppkz {

class CMiniZCompressor : public basq::CBase, public virtual basq::ISimpleCompressor {
 public:
  // level: -1 (default) to 9.
  explicit CMiniZCompressor(int level = 1);

  basq::String getInternalDesc() const override;
  int getCompressedSizeUpperBound(int srcLen) const override;
  int compressSingleStep(const void* src, int srcLen, void* dst, int dstCap) override;
  int decompressSingleStep(const void* src, int srcLen, void* dst, int dstCap) override;

  int getLevel() const { return m_level; }

 private:
  int m_level;
};

}  // namespace ppkz
