#pragma once
// libdeflate behind the one-shot compressor interface, writing and reading
// the same complete zlib-wrapped streams (RFC 1950) as CZLibCompressor: zlib
// and every other inflater read its output, and it reads theirs. It needs the
// whole buffer at once, which is all this interface asks, and in exchange
// compresses in about half the time at the same level.
//
// It holds no coding state of its own: each thread that calls it uses
// compressors of its own, so one object serves any number of threads without
// a lock.

#include "basq/Compressor.h"

namespace dfkz {

class CLibDeflateCompressor : public basq::CBase, public virtual basq::ISimpleCompressor {
 public:
  // level: 0 (stored) to 12; -1 is zlib's default, 6.
  explicit CLibDeflateCompressor(int level = 8);

  basq::String getInternalDesc() const override;
  int getCompressedSizeUpperBound(int srcLen) const override;
  int compressSingleStep(const void* src, int srcLen, void* dst, int dstCap) override;
  // Bytes after the end of the stream are ignored, as zlib's inflate does.
  // Errors carry zlib's codes in the domain "zlib": Z_BUF_ERROR for output
  // that does not fit dstCap, Z_DATA_ERROR for anything else (a damaged or
  // truncated stream).
  int decompressSingleStep(const void* src, int srcLen, void* dst, int dstCap) override;

  int getLevel() const { return m_level; }

 private:
  int m_level;
};

}  // namespace dfkz
