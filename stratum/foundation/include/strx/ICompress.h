#pragma once
// A compressor of the backup parameters: the base library's single-step
// compressor with the compressor ID text ("zlib", "lzma_normal", ...).

#include "basq/Compressor.h"
#include "basq/String.h"

namespace strx {

class ICompress : public virtual basq::ISimpleCompressor {
 public:
  virtual basq::String getID() const = 0;
  // The most bytes the compressed buffer can decode to, known before it is
  // decoded; -1 when the buffer cannot be one of this compressor's.
  virtual int64_t getDecodedSizeLimit(const void* src, int srcLen) const = 0;
};

}  // namespace strx
