#pragma once
// The compressors that stored envelopes name by ID text besides zlib: LZMA,
// miniz (deflate, so it reads what zlib writes and back) and the
// pass-through one. Each one may serve many threads at once.

#include "basq/Compressor.h"
#include "densify/LZMACompressor.h"
#include "pocketpack/MiniZCompressor.h"
#include "strx/ICompress.h"

namespace strx {

class CLZMACompress : public densify::CLZMACompressor, public virtual ICompress {
 public:
  // level: the xz preset, 0 to 9.
  explicit CLZMACompress(const basq::String& id = "lzma_normal", int level = 6);
  basq::String getID() const override { return m_id; }
  // The .xz index names the decoded size.
  int64_t getDecodedSizeLimit(const void* src, int srcLen) const override { return getDecodedSize(src, srcLen); }

 private:
  basq::String m_id;
};

class CMiniZCompress : public ppkz::CMiniZCompressor, public virtual ICompress {
 public:
  CMiniZCompress(const basq::String& id, int level);
  basq::String getID() const override { return m_id; }
  // The zlib format, so the bound of CZLibCompress.
  int64_t getDecodedSizeLimit(const void*, int srcLen) const override {
    return srcLen < 0 ? -1 : int64_t(srcLen) * 1032 + 1024;
  }

 private:
  basq::String m_id;
};

class CNullCompress : public basq::CNullCompressor, public virtual ICompress {
 public:
  basq::String getID() const override { return "null"; }
  int64_t getDecodedSizeLimit(const void*, int srcLen) const override { return srcLen; }
};

}  // namespace strx
