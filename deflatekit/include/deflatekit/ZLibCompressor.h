#pragma once
// zlib behind the one-shot compressor interface. Output is a complete
// zlib-wrapped stream (RFC 1950); each call resets the object's streams,
// which are set up once per object.

#include <zlib.h>

#include <mutex>

#include "basq/Compressor.h"

namespace dfkz {

class CZLibCompressor : public basq::CBase, public virtual basq::ISimpleCompressor {
 public:
  // level: zlib's compression level, -1 to 9.
  explicit CZLibCompressor(int level = 8);
  // A copy sets up fresh streams at the same level; no zlib state is shared.
  CZLibCompressor(const CZLibCompressor& o);
  CZLibCompressor& operator=(const CZLibCompressor& o);
  ~CZLibCompressor() override;

  basq::String getInternalDesc() const override;
  int getCompressedSizeUpperBound(int srcLen) const override;
  int compressSingleStep(const void* src, int srcLen, void* dst, int dstCap) override;
  int decompressSingleStep(const void* src, int srcLen, void* dst, int dstCap) override;

 protected:
  static voidpf zlibAlloc(voidpf opaque, uInt items, uInt size);
  static void zlibFree(voidpf opaque, voidpf address);

 private:
  void initStreams();
  void endStreams() noexcept;

  basq::String m_description;
  z_stream m_deflate;
  z_stream m_inflate;
  int m_level;
  // The engine shares one compressor between threads; the streams must see
  // one call at a time.
  mutable std::mutex m_mutex;
};

}  // namespace dfkz
