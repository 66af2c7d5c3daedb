#pragma once
// The one-shot compressor interface: each call turns one complete buffer into
// another, nothing carries over between calls. Implementations report
// failure by throwing CError; a returned count is always the bytes written.

#include <cstring>

#include "basq/Base.h"
#include "basq/Error.h"
#include "basq/String.h"

namespace basq {

class ISimpleCompressor : public virtual IBase {
 public:
  // A short text naming the algorithm and its setting, for logs.
  virtual String getInternalDesc() const = 0;
  // The largest output compressSingleStep can produce for srcLen bytes.
  virtual int getCompressedSizeUpperBound(int srcLen) const = 0;
  // Compresses src into dst (capacity dstCap); returns the bytes written.
  virtual int compressSingleStep(const void* src, int srcLen, void* dst, int dstCap) = 0;
  // Decodes one complete compressed buffer; returns the bytes written.
  virtual int decompressSingleStep(const void* src, int srcLen, void* dst, int dstCap) = 0;
};

// Passes bytes through unchanged. Stateless, so one object may serve any
// number of threads.
class CNullCompressor : public CBase, public virtual ISimpleCompressor {
 public:
  String getInternalDesc() const override { return "null"; }
  int getCompressedSizeUpperBound(int srcLen) const override { return srcLen; }
  int compressSingleStep(const void* src, int srcLen, void* dst, int dstCap) override {
    return copy("compressSingleStep", src, srcLen, dst, dstCap);
  }
  int decompressSingleStep(const void* src, int srcLen, void* dst, int dstCap) override {
    return copy("decompressSingleStep", src, srcLen, dst, dstCap);
  }

 private:
  static int copy(const char* op, const void* src, int srcLen, void* dst, int dstCap) {
    if (srcLen < 0 || dstCap < 0)
      throw CInvalidArgError(String("basq::CNullCompressor::") + op, "negative length");
    if (srcLen > dstCap)
      throw CError(String("Destination buffer too small in basq::CNullCompressor::") + op, String(), -1,
                   CProps{{"srcLen", String(std::to_string(srcLen))}, {"dstCap", String(std::to_string(dstCap))}});
    if (srcLen) std::memmove(dst, src, static_cast<size_t>(srcLen));
    return srcLen;
  }
};

}  // namespace basq
