#pragma once
// A compressor of the backup parameters: the base library's single-step
// compressor with the compressor ID text ("zlib", "lzma_normal", ...).

#include "basq/Compressor.h"
#include "basq/String.h"

namespace strx {

class ICompress : public virtual basq::ISimpleCompressor {
 public:
  virtual basq::String getID() const = 0;
};

}  // namespace strx
